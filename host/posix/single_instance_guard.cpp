#include "host/posix/single_instance_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

namespace zelk::host::posix {

namespace {

constexpr qsizetype kMaxRequest = 64;

bool peerIsSameUser(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == getuid();
}

}  // namespace

SingleInstanceGuard::SingleInstanceGuard(QString folder, Clock& clock, Pause pause, Timing timing)
    : m_folder(std::move(folder)), m_clock(clock), m_pause(std::move(pause)), m_timing(timing) {
  if (!m_pause) m_pause = [](Millis d) { std::this_thread::sleep_for(d); };
}

SingleInstanceGuard::~SingleInstanceGuard() { release(); }

QString SingleInstanceGuard::lockPath(const QString& folder) {
  return folder + QStringLiteral("/zelk-desktop.lock");
}

QString SingleInstanceGuard::socketPath(const QString& folder) {
  return folder + QStringLiteral("/zelk-desktop.sock");
}

bool SingleInstanceGuard::tryLock() {
  const QByteArray path = QFile::encodeName(lockPath(m_folder));
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (m_lockFd < 0) {
      // Close-on-exec: a child process must never keep the lock alive after us.
      m_lockFd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (m_lockFd < 0) return false;
    }
    if (flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) return false;
    // The copy before us removes the file as it ends: a lock on a file that is
    // no longer at the path guards nothing, so open the path afresh.
    struct stat held {
    }, named{};
    if (fstat(m_lockFd, &held) == 0 && stat(path.constData(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      m_locked = true;
      return true;
    }
    ::close(m_lockFd);
    m_lockFd = -1;
  }
  return false;
}

SingleInstanceGuard::Outcome SingleInstanceGuard::acquire(bool waitOnly) {
  if (m_folder.isEmpty()) return Outcome::Unavailable;
  if (tryLock()) return Outcome::Acquired;
  if (m_lockFd < 0) return Outcome::Unavailable;
  const Millis deadline = m_clock.monotonic() + m_timing.total;
  while (m_clock.monotonic() < deadline) {
    if (tryLock()) return Outcome::Acquired;
    // A copy that is shutting down is neither activated nor disturbed.
    if (!waitOnly && send(m_folder, "activate", m_timing.answer) >= 0) return Outcome::Activated;
    m_pause(m_timing.pause);
  }
  return Outcome::TimedOut;
}

bool SingleInstanceGuard::listen(std::function<int()> onActivate, std::function<int()> onShutdownForUpdate,
                                 std::function<int()> onUpdateStarted) {
  if (m_lockFd < 0) return false;
  const QString path = socketPath(m_folder);
  // We hold the lock, so a socket file left here belongs to a copy that died.
  QLocalServer::removeServer(path);
  m_server = std::make_unique<QLocalServer>();
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!m_server->listen(path)) {
    qWarning("single instance: cannot listen on %s: %s", qPrintable(path),
             qPrintable(m_server->errorString()));
    m_server.reset();
    return false;
  }
  // The requests a copy answers, by their line; an absent handler answers none.
  using Handlers = std::vector<std::pair<QByteArray, std::function<int()>>>;
  const auto handlers = std::make_shared<const Handlers>(Handlers{
      {"activate", std::move(onActivate)},
      {"shutdownForUpdate", std::move(onShutdownForUpdate)},
      {"updateStarted", std::move(onUpdateStarted)},
  });
  QLocalServer* server = m_server.get();
  QObject::connect(server, &QLocalServer::newConnection, server, [server, handlers]() {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      if (!peerIsSameUser(static_cast<int>(socket->socketDescriptor()))) {
        socket->abort();
        socket->deleteLater();
        continue;
      }
      // A peer that never finishes its request is dropped.
      QTimer::singleShot(5000, socket, [socket]() { socket->abort(); });
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, handlers]() {
        if (!socket->canReadLine()) {
          if (socket->bytesAvailable() > kMaxRequest) socket->abort();
          return;
        }
        const QByteArray request = socket->readLine(kMaxRequest).trimmed();
        int answer = -1;
        for (const auto& [name, handler] : *handlers) {
          if (request == name && handler) answer = handler();
        }
        if (answer >= 0) {
          socket->write(QByteArray::number(answer) + '\n');
          // Handed to the system now: an answer that ends this copy (an
          // update's hand-off) may end the event loop before it would write,
          // and the asker would read a refusal.
          socket->flush();
        }
        socket->disconnectFromServer();
      });
    }
  });
  return true;
}

void SingleInstanceGuard::release() {
  if (m_server) {
    m_server->close();
    m_server.reset();
  }
  if (m_lockFd >= 0) {
    // Removed while still held, so that no copy takes a lock on it meanwhile;
    // nothing of ours is left behind in the runtime folder.
    if (m_locked) ::unlink(QFile::encodeName(lockPath(m_folder)).constData());
    ::close(m_lockFd);  // also drops the lock
    m_lockFd = -1;
    m_locked = false;
  }
}

int SingleInstanceGuard::send(const QString& folder, const std::string& request, Millis answerLimit) {
  const QByteArray path = QFile::encodeName(socketPath(folder));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (static_cast<std::size_t>(path.size()) >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
  // Talk only to a copy run by this same user.
  if (!peerIsSameUser(fd)) return -1;
  const std::string line = request + '\n';
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return -1;

  char buffer[16];
  std::size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + answerLimit;
  while (got < sizeof buffer) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return -1;
    const ssize_t n = ::recv(fd, buffer + got, sizeof buffer - got, 0);
    if (n <= 0) return -1;
    got += static_cast<std::size_t>(n);
    if (std::memchr(buffer, '\n', got) != nullptr) break;
  }
  if (got == 0 || (buffer[0] != '0' && buffer[0] != '1')) return -1;
  return buffer[0] - '0';
}

}  // namespace zelk::host::posix
