/*
 * Builds a nodes service on a box of its own, with a fake clock and testers that answer from
 * tables. Tests write raw records into the box, start service calls, and use drive(), get() or
 * wait() to turn the event loop until the shared result is done. The loop and the clock advance
 * together: short timers are fired by moving the clock, while real socket traffic gets real time.
 * Helpers for links and node records, and a proxy that refuses requests, complete the setup.
 */
#pragma once

#include <map>
#include <memory>
#include <optional>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/storage/box_store.h"
#include "core/storage/nodes_cache.h"
#include "features/nodes/services/nodes_service.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk::test {

// Testers that answer from tables, with a country lookup that can be held.
class FakeNodeTestTools final : public NodeTestTools {
 public:
  std::map<std::int64_t, int> pings;
  std::map<std::int64_t, int> connections;
  std::optional<NodeIPBrowserResult> ipInfo;
  QString country;
  // While a hold is set, the matching call waits for it before answering; unset, the call answers
  // without waiting.
  std::optional<SharedResult<>> holdCountry;
  std::optional<SharedResult<>> holdConnection;
  int pingRuns = 0;
  int connectionRuns = 0;
  int lookups = 0;
  QString lastUrl;
  CancelHandle lastCancel;

  QCoro::Task<NodeLatencies> ping(QList<Node> nodes, NodeProgress onProgress) override {
    ++pingRuns;
    NodeLatencies out;
    for (const Node& node : nodes) {
      // A node missing from the table counts as 0, the failed result. count() is asked first
      // because operator[] would add the missing id to the table.
      out[node.id] = pings.count(node.id) ? pings[node.id] : 0;
      if (onProgress) onProgress(node.id, out[node.id]);
    }
    co_return out;
  }
  QCoro::Task<NodeLatencies> connection(QList<Node> nodes, QString url, NodeProgress onProgress,
                                        CancelHandle cancel) override {
    // The run, url and cancel handle are noted before the hold, so a test can look at them while
    // the call is waiting. The handle is only kept; this fake does not stop on it.
    ++connectionRuns;
    lastUrl = url;
    lastCancel = cancel;
    if (holdConnection) {
      // A copy keeps the awaited result alive even if the test clears or replaces the member
      // meanwhile.
      SharedResult<> hold = *holdConnection;
      co_await hold;
    }
    // The table is read after the hold, so values a test changes while the call waits are the ones
    // returned.
    NodeLatencies out;
    for (const Node& node : nodes) {
      out[node.id] = connections.count(node.id) ? connections[node.id] : 0;
      if (onProgress) onProgress(node.id, out[node.id]);
    }
    co_return out;
  }
  QCoro::Task<std::optional<NodeIPBrowserResult>> lookupIPInfo(Node) override {
    // Counted even when nothing is found, so tests can tell a lookup without a result from no
    // lookup.
    ++lookups;
    std::optional<NodeIPBrowserResult> result = ipInfo;  // co_return would move a member
    co_return result;
  }
  QCoro::Task<QString> resolveCountry(QString, QString) override {
    if (holdCountry) {
      SharedResult<> hold = *holdCountry;
      co_await hold;
    }
    // Copied to a local for the same reason as in lookupIPInfo(): the member must keep its value
    // for the next call.
    QString result = country;
    co_return result;
  }
};

// A nodes cache box of its own and a service over it.
struct ServiceRig {
  FakeClock clock;
  BoxStore store;
  std::shared_ptr<Box> box;
  std::unique_ptr<NodesCache> cache;
  std::shared_ptr<FakeNodeTestTools> tools = std::make_shared<FakeNodeTestTools>();
  bool connected = false;
  // Declared last so that it ends first, while the cache, tools and clock it was given still
  // exist.
  std::unique_ptr<NodesService> service;

  explicit ServiceRig(int mixedPort = 0, FreeSubscriptionTransport* transport = nullptr) {
    static int serial = 0;
    // The counter gives each rig in the process a new folder, so boxes written by an earlier test
    // are not read again.
    store.setFolder(sandboxRoot() + QStringLiteral("/boxes%1").arg(++serial));
    auto opening = store.open(QStringLiteral("nodes_cache"));
    settle(opening);
    box = opening.get();
    cache = std::make_unique<NodesCache>(box);
    // connected is read through the callback at the time of asking, so a test can flip it later.
    // The callback captures this, so the rig must not be moved.
    service = std::make_unique<NodesService>(
        NodesService::Inputs{cache.get(), [this] { return connected; }, tools, transport, mixedPort, &clock});
  }

  // Runs the event loop until done. The fake clock moves only to fire timers
  // due within `horizon` (retry pauses), never the long network limits, which
  // real loopback traffic must not race.
  template <typename T>
  bool drive(const SharedResult<T>& result, Millis horizon = Millis(1000)) {
    // This limit is in real time. When it runs out, drive() returns false and leaves the verdict
    // to the caller.
    QDeadlineTimer deadline(20000);
    while (!result.isDone() && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
      // Checked before the clock moves, so a result that is already done does not push time
      // further.
      if (result.isDone()) break;
      const auto due = clock.nextDueIn();
      // With the default horizon a retry pause of 400 ms is skipped at once, while a limit of 15 s
      // is left to real time.
      if (due && *due <= horizon) clock.advance(std::max(*due, Millis(1)));
    }
    return result.isDone();
  }
  template <typename T>
  T get(const SharedResult<T>& result) {
    if (!drive(result)) throw std::runtime_error("did not finish");
    return result.get();
  }
  void wait(const SharedResult<>& result) {
    if (!drive(result)) throw std::runtime_error("did not finish");
    result.get();
  }

  // Replaces the whole stored list directly in the box, without going through the service.
  void putNodes(const std::vector<nlohmann::ordered_json>& nodes) {
    BoxList list;
    for (const auto& node : nodes) list.push_back(BoxValue::fromJson(node));
    settle(box->put("nodes", BoxValue(list)));
  }
  void putRecords(const std::vector<nlohmann::ordered_json>& records) {
    BoxList list;
    for (const auto& record : records) list.push_back(BoxValue::fromJson(record));
    settle(box->put("subscriptions", BoxValue(list)));
  }
  std::vector<nlohmann::ordered_json> records() const { return service->listSubscriptions(); }
  std::vector<Node> stored() const { return service->latestNodes(); }
};

inline nlohmann::ordered_json nodeJson(std::int64_t id, const QString& link, int latency = -1) {
  Node node;
  node.id = id;
  node.link = link;
  // A link that cannot be parsed leaves server, port and protocol at their defaults, which allows
  // records with broken links.
  if (auto parsed = NodeLinkParser::tryParse(link.trimmed())) {
    node.server = parsed->server;
    node.port = parsed->port;
    node.protocol = parsed->protocol;
  }
  node.name = QStringLiteral("n%1").arg(id);
  node.latencyMs = latency;
  // Going through toJson() keeps the seed in the same shape as nodes written by the code itself.
  return node.toJson();
}

inline QString socks(int host, int port = 1080, const QString& name = QString()) {
  return QStringLiteral("socks5://10.1.0.%1:%2#%3")
      .arg(host)
      .arg(port)
      .arg(name.isEmpty() ? QStringLiteral("s%1").arg(host) : name);
}

inline QString messageOf(const SharedResult<>& r) {
  try {
    r.get();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  // An empty text stands for success. Only errors derived from std::exception are turned into
  // text; others pass through.
  return {};
}

// A proxy that refuses every request with 502, noting when each arrived.
class RefusingProxy {
 public:
  explicit RefusingProxy(const FakeClock* clock = nullptr) : m_clock(clock) {
    // Port 0 lets the system choose a free port, which port() then reports.
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        // Each connection has its own buffer, shared with its handler and freed with it.
        auto head = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head] {
          *head += socket->readAll();
          // The request head may arrive in pieces, so nothing is answered or noted before its
          // closing blank line.
          if (!head->contains("\r\n\r\n")) return;
          head->clear();
          times.push_back(m_clock != nullptr ? m_clock->now() : WallTime{});
          socket->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          // Bytes still waiting to be written are sent before the socket closes.
          socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  // The proxy can thus listen before a rig exists, whose constructor needs the port and which owns
  // the clock. Without a clock, arrivals are noted as a default WallTime.
  void setClock(const FakeClock* clock) { m_clock = clock; }
  quint16 port() const { return m_server.serverPort(); }
  std::vector<WallTime> times;

 private:
  const FakeClock* m_clock;
  QTcpServer m_server;
};

}  // namespace zelk::test
