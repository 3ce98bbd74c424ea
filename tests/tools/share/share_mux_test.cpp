// The tunnel's streams over a socket pair: how data of a stream is handed
// on, how far a peer may run ahead of its credit, and how a bulk stream's
// window grows.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <QByteArray>

#include <array>

#include "tests/support/task_runner.h"
#include "tools/share/share_mux.h"

namespace zelk::share {
namespace {

// The accepting side of a tunnel, its far end a raw socket the test writes
// frames to.
struct AcceptingTunnel {
  AcceptingTunnel() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = standin::Socket::adopt(fds[0]);
    session = MuxSession::start(standin::Socket::adopt(fds[1]), false);
    session->onIncoming = [this](MuxStream::Ptr stream) {
      streams.push_back(stream);
      stream->onData = [this](const QByteArray& data) { deliveries.push_back(data); };
    };
    session->onClosed = [this] { closed = true; };
    peer->startReading([] {});
  }
  ~AcceptingTunnel() { session->close(); }

  standin::Socket::Ptr peer;
  MuxSession::Ptr session;
  std::vector<MuxStream::Ptr> streams;
  QList<QByteArray> deliveries;
  bool closed = false;
};

QByteArray frames(uint32_t stream, const QList<QByteArray>& payloads) {
  QByteArray out;
  for (const QByteArray& payload : payloads) appendFrame(out, stream, FrameType::Data, payload);
  return out;
}

TEST(ShareMux, DataOfAConnectionArrivesInOnePieceAndEachDatagramOnItsOwn) {
  const struct {
    const char* name;
    Network network;
    QList<QByteArray> expected;
  } cases[] = {
      {"TCP: the frames that came together are one write", Network::Tcp, {QByteArray("onetwothree")}},
      {"UDP: every frame is a datagram", Network::Udp, {"one", "two", "three"}},
  };
  for (const auto& c : cases) {
    AcceptingTunnel tunnel;
    // All in one write: the session reads them in one go.
    tunnel.peer->write(encodeFrame(1, FrameType::Open, encodeOpen({c.network, "198.51.100.7", 80})) +
                       frames(1, {"one", "two", "three"}));
    ASSERT_TRUE(test::waitUntil([&] { return !tunnel.deliveries.isEmpty(); })) << c.name;
    EXPECT_EQ(tunnel.deliveries, c.expected) << c.name;
    EXPECT_FALSE(tunnel.closed) << c.name;
  }
}

TEST(ShareMux, APeerBeyondItsWindowEndsTheTunnel) {
  const QByteArray full(kMaxFramePayload, 'x');
  const struct {
    const char* name;
    qsizetype bytes;
    bool closes;
  } cases[] = {
      {"the whole first window", MuxStream::kWindow, false},
      {"a byte more", MuxStream::kWindow + 1, true},
  };
  for (const auto& c : cases) {
    AcceptingTunnel tunnel;
    QList<QByteArray> payloads;
    for (qsizetype sent = 0; sent < c.bytes; sent += kMaxFramePayload)
      payloads.append(full.left(std::min(kMaxFramePayload, c.bytes - sent)));
    tunnel.peer->write(encodeFrame(1, FrameType::Open, encodeOpen({Network::Tcp, "198.51.100.7", 80})) +
                       frames(1, payloads));
    qsizetype delivered = 0;
    ASSERT_TRUE(test::waitUntil([&] {
      delivered = 0;
      for (const QByteArray& d : tunnel.deliveries) delivered += d.size();
      return tunnel.closed || delivered == c.bytes;
    })) << c.name;
    EXPECT_EQ(tunnel.closed, c.closes) << c.name;
  }
}

TEST(ShareMux, ABulkStreamsWindowGrowsUpToItsLimitAndSmallGrantsLeaveItAlone) {
  AcceptingTunnel tunnel;
  tunnel.peer->write(encodeFrame(1, FrameType::Open, encodeOpen({Network::Tcp, "198.51.100.7", 80})) +
                     encodeFrame(3, FrameType::Open, encodeOpen({Network::Udp, "198.51.100.7", 53})));
  ASSERT_TRUE(test::waitUntil([&] { return tunnel.streams.size() == 2; }));
  const MuxStream::Ptr bulk = tunnel.streams[0];
  const MuxStream::Ptr datagrams = tunnel.streams[1];

  // Passing on a quarter window at once doubles the window, up to the limit;
  // what is granted back is what was passed on plus the growth.
  QList<int64_t> windows;
  int64_t passed = 0;
  for (int i = 0; i < 6; ++i) {
    passed += bulk->window() / 4;
    bulk->grant(bulk->window() / 4);
    windows.append(bulk->window());
  }
  EXPECT_EQ(windows,
            (QList<int64_t>{256 * 1024, 512 * 1024, 1024 * 1024, 1024 * 1024, 1024 * 1024, 1024 * 1024}));
  // Datagram-sized grants never widen a window.
  for (int i = 0; i < 100; ++i) datagrams->grant(512);
  EXPECT_EQ(datagrams->window(), MuxStream::kWindow);

  // The far end is told of the growth along with what was passed on.
  QByteArray credit;
  ASSERT_TRUE(test::waitUntil([&] {
    credit += tunnel.peer->input();
    tunnel.peer->input().clear();
    return credit.size() >= 6 * (kFrameHead + 4);
  }));
  Frame frame;
  qsizetype used = 0;
  int64_t granted = 0;
  for (qsizetype at = 0; decodeFrame(credit, at, &frame, &used) == Decoded::Done; at += used) {
    if (frame.stream == 1 && frame.type == FrameType::Credit) granted += *decodeCredit(frame.payload);
  }
  EXPECT_EQ(granted, passed + MuxStream::kMaxWindow - MuxStream::kWindow);
}

// A socket pair whose kernel buffers hold only a few KiB: a larger write
// goes in part, and the rest waits in the writing socket's own buffer.
std::array<int, 2> narrowPair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int size = 4096;
  for (const int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return {fds[0], fds[1]};
}

QByteArray patternBytes(qsizetype size, int seed) {
  QByteArray out(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) out[i] = char(i * 7 + seed);
  return out;
}

TEST(ShareMux, StreamsCarryTheirBytesIntactThroughNarrowBuffers) {
  // Portal to core to the far socket, every buffer on the way small: what the
  // kernel does not take of a write must be kept whole and in order, though
  // the sender's buffer is reused at once and the tunnel's input moves on.
  const auto tunnel = narrowPair();
  const standin::Socket::Ptr openerSocket = standin::Socket::adopt(tunnel[0]);
  const MuxSession::Ptr opener = MuxSession::start(openerSocket, true);
  const MuxSession::Ptr acceptor = MuxSession::start(standin::Socket::adopt(tunnel[1]), false);
  std::vector<standin::Socket::Ptr> far;
  acceptor->onIncoming = [&far](MuxStream::Ptr stream) {
    const auto out = narrowPair();
    pumpStream(stream, standin::Socket::adopt(out[0]));
    far.push_back(standin::Socket::adopt(out[1]));
    far.back()->startReading([] {});
  };
  constexpr qsizetype kBytes = 100'000;  // within the first window
  std::vector<MuxStream::Ptr> streams;
  for (int s = 0; s < 2; ++s) {
    streams.push_back(opener->open({Network::Tcp, "198.51.100.7", 80}));
    QByteArray data = patternBytes(kBytes, s);
    streams.back()->send(data);
    data.fill('\0');
    // The second stream's frames queue behind the first one's rest.
    EXPECT_GT(openerSocket->pendingOutput(), 0) << s;
  }
  ASSERT_TRUE(test::waitUntil([&] {
    return opener->closed() || acceptor->closed() ||
           (far.size() == 2 && far[0]->input().size() >= kBytes && far[1]->input().size() >= kBytes);
  }));
  EXPECT_FALSE(opener->closed());
  EXPECT_FALSE(acceptor->closed());
  ASSERT_EQ(far.size(), 2u);
  for (int s = 0; s < 2; ++s) EXPECT_EQ(far[s]->input(), patternBytes(kBytes, s)) << s;
  opener->close();
  acceptor->close();
}

}  // namespace
}  // namespace zelk::share
