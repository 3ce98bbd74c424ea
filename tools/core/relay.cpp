#include "tools/core/relay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelk::standin {

namespace {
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
    if (!openPipe(d)) {
      r->fail();
      return r;
    }
  }
  // Keep-alive probes end relays whose peer vanished without a FIN or RST.
  for (const Socket::Ptr& s : {client, upstream}) sys::setKeepAlive(s->fd(), 30, 15, 4);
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
  for (auto& d : m_dir) closePipe(d);
}

void Relay::pump(int index) {
  if (m_closed) return;
  Direction& d = m_dir[index];
  if (d.finished) return;
  auto self = shared_from_this();
  size_t moved = 0;
  uint64_t counted = 0;
  bool writeBlocked = false;
  bool readBlocked = false;
  // Reading and writing overlap: the pipe keeps filling from the source while
  // the destination is still busy, so neither side waits for the other.
  while (moved < kBurst) {
    bool progress = false;
    writeBlocked = false;
    readBlocked = false;
    if (d.leftoverOffset < d.leftover.size()) {
      // Handshake leftovers go first, by plain writes.
      const long n = sys::sendSome(d.dst->fd(), d.leftover.constData() + d.leftoverOffset,
                                   size_t(d.leftover.size() - d.leftoverOffset));
      const int error = n < 0 ? sys::lastError() : 0;
      if (n > 0) {
        const qsizetype ours = std::min<qsizetype>(n, std::max<qsizetype>(0, d.uncounted - d.leftoverOffset));
        d.leftoverOffset += n;
        counted += n - ours;
        moved += n;
        progress = true;
      } else if (n < 0 && sys::wouldBlock(error)) {
        writeBlocked = true;
      } else if (!(n < 0 && sys::interrupted(error))) {
        fail();
        return;
      }
    } else if (d.inPipe > 0) {
      int error = 0;
      const long n = drainPipe(d, &error);
      if (n > 0) {
        d.inPipe -= n;
        counted += n;
        moved += n;
        progress = true;
      } else if (n < 0 && sys::wouldBlock(error)) {
        writeBlocked = true;
      } else if (!(n < 0 && sys::interrupted(error))) {
        fail();
        return;
      }
    }
    if (!d.srcDone && d.inPipe < d.pipeCapacity) {
      int error = 0;
      const long n = fillPipe(d, &error);
      if (n > 0) {
        d.inPipe += n;
        progress = true;
      } else if (n == 0) {
        d.srcDone = true;
        progress = true;
      } else if (sys::wouldBlock(error)) {
        readBlocked = true;
      } else if (!sys::interrupted(error)) {
        fail();
        return;
      }
    }
    if (d.srcDone && d.inPipe == 0 && d.leftoverOffset >= d.leftover.size()) {
      // Everything delivered: pass the half-close on.
      sys::shutdownWrite(d.dst->fd());
      d.finished = true;
      break;
    }
    if (!progress) break;
  }
  if (counted && m_counter) {
    if (index == 0) {
      m_counter(counted, 0);
    } else {
      m_counter(0, counted);
    }
  }
  if (m_closed) return;
  if (d.finished) {
    d.src->wantRead(false);
    d.dst->wantWrite(false);
  } else {
    const bool pending = d.inPipe > 0 || d.leftoverOffset < d.leftover.size();
    // Past the burst limit both stay armed, so the rest runs on the next turn.
    d.src->wantRead(!d.srcDone && d.inPipe < d.pipeCapacity && (readBlocked || moved >= kBurst));
    d.dst->wantWrite(pending && (writeBlocked || moved >= kBurst));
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
