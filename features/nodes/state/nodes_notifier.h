#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QHash>
#include <QObject>
#include <QString>

#include "core/base/clock.h"
#include "core/base/generation.h"
#include "core/base/serial_chain.h"
#include "core/base/shared_result.h"
#include "core/base/state.h"
#include "features/nodes/models/node.h"
#include "features/nodes/services/nodes_service.h"

namespace zelk {

class AppStorage;

enum class NodeTestMode { both, ping, connection };

struct NodeTestProgress {
  int total = 0;
  int pingCompleted = 0;
  int connectionCompleted = 0;
  bool isRunning = false;
  NodeTestMode mode = NodeTestMode::both;

  double fraction() const;
  bool operator==(const NodeTestProgress&) const = default;
};

struct NodesFilter {
  QString query;
  std::optional<NodeIpType> ipType;
  std::optional<NodeProtocol> protocol;
  bool operator==(const NodesFilter&) const = default;
};

using NodesValue = AsyncValue<std::vector<Node>>;

// The nodes whose displayed status is active, fastest connection first.
std::vector<Node> availableNodesForSwitch(const std::vector<Node>& nodes);
// Active or unknown: not unreachable, expired or disabled.
bool canUseNode(const Node& node);
// The list as the nodes page filters it.
std::vector<Node> filterNodes(const std::vector<Node>& nodes, const NodesFilter& filter);
// Whether a test's progress is worth publishing at `done` of `total`.
bool shouldPublishTestProgress(int done, int total);

// The one application-wide holder of the node list: edits, tests with live
// progress, results only on nodes whose endpoint is still the tested one, and
// the background country and IP-metadata enrichment.
class NodesNotifier : public QObject {
  Q_OBJECT
 public:
  static constexpr int kCountryChunk = 16;
  static constexpr int kCountryPublishStep = 128;
  static constexpr Millis kIpLookupPause{6 * 3600 * 1000};

  NodesNotifier(NodesService& service, AppStorage* storage, Clock& clock = Clock::system(),
                QObject* parent = nullptr);
  ~NodesNotifier() override;

  State<NodesValue>& nodes() { return m_nodes; }
  State<std::optional<std::int64_t>>& currentNodeId() { return m_currentNodeId; }
  State<NodeTestProgress>& testProgress() { return m_progress; }
  State<NodesFilter>& filter() { return m_filter; }
  // Derived values.
  std::vector<Node> list() const;  // empty while loading or failed
  std::optional<Node> currentNode() const;
  std::vector<Node> filteredNodes() const { return filterNodes(list(), m_filter.value()); }
  std::vector<Node> availableSwitchNodes() const { return availableNodesForSwitch(list()); }
  // Completes when the first list has loaded (or failed).
  SharedResult<> built() const { return m_built; }

  SharedResult<> addNode(const QString& link, const QString& name);
  SharedResult<int> importNodes(const QString& text, const QString& name);
  SharedResult<> updateNode(std::int64_t id, const QString& link, const QString& name);
  SharedResult<> deleteNodes(std::set<std::int64_t> ids);
  SharedResult<> deleteNode(std::int64_t id) { return deleteNodes({id}); }
  SharedResult<> reorderNodes(std::vector<std::int64_t> ids);
  SharedResult<> refresh();
  SharedResult<> testNodes(std::vector<std::int64_t> ids);
  SharedResult<> testAll();
  SharedResult<> testNode(std::int64_t id);
  SharedResult<> testConnectionNodes(std::vector<std::int64_t> ids);
  SharedResult<> testPingNodes(std::vector<std::int64_t> ids);
  SharedResult<> recordConnectionTestResults(std::map<std::int64_t, int> results,
                                             std::optional<std::map<std::int64_t, QString>> connectionKeys,
                                             QString url = QString());

  // For tests: the IP lookups queued so far have ended.
  SharedResult<> ipLookupsIdle() const { return m_ipChain.idle(); }
  std::uint64_t enrichmentGeneration() const { return m_generation.current(); }

 private:
  QCoro::Task<> build();
  QCoro::Task<> editAndPublish(SharedResult<> edit, bool enrich);
  QCoro::Task<int> importRun(QString text, QString name);
  QCoro::Task<> deleteRun(std::set<std::int64_t> ids);
  QCoro::Task<> refreshRun();
  QCoro::Task<> testNodesRun(std::vector<std::int64_t> ids);
  QCoro::Task<> testNodeRun(std::int64_t id);
  QCoro::Task<> testSelectedRun(std::vector<std::int64_t> ids, NodeTestMode mode);
  QCoro::Task<> recordRun(std::map<std::int64_t, int> results,
                          std::optional<std::map<std::int64_t, QString>> keys, QString url);
  QCoro::Task<> applyTestResults(std::map<std::int64_t, NodeTestResult> results,
                                 std::map<std::int64_t, QString> keys);
  QCoro::Task<> enrichCountries(std::vector<Node> nodes, std::uint64_t generation);
  QCoro::Task<> ipLookupStep(QString link);
  std::optional<std::vector<std::int64_t>> startTest(const std::vector<std::int64_t>& ids, NodeTestMode mode,
                                                     std::map<std::int64_t, QString>* keys);
  void scheduleCountryEnrichment(std::vector<Node> nodes);
  void scheduleIPInfoLookup(const std::map<std::int64_t, int>& results,
                            const std::optional<std::map<std::int64_t, QString>>& keys);
  void publishList(std::vector<Node> nodes);
  static std::map<std::int64_t, QString> connectionKeys(const std::vector<Node>& nodes);

  NodesService& m_service;
  AppStorage* m_storage;
  Clock& m_clock;
  State<NodesValue> m_nodes{NodesValue::loading()};
  State<std::optional<std::int64_t>> m_currentNodeId;
  State<NodeTestProgress> m_progress;
  State<NodesFilter> m_filter;
  Generation m_generation;
  SerialChain m_ipChain;
  QHash<QString, WallTime> m_ipNotBefore;
  SharedResult<> m_built;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
