// The sharing core as a black box against a hostile server half of the
// test's own on 127.0.0.1: floods of streams and garbage frames.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <nlohmann/json.hpp>

#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"
#include "tools/share/share_document.h"
#include "tools/share/share_wire.h"

namespace zelk::share {
namespace {

constexpr char kAccount[] = "11111111-2222-3333-4444-555555555555";

// Starts bin/zelk-share, or the command in ZELK_SHARE_COMMAND when set (for
// instance "wine <tree>/zelk-share.exe", so the same cases check the Windows
// build), and hands it the document on standard input.
void startShare(QProcess& core, const nlohmann::json& document) {
  const QStringList arguments{QStringLiteral("run"), QStringLiteral("-c"), QStringLiteral("stdin:")};
  const QStringList command = QProcess::splitCommand(qEnvironmentVariable("ZELK_SHARE_COMMAND"));
  if (command.isEmpty()) {
    core.start(test::binDir() + QStringLiteral("/zelk-share"), arguments);
  } else {
    core.start(command.first(), command.mid(1) + arguments);
  }
  ASSERT_TRUE(core.waitForStarted());
  core.write(QByteArray::fromStdString(document.dump()));
  core.closeWriteChannel();
}

// The peak resident memory of a process, in KiB.
qint64 peakMemoryKib(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  }
  return -1;
}

class ShareProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(portal.listen(QHostAddress::LocalHost));
    QObject::connect(&portal, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = portal.nextPendingConnection()) tunnels.push_back(socket);
    });
    // Everything that comes through the tunnel is refused by the rules.
    const nlohmann::json document = {
        {"outbounds",
         {{{"tag", "block"}, {"protocol", "blackhole"}},
          {{"tag", "channel"},
           {"protocol", "vless"},
           {"settings",
            {{"address", "127.0.0.1"},
             {"port", portal.serverPort()},
             {"id", kAccount},
             {"reverse", {{"tag", "share-in"}}}}}}}},
        {"routing", {{"rules", {{{"inboundTag", {"share-in"}}, {"outboundTag", "block"}}}}}}};
    core.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ASSERT_NO_FATAL_FAILURE(startShare(core, document));
  }
  void TearDown() override {
    core.kill();
    core.waitForFinished();
  }
  // Waits for the core's tunnel head and accepts it.
  QTcpSocket* acceptTunnel(size_t index) {
    QByteArray head;
    const bool arrived = test::waitUntil([&] {
      if (tunnels.size() <= index) return false;
      head += tunnels[index]->readAll();
      return head.size() >= 19;
    });
    if (!arrived) return nullptr;
    EXPECT_EQ(head, encodeVlessRequest({*parseUuid(kAccount), VlessCommand::Mux, {}}))
        << "the head is the account's, asking for the tunnel";
    tunnels[index]->write(vlessResponse());
    return tunnels[index];
  }

  QTcpServer portal;
  std::vector<QTcpSocket*> tunnels;
  QProcess core;
};

TEST_F(ShareProgramTest, AFloodOfStreamsIsRefusedOneByOneWithinBoundedMemory) {
  QTcpSocket* tunnel = acceptTunnel(0);
  ASSERT_TRUE(tunnel);
  constexpr uint32_t kStreams = 100000;
  const QByteArray open = encodeOpen({Network::Tcp, "198.51.100.7", 443});
  QByteArray flood;
  for (uint32_t id = 1; id <= kStreams; ++id) {
    flood += encodeFrame(id, FrameType::Open, open);
    flood += encodeFrame(id, FrameType::Data, QByteArray(64, 'x'));
  }
  tunnel->write(flood);
  QByteArray replies;
  uint32_t resets = 0;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        replies += tunnel->readAll();
        qsizetype offset = 0;
        Frame frame;
        qsizetype used = 0;
        while (decodeFrame(replies, offset, &frame, &used) == Decoded::Done) {
          resets += frame.type == FrameType::Reset;
          offset += used;
        }
        replies.remove(0, offset);
        return resets == kStreams;
      },
      30000))
      << resets << " of " << kStreams << " refused";
  EXPECT_EQ(core.state(), QProcess::Running);
  EXPECT_LT(peakMemoryKib(core.processId()), 100 * 1024);
}

TEST_F(ShareProgramTest, GarbageFramesEndTheTunnelAndTheCoreDialsAgain) {
  const struct {
    const char* name;
    QByteArray frames;
  } cases[] = {
      {"unknown frame type", QByteArray("\0\0\0\1\x09\0\0", 7)},
      {"oversized frame", QByteArray("\0\0\0\1\x02\xff\xff", 7)},
      {"an open without an address", encodeFrame(1, FrameType::Open, QByteArray("\x01", 1))},
      {"an open of stream 0",
       encodeFrame(0, FrameType::Open, encodeOpen({Network::Tcp, "198.51.100.7", 80}))},
      {"a credit of the wrong size", encodeFrame(3, FrameType::Credit, QByteArray("\x01", 1))},
  };
  size_t index = 0;
  for (const auto& c : cases) {
    QTcpSocket* tunnel = acceptTunnel(index);
    ASSERT_TRUE(tunnel) << c.name;
    tunnel->write(c.frames);
    EXPECT_TRUE(test::waitUntil([&] { return tunnel->state() == QAbstractSocket::UnconnectedState; }))
        << c.name << ": the tunnel stays open";
    ++index;
  }
  EXPECT_TRUE(acceptTunnel(index)) << "no tunnel after the last garbage";
  EXPECT_EQ(core.state(), QProcess::Running);
}

// The document the runtime writes for a real server asks for Reality, which
// this core does not speak: it must end before it dials, listens or resolves,
// since plain VLESS would hand the account to anyone on the way.
TEST(ShareProgramRefusal, RealityIsRefusedBeforeAnySocketOpens) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  QTcpServer resolver;  // where the document's resolver points
  ASSERT_TRUE(resolver.listen(QHostAddress::LocalHost));
  QTcpServer spare;  // a port for the inbound, free once closed
  ASSERT_TRUE(spare.listen(QHostAddress::LocalHost));
  const quint16 inboundPort = spare.serverPort();
  spare.close();
  const nlohmann::json document = {
      {"dns", {{"servers", {"https://127.0.0.1:" + std::to_string(resolver.serverPort()) + "/dns-query"}}}},
      {"inbounds",
       {{{"tag", "probe-local"},
         {"listen", "127.0.0.1"},
         {"port", inboundPort},
         {"protocol", "dokodemo-door"},
         {"settings", {{"address", "dev.health.zelk.invalid"}, {"port", 80}, {"network", "tcp"}}}}}},
      {"outbounds",
       {{{"tag", "channel"},
         {"protocol", "vless"},
         {"settings",
          {{"address", "127.0.0.1"},
           {"port", server.serverPort()},
           {"id", kAccount},
           {"reverse", {{"tag", "share-in"}}}}},
         {"streamSettings",
          {{"network", "tcp"},
           {"security", "reality"},
           {"realitySettings",
            {{"serverName", "www.example.com"}, {"publicKey", "k"}, {"shortId", "01"}}}}}}}}};
  QProcess core;
  core.setProcessChannelMode(QProcess::MergedChannels);
  ASSERT_NO_FATAL_FAILURE(startShare(core, document));
  ASSERT_TRUE(test::waitUntil([&] { return core.state() == QProcess::NotRunning; }));
  EXPECT_EQ(core.exitCode(), kRefusedDocumentExit);
  const QByteArray log = core.readAll();
  EXPECT_TRUE(log.contains("refused: outbound channel asks for security") && log.contains("reality"))
      << log.constData();
  // Let the event loop see any connection that might have come.
  QTcpSocket inbound;
  inbound.connectToHost(QHostAddress::LocalHost, inboundPort);
  EXPECT_TRUE(test::waitUntil([&] { return inbound.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_FALSE(server.hasPendingConnections()) << "a byte of the account may have left";
  EXPECT_FALSE(resolver.hasPendingConnections());
}

}  // namespace
}  // namespace zelk::share
