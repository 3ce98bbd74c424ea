#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>

#include "core/api/response_body.h"
#include "core/base/fake_clock.h"
#include "tests/core/api/local_http_server.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

const ResponseBody::Limits kLimits{.connect = 1000ms, .head = 2000ms, .chunk = 3000ms, .maxBytes = 64};

// Runs the event loop until `ready` holds; a guard of real time only keeps a
// broken test from hanging.
template <typename Ready>
bool waitFor(Ready ready) {
  QDeadlineTimer deadline(10000);
  while (!ready() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  test::drainEvents();
  return ready();
}

// A server that takes one connection and writes only what the test hands it.
struct ScriptedServer {
  QTcpServer server;
  QPointer<QTcpSocket> socket;
  QByteArray received;

  ScriptedServer() {
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      socket = server.nextPendingConnection();
      QObject::connect(socket, &QTcpSocket::readyRead, [this] { received += socket->readAll(); });
    });
  }
  QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/r").arg(server.serverPort())); }
  bool requestArrived() const { return received.contains("\r\n\r\n"); }
  void write(const QByteArray& bytes) {
    socket->write(bytes);
    socket->flush();
  }
};

TEST(ResponseBodyTest, EachStageTimesOutAfterItsOwnLimit) {
  struct Case {
    const char* name;
    bool head;          // the server sends the head of the answer
    Millis pieceAfter;  // then, this much later, a piece of the body; 0: none
    Millis limit;       // how long after the last progress the read times out
  };
  const Case cases[] = {
      {"no answer waits for the head limit", false, 0ms, kLimits.head},
      {"a head alone waits for the chunk limit", true, 0ms, kLimits.chunk},
      {"a piece of the body restarts the chunk limit", true, 2500ms, kLimits.chunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ScriptedServer server;
    QNetworkAccessManager network;
    QNetworkReply* reply = network.get(QNetworkRequest(server.url()));
    std::shared_ptr<ResponseBody> body = ResponseBody::read(reply, clock, kLimits);
    // The reply learns that its request is out through the network thread,
    // which may lag behind the server reading it.
    bool sent = false;
    QObject::connect(reply, &QNetworkReply::requestSent, [&sent] { sent = true; });
    ASSERT_TRUE(waitFor([&] { return sent && server.requestArrived(); }));
    if (c.head) {
      server.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
      ASSERT_TRUE(
          waitFor([&] { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid(); }));
    }
    if (c.pieceAfter > 0ms) {
      clock.advance(c.pieceAfter);
      server.write("abc");
      ASSERT_TRUE(waitFor([&] { return body->bytes() == "abc"; }));
    }
    clock.advance(c.limit - 100ms);
    test::drainEvents();
    EXPECT_FALSE(body->done().isDone());
    clock.advance(200ms);
    ASSERT_TRUE(test::settle(body->done()));
    EXPECT_TRUE(body->timedOut());
    EXPECT_TRUE(body->finished());
  }
}

TEST(ResponseBodyTest, BodyIsCapped) {
  struct Case {
    const char* name;
    qsizetype size;
    bool tooLarge;
  };
  const Case cases[] = {
      {"a body at the cap is read whole", kLimits.maxBytes, false},
      {"one byte past the cap is too large", kLimits.maxBytes + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray payload(c.size, 'x');
    test::LocalHttpServer server([&](const auto&) { return test::LocalHttpServer::response(200, payload); });
    FakeClock clock;
    QNetworkAccessManager network;
    QNetworkReply* reply = network.get(QNetworkRequest(QUrl(server.origin() + QStringLiteral("/r"))));
    std::shared_ptr<ResponseBody> body = ResponseBody::read(reply, clock, kLimits);
    ASSERT_TRUE(test::settle(body->done()));
    EXPECT_TRUE(body->finished());
    EXPECT_FALSE(body->timedOut());
    EXPECT_EQ(body->tooLarge(), c.tooLarge);
    if (!c.tooLarge) {
      EXPECT_EQ(body->bytes(), payload);
    }
  }
}

// A waiter may let go of the reply's manager at once (the device report does):
// it must not run while the reply is still emitting its end.
TEST(ResponseBodyTest, WaitersRunAfterTheReplySignalsReturned) {
  test::LocalHttpServer server([](const auto&) { return test::LocalHttpServer::response(200, "{}"); });
  FakeClock clock;
  auto network = std::make_unique<QNetworkAccessManager>();
  QNetworkReply* reply = network->get(QNetworkRequest(QUrl(server.origin() + QStringLiteral("/r"))));
  std::shared_ptr<ResponseBody> body = ResponseBody::read(reply, clock, kLimits);
  bool signalReturned = false;
  QObject::connect(reply, &QNetworkReply::finished, [&signalReturned] { signalReturned = true; });
  bool waiterSawItReturned = false;
  body->done().onDone([&] {
    waiterSawItReturned = signalReturned;
    network.reset();
  });
  ASSERT_TRUE(test::settle(body->done()));
  EXPECT_TRUE(waiterSawItReturned);
  EXPECT_TRUE(body->finished());
  EXPECT_EQ(body->bytes(), "{}");
}

}  // namespace
}  // namespace zelk
