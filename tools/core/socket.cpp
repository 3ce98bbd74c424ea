#include "tools/core/socket.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>

namespace zelk::standin {

namespace {
// The most one read takes, and the least it asks for near the input cap.
constexpr qsizetype kReadPiece = 256 * 1024;
constexpr qsizetype kMinReadPiece = 16 * 1024;
}  // namespace

Socket::Ptr Socket::adopt(int fd) {
  setNonBlocking(fd);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Ptr(new Socket(fd));
}

Socket::Socket(int fd) : m_fd(fd) {
  m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read);
  m_readNotifier->setEnabled(false);
  m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write);
  m_writeNotifier->setEnabled(false);
  // The notifiers outlive nothing: they are disabled and released in close().
  QObject::connect(m_readNotifier, &QSocketNotifier::activated, [this] {
    auto self = shared_from_this();
    onReadReady();
  });
  QObject::connect(m_writeNotifier, &QSocketNotifier::activated, [this] {
    auto self = shared_from_this();
    onWriteReady();
  });
}

Socket::~Socket() { close(); }

void Socket::connectTo(const IpAddress& ip, uint16_t port, int timeoutMs, ConnectDone done,
                       const std::string& device) {
  socklen_t len = 0;
  const sockaddr_storage ss = toSockaddr(ip, port, &len);
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const std::string err = "dial tcp " + joinHostPort(ip.toString(), port) + ": socket: " + errnoText(errno);
    QTimer::singleShot(0, [done, err] { done(nullptr, err); });
    return;
  }
  if (!device.empty() &&
      setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), socklen_t(device.size())) != 0) {
    const std::string err =
        "dial tcp " + joinHostPort(ip.toString(), port) + ": bind to " + device + ": " + errnoText(errno);
    ::close(fd);
    QTimer::singleShot(0, [done, err] { done(nullptr, err); });
    return;
  }
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len);
  if (rc != 0 && errno != EINPROGRESS) {
    const std::string err =
        "dial tcp " + joinHostPort(ip.toString(), port) + ": connect: " + errnoText(errno);
    ::close(fd);
    QTimer::singleShot(0, [done, err] { done(nullptr, err); });
    return;
  }
  Ptr s = adopt(fd);
  s->m_connectDone = std::move(done);
  s->m_connectTarget = joinHostPort(ip.toString(), port);
  s->m_connectTimer = new QTimer;
  s->m_connectTimer->setSingleShot(true);
  const std::string target = joinHostPort(ip.toString(), port);
  std::weak_ptr<Socket> weak = s;
  QObject::connect(s->m_connectTimer, &QTimer::timeout, [weak, target] {
    auto self = weak.lock();
    if (!self || !self->m_connectDone) return;
    auto cb = std::move(self->m_connectDone);
    self->m_connectDone = nullptr;
    self->m_selfWhileConnecting.reset();
    self->close();
    cb(nullptr, "dial tcp " + target + ": i/o timeout");
  });
  s->m_connectTimer->start(timeoutMs);
  // Nobody else holds the socket until the connect completes.
  s->m_selfWhileConnecting = s;
  s->m_writeNotifier->setEnabled(true);
}

std::string Socket::peerAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (m_fd < 0 || getpeername(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrToString(ss);
}

std::string Socket::peerIp() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (m_fd < 0 || getpeername(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrIp(ss);
}

uint16_t Socket::peerPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (m_fd < 0 || getpeername(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return sockaddrPort(ss);
}

void Socket::startReading(std::function<void()> onInput) {
  m_onInput = std::move(onInput);
  m_reading = true;
  if (m_fd >= 0 && !m_eof && !m_error && m_input.size() < m_inputCap) m_readNotifier->setEnabled(true);
}

void Socket::stopReading() {
  m_reading = false;
  if (m_readNotifier) m_readNotifier->setEnabled(false);
}

void Socket::resumeIfBelowCap() {
  if (m_reading && m_fd >= 0 && !m_eof && !m_error && m_input.size() < m_inputCap)
    m_readNotifier->setEnabled(true);
}

void Socket::onReadReady() {
  if (m_raw) {
    if (m_rawRead) m_rawRead();
    return;
  }
  if (m_fd < 0) return;
  bool changed = false;
  // Large pieces: a bulk transfer costs fewer calls. (Appending keeps the
  // input's block: it moves what is left to the front instead of taking a
  // fresh block each time, as growing the array in place would.)
  static thread_local char buf[kReadPiece];
  while (m_input.size() < m_inputCap) {
    // Never far past the cap: a stream's unread bytes stay bounded.
    const size_t want = size_t(std::clamp<qsizetype>(m_inputCap - m_input.size(), kMinReadPiece, kReadPiece));
    const ssize_t n = ::recv(m_fd, buf, want, 0);
    if (n > 0) {
      m_input.append(buf, n);
      changed = true;
      // A short read emptied the socket: asking again would only hear EAGAIN.
      // The watch is level-triggered, so whatever comes next wakes us again.
      if (size_t(n) < want) break;
      continue;
    }
    if (n == 0) {
      m_eof = true;
      changed = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      m_error = errno;
      changed = true;
    }
    break;
  }
  if (m_eof || m_error) m_readNotifier->setEnabled(false);
  if (changed && m_onInput) {
    // A copy: the callback may replace or clear itself.
    auto cb = m_onInput;
    cb();
  }
  // A full input pauses reading only while it stays full: a reader that
  // took the bytes at once keeps the watch as it is, rather than changing
  // the watch set twice for every read.
  if (m_fd >= 0 && m_readNotifier && m_input.size() >= m_inputCap) m_readNotifier->setEnabled(false);
}

void Socket::onWriteReady() {
  if (m_connectDone) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len);
    m_writeNotifier->setEnabled(false);
    delete m_connectTimer;
    m_connectTimer = nullptr;
    auto cb = std::move(m_connectDone);
    m_connectDone = nullptr;
    auto self = shared_from_this();
    m_selfWhileConnecting.reset();
    if (err != 0) {
      const std::string target = m_connectTarget;
      close();
      cb(nullptr, "dial tcp " + target + ": connect: " + errnoText(err));
    } else {
      cb(self, {});
    }
    return;
  }
  if (m_raw) {
    if (m_rawWrite) m_rawWrite();
    return;
  }
  flushOutput();
}

void Socket::write(const QByteArray& data) {
  if (m_fd < 0 || data.isEmpty()) return;
  if (pendingOutput() == 0) {
    m_output = data;
    m_outputOffset = 0;
  } else {
    m_output.append(data);
  }
  flushOutput();
}

void Socket::write(std::span<const QByteArrayView> pieces) {
  if (m_fd < 0) return;
  size_t next = 0;     // the first piece not wholly sent
  qsizetype done = 0;  // what of it went already
  const auto skipEmpty = [&] {
    while (next < pieces.size() && pieces[next].size() == done) {
      ++next;
      done = 0;
    }
  };
  skipEmpty();
  if (next == pieces.size()) return;
  bool full = pendingOutput() > 0;
  while (!full && next < pieces.size()) {
    constexpr size_t kMaxGather = 64;
    iovec gather[kMaxGather];
    size_t count = 0;
    size_t offered = 0;
    for (size_t at = next; at < pieces.size() && count < kMaxGather; ++at) {
      const qsizetype from = at == next ? done : 0;
      if (pieces[at].size() == from) continue;
      gather[count++] = {const_cast<char*>(pieces[at].data() + from), size_t(pieces[at].size() - from)};
      offered += size_t(pieces[at].size() - from);
    }
    msghdr message{};
    message.msg_iov = gather;
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(m_fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      full = true;
      break;
    }
    if (n <= 0) {
      outputFailed(errno);
      return;
    }
    for (size_t left = size_t(n); left > 0;) {
      const size_t step = std::min(left, size_t(pieces[next].size() - done));
      done += qsizetype(step);
      left -= step;
      skipEmpty();
    }
    // A short write: the kernel's buffer is full, asking again would only
    // hear EAGAIN.
    full = size_t(n) < offered;
  }
  if (next == pieces.size()) {
    outputWritten();
    return;
  }
  // Keep what the kernel did not take, behind what waits already.
  if (pendingOutput() == 0) {
    m_output.clear();
    m_outputOffset = 0;
  }
  for (; next < pieces.size(); ++next, done = 0) m_output.append(pieces[next].sliced(done));
  m_writeNotifier->setEnabled(true);
}

void Socket::flushOutput() {
  if (m_fd < 0) return;
  while (m_outputOffset < m_output.size()) {
    const qsizetype offered = m_output.size() - m_outputOffset;
    const ssize_t n = ::send(m_fd, m_output.constData() + m_outputOffset, size_t(offered), MSG_NOSIGNAL);
    if (n > 0) {
      m_outputOffset += n;
      // A short write: the kernel's buffer is full; wait until it drains
      // instead of asking again only to hear EAGAIN.
      if (n < offered) {
        m_writeNotifier->setEnabled(true);
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      m_writeNotifier->setEnabled(true);
      return;
    }
    outputFailed(errno);
    return;
  }
  outputWritten();
}

void Socket::outputFailed(int error) {
  // The peer is gone: drop what is left, report it like a read error.
  m_error = error ? error : EPIPE;
  m_output.clear();
  m_outputOffset = 0;
  m_writeNotifier->setEnabled(false);
  if (m_onInput) {
    auto cb = m_onInput;
    cb();
  }
}

void Socket::outputWritten() {
  m_output.clear();
  m_outputOffset = 0;
  m_writeNotifier->setEnabled(false);
  if (m_closeAfterWrite) {
    close();
    return;
  }
  if (m_onDrained) {
    auto self = shared_from_this();
    auto cb = m_onDrained;
    cb();
  }
}

QByteArray Socket::takePendingOutput() {
  QByteArray rest = m_output.mid(m_outputOffset);
  m_output.clear();
  m_outputOffset = 0;
  if (m_writeNotifier) m_writeNotifier->setEnabled(false);
  return rest;
}

void Socket::closeAfterWrite() {
  m_closeAfterWrite = true;
  stopReading();
  if (pendingOutput() == 0) close();
}

void Socket::dropNotifiers() {
  if (m_readNotifier) {
    m_readNotifier->setEnabled(false);
    m_readNotifier->disconnect();
    m_readNotifier->deleteLater();
    m_readNotifier = nullptr;
  }
  if (m_writeNotifier) {
    m_writeNotifier->setEnabled(false);
    m_writeNotifier->disconnect();
    m_writeNotifier->deleteLater();
    m_writeNotifier = nullptr;
  }
  delete m_connectTimer;
  m_connectTimer = nullptr;
}

void Socket::close() {
  if (m_fd < 0) return;
  dropNotifiers();
  ::close(m_fd);
  m_fd = -1;
  m_onInput = nullptr;
  m_onDrained = nullptr;
  m_rawRead = nullptr;
  m_rawWrite = nullptr;
}

int Socket::release() {
  const int fd = m_fd;
  if (fd < 0) return -1;
  dropNotifiers();
  m_fd = -1;
  m_onInput = nullptr;
  m_onDrained = nullptr;
  return fd;
}

void Socket::clearHandlers() {
  m_onInput = nullptr;
  m_onDrained = nullptr;
  stopReading();
}

void Socket::setRawHandlers(std::function<void()> onReadable, std::function<void()> onWritable) {
  m_raw = true;
  m_reading = false;
  m_onInput = nullptr;
  m_onDrained = nullptr;
  m_rawRead = std::move(onReadable);
  m_rawWrite = std::move(onWritable);
  if (m_readNotifier) m_readNotifier->setEnabled(false);
  if (m_writeNotifier) m_writeNotifier->setEnabled(false);
}

void Socket::wantRead(bool on) {
  if (m_readNotifier && m_readNotifier->isEnabled() != on) m_readNotifier->setEnabled(on);
}

void Socket::wantWrite(bool on) {
  if (m_writeNotifier && m_writeNotifier->isEnabled() != on) m_writeNotifier->setEnabled(on);
}

}  // namespace zelk::standin
