// The sharing core's DNS-over-HTTPS exchange: how a reply's body is framed,
// and a TLS resolver of the test's own on 127.0.0.1 answering in pieces.
#include <gtest/gtest.h>

#include <QSslSocket>
#include <QTcpServer>

#include "tests/support/task_runner.h"
#include "tests/tools/core/test_pki.h"
#include "tools/share/share_resolver.h"

namespace zelk::share {
namespace {

using State = DohReply::State;

const QByteArray kMessage("\x12\x34\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00answer", 18);
const QByteArray kChunkedHead(
    "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\n"
    "Transfer-Encoding: chunked\r\n\r\n");

QByteArray hexSize(qsizetype size) { return QByteArray::number(qlonglong(size), 16); }

// The message in two chunks split inside it, the first with an extension,
// then the last chunk and a trailer field.
QByteArray chunkedSplitMidMessage() {
  const QByteArray first = kMessage.left(7);
  const QByteArray second = kMessage.mid(7);
  return kChunkedHead + hexSize(first.size()) + ";part=1\r\n" + first + "\r\n" +
         hexSize(second.size()).toUpper() + "\r\n" + second + "\r\n0\r\nX-Trailer: 1\r\n\r\n";
}

TEST(DohReplyTest, BodiesAreReadByTheirFramingAndOnlyWhenWhole) {
  const struct {
    const char* name;
    QByteArray reply;
  } whole[] = {
      {"content length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(kMessage.size()) + "\r\n\r\n" + kMessage},
      {"chunks split mid-message, extension and trailer", chunkedSplitMidMessage()},
      {"one chunk", kChunkedHead + hexSize(kMessage.size()) + "\r\n" + kMessage + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : whole) {
    const DohReply reply = readDohReply(c.reply, false);
    EXPECT_EQ(reply.state, State::Complete) << c.name;
    EXPECT_EQ(reply.body, kMessage) << c.name;
    // Every piece short of the whole waits for more, and is bad once the
    // connection ends there.
    for (qsizetype cut = 0; cut < c.reply.size(); ++cut) {
      ASSERT_EQ(readDohReply(c.reply.left(cut), false).state, State::Partial) << c.name << " cut at " << cut;
      ASSERT_EQ(readDohReply(c.reply.left(cut), true).state, State::Bad) << c.name << " cut at " << cut;
    }
  }
  const QByteArray unframed = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kMessage;
  EXPECT_EQ(readDohReply(unframed, false).state, State::Partial)
      << "unframed: the end of the connection ends it";
  EXPECT_EQ(readDohReply(unframed, true).body, kMessage);
}

TEST(DohReplyTest, MalformedRepliesAreRefused) {
  const struct {
    const char* name;
    QByteArray reply;
  } bad[] = {
      {"chunk size not hexadecimal", kChunkedHead + "zz\r\n" + kMessage + "\r\n0\r\n\r\n"},
      {"negative chunk size", kChunkedHead + "-1\r\n" + kMessage + "\r\n0\r\n\r\n"},
      {"empty chunk size", kChunkedHead + "\r\n" + kMessage + "\r\n0\r\n\r\n"},
      {"chunk size past the cap", kChunkedHead + "7fffffff\r\n" + kMessage},
      {"endless chunk size line", kChunkedHead + QByteArray(300, '1')},
      {"chunk longer than its size", kChunkedHead + "2\r\n" + kMessage + "\r\n0\r\n\r\n"},
      {"compressed body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"header without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n"},
  };
  for (const auto& c : bad) EXPECT_EQ(readDohReply(c.reply, false).state, State::Bad) << c.name;
}

// A resolver on 127.0.0.1 behind the test's authority; it answers every
// question with the pieces it is given, each written on its own, and closes
// the connection only when told to.
class PiecewiseDohServer : public QTcpServer {
 public:
  explicit PiecewiseDohServer(const test::TestPki& pki) : m_pki(pki) { listen(QHostAddress::LocalHost); }
  QList<QByteArray> pieces;
  bool closeAfter = true;

 protected:
  void incomingConnection(qintptr fd) override {
    auto* tls = new QSslSocket(this);
    tls->setSocketDescriptor(fd);
    tls->setLocalCertificate(m_pki.serverCert);
    tls->setPrivateKey(m_pki.serverKey);
    auto received = std::make_shared<QByteArray>();
    auto answered = std::make_shared<bool>(false);
    connect(tls, &QSslSocket::readyRead, tls, [this, tls, received, answered] {
      *received += tls->readAll();
      // The question follows the head.
      const qsizetype headEnd = received->indexOf("\r\n\r\n");
      if (*answered || headEnd < 0 || received->size() == headEnd + 4) return;
      *answered = true;
      for (const QByteArray& piece : pieces) {
        tls->write(piece);
        tls->flush();
      }
      if (closeAfter) tls->disconnectFromHost();
    });
    connect(tls, &QSslSocket::disconnected, tls, &QObject::deleteLater);
    tls->startServerEncryption();
  }

 private:
  const test::TestPki& m_pki;
};

TEST(DohResolverTest, ChunkedAnswersOfAResolverAreRead) {
  const test::TestPki pki = test::makeTestPki(QStringLiteral("127.0.0.1"));
  const QByteArray split = chunkedSplitMidMessage();
  const qsizetype midFirstChunk = split.indexOf(";part=1\r\n") + 12;
  const struct {
    const char* name;
    QList<QByteArray> pieces;
    bool closeAfter;
    QByteArray expected;  // empty: no answer
  } cases[] = {
      {"chunks split mid-message, written in pieces",
       {split.left(midFirstChunk), split.mid(midFirstChunk, 9), split.mid(midFirstChunk + 9)},
       true,
       kMessage},
      {"chunked, connection left open", {split}, false, kMessage},
      {"malformed chunk size", {kChunkedHead + "1x\r\n" + kMessage + "\r\n0\r\n\r\n"}, true, {}},
      {"closed inside a chunk", {split.left(midFirstChunk)}, true, {}},
  };
  for (const auto& c : cases) {
    PiecewiseDohServer server(pki);
    server.pieces = c.pieces;
    server.closeAfter = c.closeAfter;
    const std::string url = "https://127.0.0.1:" + std::to_string(server.serverPort()) + "/dns-query";
    DohResolver resolver({url}, "lo", Family::V4, pki.caPem);
    std::optional<QByteArray> answer;
    resolver.answer(buildDnsQuery("echo.test", 1, 0x1234), [&](QByteArray reply) { answer = reply; });
    ASSERT_TRUE(test::waitUntil([&] { return answer.has_value(); })) << c.name;
    EXPECT_EQ(*answer, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zelk::share
