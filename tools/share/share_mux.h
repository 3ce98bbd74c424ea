#pragma once

#include <QByteArray>
#include <QList>

#include <functional>
#include <memory>
#include <span>
#include <unordered_map>

#include "tools/core/socket.h"
#include "tools/share/share_wire.h"

namespace zelk::share {

class MuxSession;

// One TCP connection or UDP flow inside a tunnel. The sender may have at most
// the window's worth of bytes unacknowledged; the receiver hands credit back
// as it passes the bytes on, so a stalled peer holds a bounded amount. Every
// window starts at kWindow; the receiver widens the window of a stream that
// moves data in bulk, up to kMaxWindow, by granting more than it passed on.
class MuxStream : public std::enable_shared_from_this<MuxStream> {
 public:
  using Ptr = std::shared_ptr<MuxStream>;
  static constexpr int64_t kWindow = 128 * 1024;
  static constexpr int64_t kMaxWindow = 1024 * 1024;

  uint32_t id() const { return m_id; }
  const Destination& destination() const { return m_destination; }
  // What the peer may send us unacknowledged.
  int64_t window() const { return m_window; }

  // How many bytes send() may take now (0 while the tunnel's own output is full).
  int64_t sendable() const;
  void send(QByteArrayView data);                 // split into frames; at most sendable()
  void sendDatagram(const QByteArray& datagram);  // one frame; dropped when it does not fit
  void grant(int64_t bytes);                      // received bytes were passed on
  void finish();                                  // no more data from this side
  void reset();                                   // abandon both ways
  // Hands over what arrived before the handlers were set (data, then the end).
  void deliverPending();

  std::function<void(const QByteArray&)> onData;
  // When set, a TCP stream's data comes here instead of to onData, as views
  // into the tunnel's input that last only for the call: consecutive frames
  // go on without being copied out first.
  std::function<void(std::span<const QByteArrayView>)> onPieces;
  std::function<void()> onFin;
  std::function<void()> onReset;
  std::function<void()> onSendable;

 private:
  friend class MuxSession;
  MuxStream(std::weak_ptr<MuxSession> session, uint32_t id, Destination destination)
      : m_session(std::move(session)), m_id(id), m_destination(std::move(destination)) {}
  void clearHandlers();

  std::weak_ptr<MuxSession> m_session;
  uint32_t m_id;
  Destination m_destination;
  int64_t m_credit = kWindow;   // what we may still send
  int64_t m_window = kWindow;   // what the peer may send unacknowledged
  int64_t m_received = 0;       // what the peer sent and we have not granted back
  QList<QByteArray> m_pending;  // arrived before onData was set; within the window
  bool m_finSent = false;
  bool m_finReceived = false;
  bool m_closed = false;
};

// The tunnel: frames over one connection. Only the opening side (the portal)
// opens streams; the other side accepts them up to a limit.
class MuxSession : public std::enable_shared_from_this<MuxSession> {
 public:
  using Ptr = std::shared_ptr<MuxSession>;
  static constexpr qsizetype kOutputHigh = 1024 * 1024;
  static constexpr size_t kMaxStreams = 2048;
  // How far the windows of all streams together may grow beyond kWindow: the
  // memory a peer can make us hold stays within kMaxStreams windows plus this.
  static constexpr int64_t kGrowthBudget = 16 * 1024 * 1024;

  static Ptr start(standin::Socket::Ptr socket, bool opener);
  ~MuxSession();

  MuxStream::Ptr open(const Destination& destination);  // nullptr when closed or full
  void close();
  bool closed() const { return !m_socket; }
  size_t streamCount() const { return m_streams.size(); }

  std::function<void(MuxStream::Ptr)> onIncoming;
  std::function<void()> onClosed;

 private:
  friend class MuxStream;
  MuxSession(standin::Socket::Ptr socket, bool opener) : m_socket(std::move(socket)), m_opener(opener) {}
  void onInput();
  bool handle(const Frame& frame);
  // `whole`, when given, is the one piece as an array of its own.
  bool handleData(const MuxStream::Ptr& stream, std::span<const QByteArrayView> pieces, qsizetype total,
                  const QByteArray* whole);
  void writeFrame(uint32_t stream, FrameType type, const QByteArray& payload = {});
  void forget(uint32_t id);
  void drained();
  void endStream(const MuxStream::Ptr& stream, bool reset);

  standin::Socket::Ptr m_socket;
  bool m_opener;
  uint32_t m_nextId = 1;
  std::unordered_map<uint32_t, MuxStream::Ptr> m_streams;
  int64_t m_grown = 0;  // what the streams' windows have grown beyond kWindow
  mutable bool m_waitingForDrain = false;
  bool m_waking = false;
};

// Moves bytes both ways between a stream and a connected socket, honouring
// the credit window one way and the socket's output the other.
void pumpStream(const MuxStream::Ptr& stream, const standin::Socket::Ptr& socket);

}  // namespace zelk::share
