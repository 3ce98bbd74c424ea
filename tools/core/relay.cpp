#include "tools/core/relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zelk::standin {

namespace {
constexpr size_t kPipeSize = 1 << 20;
// Bound the work of one wake-up so a fast transfer cannot starve the others.
constexpr size_t kBurst = 8u << 20;
}  // namespace

Relay::Ptr Relay::start(Socket::Ptr client, Socket::Ptr upstream, ByteCounter counter,
                        std::function<void()> onFinished) {
  Ptr r(new Relay);
  r->m_self = r;
  r->m_counter = std::move(counter);
  r->m_onFinished = std::move(onFinished);
  r->m_dir[0].src = client;
  r->m_dir[0].dst = upstream;
  r->m_dir[1].src = upstream;
  r->m_dir[1].dst = client;
  // Replies this core still owes a side (e.g. "200 Connection established")
  // go out first and are not counted as proxied traffic.
  const QByteArray toUpstream = upstream->takePendingOutput();
  const QByteArray toClient = client->takePendingOutput();
  r->m_dir[0].leftover = toUpstream + client->input();
  r->m_dir[0].uncounted = toUpstream.size();
  client->input().clear();
  r->m_dir[1].leftover = toClient + upstream->input();
  r->m_dir[1].uncounted = toClient.size();
  upstream->input().clear();
  // A side that already reached its end while handshaking is done reading.
  r->m_dir[0].srcDone = client->atEnd();
  r->m_dir[1].srcDone = upstream->atEnd();
  for (auto& d : r->m_dir) {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      r->fail();
      return r;
    }
    d.pipeRead = fds[0];
    d.pipeWrite = fds[1];
    fcntl(d.pipeWrite, F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  }
  std::weak_ptr<Relay> weak = r;
  client->setRawHandlers(
      [weak] {
        if (auto self = weak.lock()) self->pump(0);
      },
      [weak] {
        if (auto self = weak.lock()) self->pump(1);
      });
  upstream->setRawHandlers(
      [weak] {
        if (auto self = weak.lock()) self->pump(1);
      },
      [weak] {
        if (auto self = weak.lock()) self->pump(0);
      });
  r->pump(0);
  if (!r->m_closed) r->pump(1);
  return r;
}

Relay::~Relay() {
  for (auto& d : m_dir) {
    if (d.pipeRead >= 0) ::close(d.pipeRead);
    if (d.pipeWrite >= 0) ::close(d.pipeWrite);
  }
}

void Relay::pump(int index) {
  if (m_closed) return;
  Direction& d = m_dir[index];
  if (d.finished) return;
  auto self = shared_from_this();
  size_t moved = 0;
  uint64_t counted = 0;
  bool blockedOnWrite = false;
  bool blockedOnRead = false;
  while (moved < kBurst) {
    // 1. Handshake leftovers go first, by plain writes.
    if (d.leftoverOffset < d.leftover.size()) {
      const ssize_t n = ::send(d.dst->fd(), d.leftover.constData() + d.leftoverOffset,
                               d.leftover.size() - d.leftoverOffset, MSG_NOSIGNAL);
      if (n > 0) {
        const qsizetype ours = std::min<qsizetype>(n, std::max<qsizetype>(0, d.uncounted - d.leftoverOffset));
        d.leftoverOffset += n;
        counted += n - ours;
        moved += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        blockedOnWrite = true;
        break;
      }
      fail();
      return;
    }
    // 2. Drain the pipe into the destination.
    if (d.inPipe > 0) {
      const ssize_t n = splice(d.pipeRead, nullptr, d.dst->fd(), nullptr, d.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.inPipe -= n;
        counted += n;
        moved += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        blockedOnWrite = true;
        break;
      }
      fail();
      return;
    }
    // 3. The source ended and everything was delivered: pass the half-close on.
    if (d.srcDone) {
      ::shutdown(d.dst->fd(), SHUT_WR);
      d.finished = true;
      break;
    }
    // 4. Fill the pipe from the source.
    const ssize_t n = splice(d.src->fd(), nullptr, d.pipeWrite, nullptr, kPipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      d.inPipe += n;
      continue;
    }
    if (n == 0) {
      d.srcDone = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      blockedOnRead = true;
      break;
    }
    fail();
    return;
  }
  if (counted && m_counter) {
    if (index == 0) {
      m_counter(counted, 0);
    } else {
      m_counter(0, counted);
    }
  }
  if (m_closed) return;
  if (!d.finished && !blockedOnRead && !blockedOnWrite) {
    // Burst limit reached: continue on the next turn of the event loop by
    // staying interested in both ends.
    d.src->wantRead(true);
    d.dst->wantWrite(true);
  } else {
    d.src->wantRead(blockedOnRead);
    d.dst->wantWrite(blockedOnWrite);
  }
  finishIfDone();
}

void Relay::finishIfDone() {
  if (m_closed || !m_dir[0].finished || !m_dir[1].finished) return;
  abort();
}

void Relay::fail() { abort(); }

void Relay::abort() {
  if (m_closed) return;
  m_closed = true;
  auto keep = std::move(m_self);
  for (auto& d : m_dir) {
    if (d.src) d.src->close();
  }
  auto done = std::move(m_onFinished);
  m_onFinished = nullptr;
  if (done) done();
}

}  // namespace zelk::standin
