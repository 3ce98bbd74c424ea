#include "tools/share/share_mux.h"

#include <QTimer>
#include <algorithm>
#include <vector>

namespace zelk::share {

namespace {

// The payload length in the head of the whole frame at `at`.
qsizetype wireLength(const QByteArray& input, qsizetype at) {
  return qsizetype(uint8_t(input[at + 5])) << 8 | uint8_t(input[at + 6]);
}

}  // namespace

// ---- MuxStream ----

int64_t MuxStream::sendable() const {
  auto session = m_session.lock();
  if (!session || session->closed() || m_closed || m_finSent) return 0;
  if (session->m_socket->pendingOutput() >= MuxSession::kOutputHigh) {
    session->m_waitingForDrain = true;
    return 0;
  }
  return m_credit;
}

void MuxStream::send(QByteArrayView data) {
  auto session = m_session.lock();
  if (!session || m_closed) return;
  const qsizetype allowed = qsizetype(std::min<int64_t>(data.size(), std::max<int64_t>(m_credit, 0)));
  if (allowed == 0 || !session->m_socket) return;
  // All frames in one gathered write, heads between slices of `data`: one
  // system call instead of one per frame, and no copy of the payload.
  const qsizetype count = (allowed + kMaxFramePayload - 1) / kMaxFramePayload;
  std::vector<std::array<char, kFrameHead>> heads;
  std::vector<QByteArrayView> pieces;
  heads.reserve(size_t(count));
  pieces.reserve(size_t(2 * count));
  for (qsizetype at = 0; at < allowed; at += kMaxFramePayload) {
    const QByteArrayView payload = data.sliced(at, std::min(kMaxFramePayload, allowed - at));
    heads.push_back(frameHead(m_id, FrameType::Data, payload.size()));
    pieces.emplace_back(heads.back().data(), kFrameHead);
    pieces.push_back(payload);
  }
  // Spent before the write: a drain reported inside it may wake this stream.
  m_credit -= allowed;
  session->m_socket->write(std::span<const QByteArrayView>(pieces));
}

void MuxStream::sendDatagram(const QByteArray& datagram) {
  if (datagram.size() > kMaxFramePayload || datagram.size() > m_credit) return;
  send(datagram);
}

void MuxStream::grant(int64_t bytes) {
  auto session = m_session.lock();
  if (!session || m_closed || bytes <= 0) return;
  m_received -= bytes;
  // Passing on a quarter of the window at once is bulk transfer: the window
  // doubles, so that one round trip of credit carries more. Small grants (an
  // echo, a datagram) leave it as it is.
  int64_t grown = 0;
  if (bytes >= m_window / 4 && m_window < kMaxWindow) {
    grown = std::max<int64_t>(
        0, std::min({m_window, kMaxWindow - m_window, MuxSession::kGrowthBudget - session->m_grown}));
    m_window += grown;
    session->m_grown += grown;
  }
  session->writeFrame(m_id, FrameType::Credit, encodeCredit(uint32_t(bytes + grown)));
}

void MuxStream::finish() {
  auto session = m_session.lock();
  if (!session || m_closed || m_finSent) return;
  m_finSent = true;
  session->writeFrame(m_id, FrameType::Fin);
  if (m_finReceived) session->endStream(shared_from_this(), false);
}

void MuxStream::reset() {
  auto session = m_session.lock();
  if (!session || m_closed) return;
  session->writeFrame(m_id, FrameType::Reset);
  session->endStream(shared_from_this(), true);
}

void MuxStream::deliverPending() {
  auto self = shared_from_this();
  while (!m_pending.isEmpty() && onData && !m_closed) {
    const QByteArray data = m_pending.takeFirst();
    auto deliver = onData;
    deliver(data);
  }
  if (m_pending.isEmpty() && m_finReceived && onFin && !m_closed) {
    auto fin = onFin;
    fin();
    if (m_finSent && !m_closed) {
      if (auto session = m_session.lock()) session->endStream(self, false);
    }
  }
}

void MuxStream::clearHandlers() {
  onData = nullptr;
  onPieces = nullptr;
  onFin = nullptr;
  onReset = nullptr;
  onSendable = nullptr;
}

// ---- MuxSession ----

MuxSession::Ptr MuxSession::start(standin::Socket::Ptr socket, bool opener) {
  Ptr session(new MuxSession(std::move(socket), opener));
  std::weak_ptr<MuxSession> weak = session;
  session->m_socket->setInputCap(512 * 1024);
  session->m_socket->setOnDrained([weak] {
    if (auto self = weak.lock()) self->drained();
  });
  session->m_socket->startReading([weak] {
    if (auto self = weak.lock()) self->onInput();
  });
  // Bytes that came with the head are frames already.
  if (!session->m_socket->input().isEmpty()) {
    QTimer::singleShot(0, [weak] {
      if (auto self = weak.lock()) self->onInput();
    });
  }
  return session;
}

MuxSession::~MuxSession() {
  if (m_socket) m_socket->close();
}

MuxStream::Ptr MuxSession::open(const Destination& destination) {
  if (!m_socket || !m_opener || m_streams.size() >= kMaxStreams) return nullptr;
  const uint32_t id = m_nextId++;
  MuxStream::Ptr stream(new MuxStream(weak_from_this(), id, destination));
  m_streams.emplace(id, stream);
  writeFrame(id, FrameType::Open, encodeOpen(destination));
  return stream;
}

void MuxSession::close() {
  if (!m_socket) return;
  auto self = shared_from_this();
  m_socket->close();
  m_socket.reset();
  auto streams = std::move(m_streams);
  m_streams.clear();
  for (auto& [id, stream] : streams) {
    stream->m_closed = true;
    auto onReset = std::move(stream->onReset);
    stream->clearHandlers();
    if (onReset) onReset();
  }
  auto closed = std::move(onClosed);
  onClosed = nullptr;
  onIncoming = nullptr;
  if (closed) closed();
}

void MuxSession::writeFrame(uint32_t stream, FrameType type, const QByteArray& payload) {
  if (!m_socket) return;
  m_socket->write(encodeFrame(stream, type, payload));
}

void MuxSession::drained() {
  // The tunnel can take more: wake the streams that stopped for it. Writes
  // that go out at once report a drain too; those wake nobody.
  if (!m_waitingForDrain || m_waking) return;
  m_waitingForDrain = false;
  m_waking = true;
  auto self = shared_from_this();
  std::vector<MuxStream::Ptr> waiting;
  for (auto& [id, stream] : m_streams) {
    if (stream->onSendable && stream->m_credit > 0) waiting.push_back(stream);
  }
  for (auto& stream : waiting) {
    if (!m_socket) break;
    if (auto wake = stream->onSendable) wake();
  }
  m_waking = false;
}

void MuxSession::onInput() {
  auto self = shared_from_this();
  if (!m_socket) return;
  // Streams get views into the input: it stays whole while they run, even
  // if the tunnel closes under them.
  const standin::Socket::Ptr socket = m_socket;
  QByteArray& input = m_socket->input();
  qsizetype offset = 0;
  // Consecutive data frames of one TCP stream go on as one piece: one write
  // to its connection instead of one per frame. (Each frame of a UDP flow is
  // a datagram of its own.)
  while (m_socket) {
    uint32_t id = 0;
    FrameType type = FrameType::Data;
    qsizetype length = 0;
    if (decodeFrameHead(input, offset, &id, &type, &length) == Decoded::Done && type == FrameType::Data &&
        length > 0) {
      const auto found = m_streams.find(id);
      if (found != m_streams.end() && found->second->destination().network == Network::Tcp) {
        qsizetype end = offset;
        qsizetype total = 0;
        uint32_t nextId = id;
        FrameType nextType = type;
        while (nextId == id && nextType == FrameType::Data && length > 0) {
          total += length;
          end += kFrameHead + length;
          if (decodeFrameHead(input, end, &nextId, &nextType, &length) != Decoded::Done) break;
        }
        std::vector<QByteArrayView> pieces;
        for (qsizetype at = offset; at < end; at += kFrameHead + wireLength(input, at))
          pieces.emplace_back(input.constData() + at + kFrameHead, wireLength(input, at));
        offset = end;
        if (!handleData(found->second, pieces, total, nullptr)) {
          close();
          return;
        }
        continue;
      }
    }
    Frame frame;
    qsizetype used = 0;
    const Decoded decoded = decodeFrame(input, offset, &frame, &used);
    if (decoded == Decoded::Incomplete) break;
    if (decoded == Decoded::Bad || !handle(frame)) {
      close();
      return;
    }
    offset += used;
  }
  if (!m_socket) return;
  m_socket->input().remove(0, offset);
  if (m_socket->atEnd() || m_socket->error()) {
    close();
    return;
  }
  m_socket->resumeIfBelowCap();
}

bool MuxSession::handle(const Frame& frame) {
  const auto found = m_streams.find(frame.stream);
  MuxStream::Ptr stream = found == m_streams.end() ? nullptr : found->second;
  switch (frame.type) {
    case FrameType::Open: {
      // Only the opener opens, and never twice under one id.
      if (m_opener || stream || frame.stream == 0) return false;
      const auto destination = decodeOpen(frame.payload);
      if (!destination) return false;
      if (m_streams.size() >= kMaxStreams || !onIncoming) {
        writeFrame(frame.stream, FrameType::Reset);
        return true;
      }
      stream.reset(new MuxStream(weak_from_this(), frame.stream, *destination));
      m_streams.emplace(frame.stream, stream);
      auto incoming = onIncoming;
      incoming(stream);
      return true;
    }
    case FrameType::Data: {
      // Data for a stream already ended crosses our reset: not a fault.
      if (!stream) return true;
      const QByteArrayView piece(frame.payload);
      return handleData(stream, std::span<const QByteArrayView>(&piece, 1), frame.payload.size(),
                        &frame.payload);
    }
    case FrameType::Credit: {
      const auto credit = decodeCredit(frame.payload);
      if (!credit) return false;
      if (!stream) return true;
      stream->m_credit += *credit;
      if (stream->m_credit > MuxStream::kMaxWindow) return false;
      if (stream->onSendable) {
        auto wake = stream->onSendable;
        wake();
      }
      return true;
    }
    case FrameType::Fin:
      if (!stream) return true;
      if (stream->m_finReceived) return false;
      stream->m_finReceived = true;
      if (stream->onFin && stream->m_pending.isEmpty()) {
        auto fin = stream->onFin;
        fin();
      }
      if (stream->m_finSent && !stream->m_closed) endStream(stream, false);
      return true;
    case FrameType::Reset:
      if (stream) endStream(stream, true);
      return true;
  }
  return false;
}

bool MuxSession::handleData(const MuxStream::Ptr& stream, std::span<const QByteArrayView> pieces,
                            qsizetype total, const QByteArray* whole) {
  if (stream->m_finReceived) return false;
  stream->m_received += total;
  if (stream->m_received > stream->m_window) return false;
  const bool inOrder = stream->m_pending.isEmpty();
  if (inOrder && stream->onPieces && stream->destination().network == Network::Tcp) {
    auto deliver = stream->onPieces;
    deliver(pieces);
    return true;
  }
  QByteArray joined;
  if (whole) {
    joined = *whole;
  } else {
    joined.reserve(total);
    for (const QByteArrayView piece : pieces) joined.append(piece);
  }
  if (inOrder && stream->onData) {
    auto deliver = stream->onData;
    deliver(joined);
  } else {
    stream->m_pending.append(joined);
  }
  return true;
}

void MuxSession::endStream(const MuxStream::Ptr& stream, bool reset) {
  if (stream->m_closed) return;
  stream->m_closed = true;
  m_grown -= stream->m_window - MuxStream::kWindow;
  m_streams.erase(stream->m_id);
  auto onReset = std::move(stream->onReset);
  stream->clearHandlers();
  if (reset && onReset) onReset();
}

// ---- pumpStream ----

namespace {

struct StreamPump : std::enable_shared_from_this<StreamPump> {
  MuxStream::Ptr stream;
  standin::Socket::Ptr socket;
  int64_t unflushed = 0;  // received bytes still in the socket's output
  int64_t ungranted = 0;  // passed on, credit not yet given back
  bool finPending = false;
  bool socketDone = false;
  bool streamDone = false;

  void ended() {
    if (socketDone && streamDone) shutdownAll();
  }
  void shutdownAll() {
    socket->clearHandlers();
    socket->close();
    stream->onData = nullptr;
    stream->onPieces = nullptr;
    stream->onFin = nullptr;
    stream->onReset = nullptr;
    stream->onSendable = nullptr;
  }
  void fromSocket() {
    auto self = shared_from_this();
    if (!socket->isOpen() || socketDone) return;
    QByteArray& input = socket->input();
    const int64_t room = stream->sendable();
    if (!input.isEmpty() && room > 0) {
      const qsizetype take = qsizetype(std::min<int64_t>(input.size(), room));
      stream->send(QByteArrayView(input).first(take));
      input.remove(0, take);
      socket->resumeIfBelowCap();
    }
    if (socket->error()) {
      stream->reset();
      shutdownAll();
      return;
    }
    if (socket->atEnd() && input.isEmpty()) {
      socketDone = true;
      stream->finish();
      ended();
    }
  }
  void flushed() {
    const int64_t gone = unflushed - socket->pendingOutput();
    if (gone > 0) {
      unflushed -= gone;
      ungranted += gone;
    }
    // Credit goes back in batches: a frame per quarter window, not per write.
    if (ungranted >= stream->window() / 4) {
      stream->grant(ungranted);
      ungranted = 0;
    }
    if (finPending && socket->pendingOutput() == 0 && socket->isOpen()) {
      finPending = false;
      standin::sys::shutdownWrite(socket->fd());
      streamDone = true;
      ended();
    }
  }
};

}  // namespace

void pumpStream(const MuxStream::Ptr& stream, const standin::Socket::Ptr& socket) {
  auto pump = std::make_shared<StreamPump>();
  pump->stream = stream;
  pump->socket = socket;
  // The pump lives as long as the handlers that hold it.
  stream->onData = [pump](const QByteArray& data) {
    pump->unflushed += data.size();
    pump->socket->write(data);
    pump->flushed();
  };
  stream->onFin = [pump] {
    pump->finPending = true;
    pump->flushed();
  };
  stream->onPieces = [pump](std::span<const QByteArrayView> pieces) {
    for (const QByteArrayView piece : pieces) pump->unflushed += piece.size();
    pump->socket->write(pieces);
    pump->flushed();
  };
  stream->onReset = [pump] { pump->shutdownAll(); };
  stream->onSendable = [pump] { pump->fromSocket(); };
  socket->setOnDrained([pump] { pump->flushed(); });
  socket->startReading([pump] { pump->fromSocket(); });
  if (!socket->input().isEmpty()) pump->fromSocket();
  stream->deliverPending();
}

}  // namespace zelk::share
