#include "tools/core/socket.h"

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

Socket::Ptr Socket::adopt(SocketFd fd) {
  sys::setNonBlocking(fd);
  sys::setNoDelay(fd);
  return Ptr(new Socket(fd));
}

Socket::Socket(SocketFd fd) : m_fd(fd) {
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
  const SocketFd fd = sys::openStream(ss.ss_family);
  if (fd < 0) {
    const std::string err =
        "dial tcp " + joinHostPort(ip.toString(), port) + ": socket: " + errnoText(sys::lastError());
    QTimer::singleShot(0, [done, err] { done(nullptr, err); });
    return;
  }
  if (const int error = device.empty() ? 0 : sys::bindToDevice(fd, ss.ss_family, device)) {
    const std::string err =
        "dial tcp " + joinHostPort(ip.toString(), port) + ": bind to " + device + ": " + errnoText(error);
    sys::closeSocket(fd);
    QTimer::singleShot(0, [done, err] { done(nullptr, err); });
    return;
  }
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len);
  const int connectError = rc != 0 ? sys::lastError() : 0;
  if (rc != 0 && !sys::connectPending(connectError)) {
    const std::string err =
        "dial tcp " + joinHostPort(ip.toString(), port) + ": connect: " + errnoText(connectError);
    sys::closeSocket(fd);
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
    const long n = sys::receive(m_fd, buf, want);
    if (n > 0) {
      m_input.append(buf, n);
      changed = true;
      // A short read emptied the socket: asking again would only hear EAGAIN.
      // The watch is level-triggered, so whatever comes next wakes us again.
      if (size_t(n) < want) break;
      continue;
    }
    const int error = n < 0 ? sys::lastError() : 0;
    if (n == 0) {
      m_eof = true;
      changed = true;
    } else if (sys::interrupted(error)) {
      continue;
    } else if (!sys::wouldBlock(error)) {
      m_error = error;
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
    const int err = sys::pendingError(m_fd);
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
    sys::Piece gather[kMaxGather];
    size_t count = 0;
    size_t offered = 0;
    for (size_t at = next; at < pieces.size() && count < kMaxGather; ++at) {
      const qsizetype from = at == next ? done : 0;
      if (pieces[at].size() == from) continue;
      gather[count++] = {pieces[at].data() + from, size_t(pieces[at].size() - from)};
      offered += size_t(pieces[at].size() - from);
    }
    const long n = sys::sendPieces(m_fd, gather, count);
    const int error = n < 0 ? sys::lastError() : 0;
    if (n < 0 && sys::interrupted(error)) continue;
    if (n < 0 && sys::wouldBlock(error)) {
      full = true;
      break;
    }
    if (n <= 0) {
      outputFailed(error);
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
    const long n = sys::sendSome(m_fd, m_output.constData() + m_outputOffset, size_t(offered));
    const int error = n < 0 ? sys::lastError() : 0;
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
    if (n < 0 && sys::interrupted(error)) continue;
    if (n < 0 && sys::wouldBlock(error)) {
      m_writeNotifier->setEnabled(true);
      return;
    }
    outputFailed(error);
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
  sys::closeSocket(m_fd);
  m_fd = -1;
  m_onInput = nullptr;
  m_onDrained = nullptr;
  m_rawRead = nullptr;
  m_rawWrite = nullptr;
}

SocketFd Socket::release() {
  const SocketFd fd = m_fd;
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
