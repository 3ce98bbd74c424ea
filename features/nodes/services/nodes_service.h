#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <nlohmann/json.hpp>

#include "core/base/cancel_token.h"
#include "core/base/clock.h"
#include "core/base/serial_chain.h"
#include "core/base/shared_result.h"
#include "features/nodes/models/node.h"
#include "features/nodes/services/node_link_parser.h"
#include "features/nodes/services/node_test_tools.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace zelk {

class NodesCache;
class BoxValue;
class FreeSubscriptionTransport;

// Every download attempt of a subscription failed. The text is the HTTP
// client's last error; `coreConnected` says whether the proxied route was
// tried before the direct one.
class SubscriptionDownloadException : public std::runtime_error {
 public:
  SubscriptionDownloadException(bool coreConnected, const QString& error)
      : std::runtime_error(error.toStdString()), m_coreConnected(coreConnected), m_error(error) {}
  bool coreConnected() const { return m_coreConnected; }
  const QString& error() const { return m_error; }

 private:
  bool m_coreConnected;
  QString m_error;
};

// A failure of the HTTP client itself (connection, time-out, status outside
// 2xx, cancellation): the only kind of failure a download tries again.
class SubscriptionHttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The reading of a subscription's answer: JSON with IP metadata, plain links
// or base64 of them. Possibly empty.
QList<ParsedNodeLink> parseSubscriptionPayload(const QString& body);

// The stored record of a node: the map Node::toJson describes, built without
// the JSON tree in between (a refresh writes ten thousand of them at once).
BoxValue nodeRecord(const Node& node);

// The one reader and writer of the stored nodes and subscription records, and
// the entry point of node tests. Every read-modify-write of the nodes cache
// runs in one queue, in arrival order; downloads, lookups and tests run
// outside it, and every queued step reads the store afresh.
class NodesService : public QObject {
  Q_OBJECT
 public:
  using Json = nlohmann::ordered_json;
  using PhaseProgress = std::function<void(NodeTestPhase phase, int done, int total)>;
  using CountProgress = std::function<void(int done, int total)>;

  struct Inputs {
    NodesCache* cache = nullptr;
    // Whether the core is connected now (a download then tries the proxy first).
    std::function<bool()> coreConnected;
    std::shared_ptr<NodeTestTools> tools;
    FreeSubscriptionTransport* freeTransport = nullptr;  // none: no URL is managed
    int mixedPort = 0;                                   // the proxied client's port; 0: none
    Clock* clock = nullptr;                              // the system clock when null
  };

  static constexpr Millis kConnectTimeout{15'000};
  static constexpr Millis kReceiveTimeout{60'000};
  static constexpr Millis kRetryDelay{300};
  // Larger answers are no subscription; counted after content decoding.
  static constexpr qint64 kMaxBodyBytes = 32 * 1024 * 1024;

  explicit NodesService(Inputs inputs, QObject* parent = nullptr);
  ~NodesService() override;
  // Closes both HTTP clients, aborting requests in flight.
  void dispose();

  SharedResult<std::vector<Node>> listNodes();
  SharedResult<Node> addNode(const QString& link, const QString& name);
  SharedResult<std::vector<Node>> importNodes(const QString& text, const QString& name);
  SharedResult<Node> updateNode(std::int64_t id, const QString& link, const QString& name);
  SharedResult<> deleteNodes(std::set<std::int64_t> ids);
  std::vector<Json> listSubscriptions() const;
  SharedResult<int> addSubscription(const QString& name, const QString& url, std::int64_t interval);
  SharedResult<> deleteSubscription(std::int64_t id);
  SharedResult<> refreshSubscription(std::int64_t id);

  SharedResult<std::map<std::int64_t, NodeTestResult>> testNodes(std::vector<std::int64_t> ids,
                                                                 PhaseProgress onProgress = {});
  SharedResult<NodeTestResult> testNode(std::int64_t id);
  SharedResult<NodeLatencies> testPingNodes(std::vector<std::int64_t> ids, CountProgress onProgress = {});
  // A cancel ends the test promptly with what it had measured.
  SharedResult<NodeLatencies> testConnectionNodes(std::vector<std::int64_t> ids,
                                                  CountProgress onProgress = {}, CancelHandle cancel = {});
  SharedResult<NodeLatencies> testGroupConnectionNodes(std::vector<std::int64_t> ids, const QString& url);
  SharedResult<std::optional<NodeIPBrowserResult>> lookupIPInfo(const Node& node);
  SharedResult<QString> resolveCountry(const Node& node);

  // For the state holders: the stored nodes as they are (no clean-up), and a
  // queued change of them. `change` gets the stored nodes when the step runs
  // and returns the list to write, or none to write nothing; the result is the
  // list after the step.
  std::vector<Node> latestNodes() const;
  SharedResult<std::vector<Node>> editStoredNodes(
      std::function<std::optional<std::vector<Node>>(std::vector<Node> latest)> change);
  SharedResult<> writeNodeOrder(std::vector<std::int64_t> ids);

  // The parsed links of a subscription's current payload, never empty.
  SharedResult<QList<ParsedNodeLink>> downloadSubscription(const QString& url);

  // Updates a record's "unusable_node_keys" from the nodes' test state and
  // returns the keys.
  static QStringList rememberUnusableNodes(Json& record, const std::vector<Node>& nodes);

 private:
  enum class Route { proxied, direct };

  QCoro::Task<QList<ParsedNodeLink>> download(QString url);
  QCoro::Task<QString> attempt(QString url, Route route);
  struct Fetched {
    int status = 0;
    QByteArray body;
  };
  QCoro::Task<Fetched> fetch(QString url, Route route, QMap<QString, QString> headers, QByteArray method,
                             QByteArray body, bool forSubscription);

  QCoro::Task<std::vector<Node>> listNodesStep();
  QCoro::Task<Node> addNodeRun(QString link, QString name);
  QCoro::Task<int> addSubscriptionRun(QString name, QString url, std::int64_t interval);
  QCoro::Task<> refreshRun(std::int64_t id);
  QCoro::Task<std::vector<Node>> nodesForIds(std::vector<std::int64_t> ids);
  QCoro::Task<std::map<std::int64_t, NodeTestResult>> testNodesRun(std::vector<std::int64_t> ids,
                                                                   PhaseProgress onProgress);
  QCoro::Task<NodeTestResult> testNodeRun(std::int64_t id);
  QCoro::Task<NodeLatencies> connectionRun(std::vector<std::int64_t> ids, QString url,
                                           CountProgress onProgress, CancelHandle cancel);
  QCoro::Task<NodeLatencies> pingRun(std::vector<std::int64_t> ids, CountProgress onProgress);

  // Inside a queued step only.
  std::vector<Node> normalizedNodes(bool* changed) const;
  std::vector<Json> records() const;
  SharedResult<> writeNodes(std::vector<Node> nodes);
  SharedResult<> writeSnapshot(std::vector<Node> nodes, const std::vector<Json>& records);
  Node makeNode(std::int64_t id, const ParsedNodeLink& link, const QString& name,
                const QString& country) const;

  template <typename Job>
  auto queued(Job job) {
    return m_writes.run(std::move(job));
  }

  NodesCache& m_cache;
  std::function<bool()> m_coreConnected;
  std::shared_ptr<NodeTestTools> m_tools;
  FreeSubscriptionTransport* m_freeTransport;
  Clock& m_clock;
  QNetworkAccessManager* m_direct = nullptr;
  QNetworkAccessManager* m_proxied = nullptr;
  QSet<QNetworkReply*> m_inFlight;
  bool m_disposed = false;
  SerialChain m_writes;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
