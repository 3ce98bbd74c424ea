/*
 * Holds the node list, the selected node id and the test progress as observable state over
 * NodesService. List edits go to the service first, then the list is fetched again and published;
 * test results, IP data and countries go in through editStoredNodes steps, which receive the list
 * as it is when they run. Loading a list can schedule country lookups, and a good connection
 * result can schedule an IP lookup. A weak_ptr to m_alive tells a resumed coroutine whether the
 * object still exists, and m_generation stops country runs that a newer one has replaced.
 */
#include "features/nodes/state/nodes_notifier.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <QTimer>

#include "core/base/error_text.h"
#include "core/storage/app_storage.h"
#include "features/nodes/models/node_probe_url.h"
#include "features/nodes/services/node_connection_key.h"
#include "features/nodes/services/node_country_resolver.h"

namespace zelk {

// In the mode "both" each node counts twice, once per phase: 10 nodes with 10 pings and 5
// connections done give 15 / 20 = 0.75. A total of zero gives 0 and avoids the division.
double NodeTestProgress::fraction() const {
  const int denominator = mode == NodeTestMode::both ? total * 2 : total;
  if (denominator == 0) return 0;
  return std::clamp(static_cast<double>(pingCompleted + connectionCompleted) / denominator, 0.0, 1.0);
}

std::vector<Node> availableNodesForSwitch(const std::vector<Node>& nodes) {
  std::vector<Node> out;
  for (const Node& node : nodes)
    if (node.displayStatus() == NodeStatus::active) out.push_back(node);
  // std::sort is not stable, so nodes of equal latency may come out in any order.
  std::sort(out.begin(), out.end(), [](const Node& a, const Node& b) { return a.latencyMs < b.latencyMs; });
  return out;
}

// A node of unknown status may be used, though availableNodesForSwitch leaves it out.
bool canUseNode(const Node& node) {
  const NodeStatus status = node.displayStatus();
  return status == NodeStatus::active || status == NodeStatus::unknown;
}

// The three conditions are joined by "and"; an unset one passes each node. The query may match the
// name, the server or the protocol label.
std::vector<Node> filterNodes(const std::vector<Node>& nodes, const NodesFilter& filter) {
  if (filter.query.isEmpty() && !filter.ipType && !filter.protocol) return nodes;
  const QString query = filter.query.toLower();
  std::vector<Node> out;
  for (const Node& node : nodes) {
    const bool textOk = query.isEmpty() || node.name.toLower().contains(query) ||
                        node.server.toLower().contains(query) ||
                        label(node.protocol).toLower().contains(query);
    const bool typeOk = !filter.ipType || node.ipType == *filter.ipType;
    bool protocolOk = !filter.protocol || node.protocol == *filter.protocol;
    // One way only: a vlessReality filter does not admit vlessVision nodes.
    if (filter.protocol == NodeProtocol::vlessVision && node.protocol == NodeProtocol::vlessReality)
      protocolOk = true;
    if (textOk && typeOk && protocolOk) out.push_back(node);
  }
  return out;
}

// Limits how often progress is published. The step is total / 50 rounded up, held between 1 and
// 64: 40 nodes publish each one, 120 nodes every third, and 5000 would give 100 but are held to
// every 64th. The first test lets the final count through even when it is no multiple of the step.
bool shouldPublishTestProgress(int done, int total) {
  if (done >= total) return true;
  const int step = std::clamp((total + 49) / 50, 1, 64);
  return done % step == 0;
}

NodesNotifier::NodesNotifier(NodesService& service, AppStorage* storage, Clock& clock, QObject* parent)
    : QObject(parent), m_service(service), m_storage(storage), m_clock(clock) {
  // Storage is optional. Without it, or when the read throws, no node is selected at the start.
  if (m_storage != nullptr) {
    try {
      m_currentNodeId.set(m_storage->lastNodeId());
    } catch (...) {
    }
  }
  m_built = SharedResult<>::run(build());
}

NodesNotifier::~NodesNotifier() {
  m_generation.next();  // a running enrichment publishes and writes nothing more
  *m_alive = false;
}

// Returns a copy, empty while the nodes are loading or failed.
std::vector<Node> NodesNotifier::list() const {
  const NodesValue& value = m_nodes.value();
  return value.hasData() ? value.value() : std::vector<Node>{};
}

std::optional<Node> NodesNotifier::currentNode() const {
  const auto id = m_currentNodeId.value();
  if (!id || !m_nodes.value().hasData()) return std::nullopt;
  for (const Node& node : m_nodes.value().value())
    if (node.id == *id) return node;
  return std::nullopt;
}

void NodesNotifier::publishList(std::vector<Node> nodes) { m_nodes.set(NodesValue::data(std::move(nodes))); }

// A snapshot of what each node connects to, taken before a test or lookup starts. Later steps
// compare it with the key of the node as it is then, and skip a node that was edited in the
// meantime under the same id.
std::map<std::int64_t, QString> NodesNotifier::connectionKeys(const std::vector<Node>& nodes) {
  std::map<std::int64_t, QString> keys;
  for (const Node& node : nodes) keys[node.id] = nodeConnectionKey(node);
  return keys;
}

QCoro::Task<> NodesNotifier::build() {
  // Declared outside the try block because the catch branch needs it too.
  std::weak_ptr<bool> alive = m_alive;
  try {
    SharedResult<std::vector<Node>> fetching = m_service.listNodes();
    std::vector<Node> nodes = co_await fetching;
    if (alive.expired()) co_return;
    // Must come before publishList, which moves the nodes away. The lookup itself starts from a
    // timer, after this list has been published.
    scheduleCountryEnrichment(nodes);
    publishList(std::move(nodes));
  } catch (...) {
    if (alive.expired()) co_return;
    m_nodes.set(NodesValue::error(errorText(std::current_exception())));
  }
}

// ---- editing ------------------------------------------------------------

QCoro::Task<> NodesNotifier::editAndPublish(SharedResult<> edit, bool enrich) {
  // The edit has already been started by the caller. If it fails, the co_await throws, and the
  // list is neither fetched again nor published.
  std::weak_ptr<bool> alive = m_alive;
  co_await edit;
  if (alive.expired()) co_return;
  SharedResult<std::vector<Node>> fetching = m_service.listNodes();
  std::vector<Node> nodes = co_await fetching;
  if (alive.expired()) co_return;
  if (enrich) scheduleCountryEnrichment(nodes);
  publishList(std::move(nodes));
}

namespace {
// Drops the value of a result but passes its failure on, so that editAndPublish can wait for
// service calls of different types and still sees their errors.
template <typename T>
SharedResult<> discardValue(SharedResult<T> result) {
  SharedResult<> out;
  // The callback holds its own copies of both results, as this function may have returned before
  // the call is done.
  result.onDone([result, out]() mutable {
    if (result.isFailed()) {
      out.fail(result.error());
    } else {
      out.complete();
    }
  });
  return out;
}
}  // namespace

// Starts no country run of its own. As m_generation is not advanced, a run already under way
// continues.
SharedResult<> NodesNotifier::addNode(const QString& link, const QString& name) {
  return SharedResult<>::run(editAndPublish(discardValue(m_service.addNode(link, name)), false));
}

SharedResult<int> NodesNotifier::importNodes(const QString& text, const QString& name) {
  return SharedResult<int>::run(importRun(text, name));
}

// The texts are taken by value: the coroutine may resume after the caller's strings are gone.
QCoro::Task<int> NodesNotifier::importRun(QString text, QString name) {
  SharedResult<std::vector<Node>> importing = m_service.importNodes(text, name);
  const std::vector<Node> made = co_await importing;
  // The import has been awaited above, so a completed result stands in for the edit; this call
  // only fetches, schedules the country lookups and publishes.
  QCoro::Task<> publishing = editAndPublish(SharedResult<>::completed(), true);
  co_await publishing;
  co_return static_cast<int>(made.size());
}

SharedResult<> NodesNotifier::updateNode(std::int64_t id, const QString& link, const QString& name) {
  return SharedResult<>::run(editAndPublish(discardValue(m_service.updateNode(id, link, name)), true));
}

SharedResult<> NodesNotifier::deleteNodes(std::set<std::int64_t> ids) {
  // Nothing to delete: no service call and no new publication.
  if (ids.empty()) return SharedResult<>::completed();
  return SharedResult<>::run(deleteRun(std::move(ids)));
}

QCoro::Task<> NodesNotifier::deleteRun(std::set<std::int64_t> ids) {
  std::weak_ptr<bool> alive = m_alive;
  SharedResult<> deleting = m_service.deleteNodes(ids);
  // A failed deletion throws here, so the selection and the published list stay as they were.
  co_await deleting;
  if (alive.expired()) co_return;
  const auto current = m_currentNodeId.value();
  // The selection is cleared before the shorter list is published, so observers of that list do
  // not find a deleted node selected.
  if (current && ids.count(*current) != 0) {
    m_currentNodeId.set(std::nullopt);
    if (m_storage != nullptr) {
      SharedResult<> clearing = m_storage->setLastNodeId(std::nullopt);
      co_await clearing;
      if (alive.expired()) co_return;
    }
  }
  QCoro::Task<> publishing = editAndPublish(SharedResult<>::completed(), false);
  co_await publishing;
}

// Reorders only the named nodes, among the places they hold now; the others do not move. With
// nodes 1, 2, 3, 4 and ids 4, 2, the places of 2 and 4 are filled with 4 and then 2, which gives
// 1, 4, 3, 2.
SharedResult<> NodesNotifier::reorderNodes(std::vector<std::int64_t> ids) {
  const std::vector<Node> current = list();
  std::map<std::int64_t, const Node*> byId;
  // The pointers refer to elements of `current`, which must stay unchanged until `next` is built.
  for (const Node& node : current) byId.emplace(node.id, &node);
  std::vector<std::int64_t> moved;
  std::unordered_set<std::int64_t> seen;
  // Unknown and repeated ids are dropped. With unique ids in the list, `moved` then has exactly
  // one entry for each place to fill, which keeps moved[at++] within range.
  for (std::int64_t id : ids)
    if (byId.count(id) != 0 && seen.insert(id).second) moved.push_back(id);
  std::vector<Node> next;
  next.reserve(current.size());
  std::size_t at = 0;
  for (const Node& node : current) {
    if (seen.count(node.id) != 0) {
      next.push_back(*byId[moved[at++]]);
    } else {
      next.push_back(node);
    }
  }
  // Collected before publishList moves `next` away.
  std::vector<std::int64_t> order;
  for (const Node& node : next) order.push_back(node.id);
  // Published before the order is stored, so the move shows at once. A failed write is reported
  // only through the returned result.
  publishList(std::move(next));
  return m_service.writeNodeOrder(std::move(order));
}

SharedResult<> NodesNotifier::refresh() { return SharedResult<>::run(refreshRun()); }

QCoro::Task<> NodesNotifier::refreshRun() {
  std::weak_ptr<bool> alive = m_alive;
  // A list already on show stays visible during the refresh; loading appears only when there is
  // none.
  if (!m_nodes.value().hasData()) m_nodes.set(NodesValue::loading());
  // Stops a running country lookup from publishing over the refreshed list. A new run starts below
  // if the fetch succeeds.
  m_generation.next();
  std::exception_ptr failure;
  try {
    SharedResult<std::vector<Node>> fetching = m_service.listNodes();
    co_await fetching;
  } catch (...) {
    // Kept for later so that the check for a destroyed object comes before m_nodes is touched.
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  if (failure) {
    // The error replaces the state only when there is no list to keep. The caller receives the
    // failure in both cases.
    if (!m_nodes.value().hasData()) m_nodes.set(NodesValue::error(errorText(failure)));
    std::rethrow_exception(failure);
  }
  // Read after the wait; the value that the fetch returned is not used.
  std::vector<Node> latest = m_service.latestNodes();
  scheduleCountryEnrichment(latest);
  publishList(std::move(latest));
}

// ---- tests --------------------------------------------------------------

std::optional<std::vector<std::int64_t>> NodesNotifier::startTest(const std::vector<std::int64_t>& ids,
                                                                  NodeTestMode mode,
                                                                  std::map<std::int64_t, QString>* keys) {
  // Targets follow the order of the service's list, not that of the ids passed in. Unknown ids are
  // ignored and repeated ones are tested once.
  const std::unordered_set<std::int64_t> wanted(ids.begin(), ids.end());
  std::vector<std::int64_t> targets;
  std::vector<Node> targetNodes;
  std::unordered_set<std::int64_t> seen;
  for (const Node& node : m_service.latestNodes()) {
    if (wanted.count(node.id) == 0 || !seen.insert(node.id).second) continue;
    targets.push_back(node.id);
    targetNodes.push_back(node);
  }
  // Only one batch runs at a time. There is no suspension between this check and the progress
  // update below, so two starts cannot both get through. Callers treat the empty return as nothing
  // to do and finish without an error.
  if (targets.empty() || m_progress.value().isRunning) return std::nullopt;
  *keys = connectionKeys(targetNodes);
  m_progress.set(NodeTestProgress{static_cast<int>(targets.size()), 0, 0, true, mode});
  return targets;
}

SharedResult<> NodesNotifier::testNodes(std::vector<std::int64_t> ids) {
  return SharedResult<>::run(testNodesRun(std::move(ids)));
}

// Takes the ids from the published list, so nothing is tested while that is loading or failed.
SharedResult<> NodesNotifier::testAll() {
  std::vector<std::int64_t> ids;
  for (const Node& node : list()) ids.push_back(node.id);
  return testNodes(std::move(ids));
}

QCoro::Task<> NodesNotifier::testNodesRun(std::vector<std::int64_t> ids) {
  std::weak_ptr<bool> alive = m_alive;
  std::map<std::int64_t, QString> keys;
  const auto targets = startTest(ids, NodeTestMode::both, &keys);
  if (!targets) co_return;
  std::exception_ptr failure;
  try {
    auto onProgress = [this, alive](NodeTestPhase phase, int done, int total) {
      if (alive.expired() || !shouldPublishTestProgress(done, total)) return;
      // Starts from the published progress and sets one counter, so the count of the other phase
      // is kept.
      NodeTestProgress next = m_progress.value();
      (phase == NodeTestPhase::ping ? next.pingCompleted : next.connectionCompleted) = done;
      m_progress.set(next);
    };
    SharedResult<std::map<std::int64_t, NodeTestResult>> testing = m_service.testNodes(*targets, onProgress);
    std::map<std::int64_t, NodeTestResult> results = co_await testing;
    if (alive.expired()) co_return;
    QCoro::Task<> applying = applyTestResults(std::move(results), keys);
    co_await applying;
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  // Also reached after a failure: were isRunning left true, startTest would refuse each later
  // batch. The failure is passed on only after this.
  NodeTestProgress done = m_progress.value();
  done.isRunning = false;
  m_progress.set(done);
  if (failure) std::rethrow_exception(failure);
}

SharedResult<> NodesNotifier::testNode(std::int64_t id) { return SharedResult<>::run(testNodeRun(id)); }

// Tests one node without startTest, so it reports no progress and can run beside a batch.
QCoro::Task<> NodesNotifier::testNodeRun(std::int64_t id) {
  std::weak_ptr<bool> alive = m_alive;
  std::vector<Node> nodes = m_service.latestNodes();
  std::erase_if(nodes, [id](const Node& n) { return n.id != id; });
  // Taken before the test starts, so that an edit made during the test shows as a different key.
  const auto keys = connectionKeys(nodes);
  SharedResult<NodeTestResult> testing = m_service.testNode(id);
  const NodeTestResult result = co_await testing;
  if (alive.expired()) co_return;
  QCoro::Task<> applying = applyTestResults({{id, result}}, keys);
  co_await applying;
}

QCoro::Task<> NodesNotifier::applyTestResults(std::map<std::int64_t, NodeTestResult> results,
                                              std::map<std::int64_t, QString> keys) {
  std::weak_ptr<bool> alive = m_alive;
  // Runs as a step on the service's latest list, so changes made during the test are kept and only
  // the test fields are overwritten.
  auto change = [this, alive, results, keys](std::vector<Node> latest) -> std::optional<std::vector<Node>> {
    // The step runs later in the service's queue: a holder gone by then
    // (its clock with it) writes nothing.
    if (alive.expired()) return std::nullopt;
    const WallTime now = m_clock.now();
    for (Node& node : latest) {
      auto result = results.find(node.id);
      auto key = keys.find(node.id);
      // Skips nodes that were not tested, and those whose connection data changed since the keys
      // were taken: the result would describe the old endpoint.
      if (result == results.end() || key == keys.end() || key->second != nodeConnectionKey(node)) continue;
      node.pingLatencyMs = result->second.pingMs;
      node.latencyMs = result->second.connectionMs;
      node.connectionTestedAt = now;
      node.connectionTestUrl = defaultNodeProbeUrl();
      node.status = result->second.ok() ? NodeStatus::active : NodeStatus::unreachable;
    }
    // Published inside the step, before the awaited edit reports completion.
    publishList(latest);
    return latest;
  };
  SharedResult<std::vector<Node>> editing = m_service.editStoredNodes(change);
  co_await editing;
  if (alive.expired()) co_return;
  std::map<std::int64_t, int> latencies;
  // Only the connection latency is passed on; the IP lookup skips values below 1.
  for (const auto& [id, result] : results) latencies[id] = result.connectionMs;
  scheduleIPInfoLookup(latencies, keys);
}

SharedResult<> NodesNotifier::testConnectionNodes(std::vector<std::int64_t> ids) {
  return SharedResult<>::run(testSelectedRun(std::move(ids), NodeTestMode::connection));
}

SharedResult<> NodesNotifier::testPingNodes(std::vector<std::int64_t> ids) {
  return SharedResult<>::run(testSelectedRun(std::move(ids), NodeTestMode::ping));
}

// Runs one phase only. Connection results go through recordRun, which also sets status, test time
// and url; ping results change nothing but pingLatencyMs.
QCoro::Task<> NodesNotifier::testSelectedRun(std::vector<std::int64_t> ids, NodeTestMode mode) {
  std::weak_ptr<bool> alive = m_alive;
  std::map<std::int64_t, QString> keys;
  const auto targets = startTest(ids, mode, &keys);
  if (!targets) co_return;
  std::exception_ptr failure;
  try {
    auto onProgress = [this, alive, mode](int done, int total) {
      if (alive.expired() || !shouldPublishTestProgress(done, total)) return;
      NodeTestProgress next = m_progress.value();
      (mode == NodeTestMode::ping ? next.pingCompleted : next.connectionCompleted) = done;
      m_progress.set(next);
    };
    if (mode == NodeTestMode::connection) {
      SharedResult<NodeLatencies> testing = m_service.testConnectionNodes(*targets, onProgress);
      NodeLatencies results = co_await testing;
      if (alive.expired()) co_return;
      QCoro::Task<> recording = recordRun(std::move(results), keys, defaultNodeProbeUrl());
      co_await recording;
    } else {
      SharedResult<NodeLatencies> testing = m_service.testPingNodes(*targets, onProgress);
      const NodeLatencies results = co_await testing;
      if (alive.expired()) co_return;
      SharedResult<std::vector<Node>> editing =
          m_service.editStoredNodes([this, alive, results, keys](std::vector<Node> latest) {
            for (Node& node : latest) {
              auto result = results.find(node.id);
              auto key = keys.find(node.id);
              if (result == results.end() || key == keys.end() || key->second != nodeConnectionKey(node))
                continue;
              node.pingLatencyMs = result->second;
            }
            // This step needs nothing from the object except to publish, so the pings are still
            // stored when it is gone. recordRun's step reads m_clock and must give up in that
            // case.
            if (!alive.expired()) publishList(latest);
            return std::optional<std::vector<Node>>(latest);
          });
      co_await editing;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  NodeTestProgress done = m_progress.value();
  done.isRunning = false;
  m_progress.set(done);
  if (failure) std::rethrow_exception(failure);
}

SharedResult<> NodesNotifier::recordConnectionTestResults(std::map<std::int64_t, int> results,
                                                          std::optional<std::map<std::int64_t, QString>> keys,
                                                          QString url) {
  return SharedResult<>::run(recordRun(std::move(results), std::move(keys), std::move(url)));
}

// Without keys a result is matched by node id alone; with keys the node's connection must also be
// unchanged. An empty url stands for the default probe url, and empty results end the run before
// any edit.
QCoro::Task<> NodesNotifier::recordRun(std::map<std::int64_t, int> results,
                                       std::optional<std::map<std::int64_t, QString>> keys, QString url) {
  std::weak_ptr<bool> alive = m_alive;
  if (results.empty()) co_return;
  if (url.isEmpty()) url = defaultNodeProbeUrl();
  auto change = [this, alive, results, keys,
                 url](std::vector<Node> latest) -> std::optional<std::vector<Node>> {
    if (alive.expired()) return std::nullopt;
    const WallTime now = m_clock.now();
    for (Node& node : latest) {
      auto result = results.find(node.id);
      if (result == results.end()) continue;
      if (keys) {
        auto key = keys->find(node.id);
        if (key == keys->end() || key->second != nodeConnectionKey(node)) continue;
      }
      node.latencyMs = result->second;
      node.connectionTestedAt = now;
      node.connectionTestUrl = url;
      // A latency below 1 means the test failed: 0 gives unreachable, 1 gives active. The value is
      // stored either way.
      node.status = result->second < 1 ? NodeStatus::unreachable : NodeStatus::active;
    }
    publishList(latest);
    return latest;
  };
  SharedResult<std::vector<Node>> editing = m_service.editStoredNodes(change);
  co_await editing;
  if (alive.expired()) co_return;
  scheduleIPInfoLookup(results, keys);
}

// ---- enrichment ---------------------------------------------------------

void NodesNotifier::scheduleIPInfoLookup(const std::map<std::int64_t, int>& results,
                                         const std::optional<std::map<std::int64_t, QString>>& keys) {
  // Works on the published list, which the step that recorded the results has just updated.
  const WallTime now = m_clock.now();
  for (const Node& node : list()) {
    auto result = results.find(node.id);
    // A node that did not answer the connection test gets no IP lookup.
    if (result == results.end() || result->second < 1) continue;
    if (keys) {
      auto key = keys->find(node.id);
      if (key == keys->end() || key->second != nodeConnectionKey(node)) continue;
    }
    // Looked up again as long as either the IP type or the risk score is missing.
    if (node.ipType != NodeIpType::unknown && node.riskScore) continue;
    if (node.link.isEmpty()) continue;
    // Limits lookups per link, not per node. Two nodes with the same link lead to one lookup in a
    // pass, and ipLookupStep gives its result to both.
    if (auto notBefore = m_ipNotBefore.constFind(node.link);
        notBefore != m_ipNotBefore.constEnd() && now < *notBefore)
      continue;
    // The pause counts from queueing, not from the answer, so a failed lookup also has to wait
    // before it is tried again.
    m_ipNotBefore.insert(node.link,
                         now + std::chrono::duration_cast<std::chrono::microseconds>(kIpLookupPause));
    const QString link = node.link;
    // Captures the link and not the node, because the node may change or disappear before its turn
    // in the queue.
    m_ipChain.run([this, alive = std::weak_ptr<bool>(m_alive), link]() -> QCoro::Task<> {
      if (alive.expired()) co_return;
      try {
        QCoro::Task<> step = ipLookupStep(link);
        co_await step;
      } catch (...) {
        // A failed lookup leaves the node as it was; the next one runs.
      }
    });
  }
}

QCoro::Task<> NodesNotifier::ipLookupStep(QString link) {
  std::weak_ptr<bool> alive = m_alive;
  std::optional<Node> target;
  // Checked again when the turn comes: if no node with this link still lacks data, the step ends
  // without a request.
  for (const Node& node : m_service.latestNodes()) {
    if (node.link == link && (node.ipType == NodeIpType::unknown || !node.riskScore)) {
      target = node;
      break;
    }
  }
  if (!target) co_return;
  SharedResult<std::optional<NodeIPBrowserResult>> looking = m_service.lookupIPInfo(*target);
  const std::optional<NodeIPBrowserResult> result = co_await looking;
  if (alive.expired() || !result) co_return;
  auto change = [this, alive, link, result](std::vector<Node> latest) -> std::optional<std::vector<Node>> {
    bool found = false;
    for (Node& node : latest) {
      if (node.link != link) continue;
      found = true;
      node.ipType = nodeIpTypeFromKey(QStringView(result->type));
      node.riskScore = static_cast<int>(result->score);
      node.ipInfoSource = result->source;
    }
    // The link vanished during the lookup; an empty return leaves the stored list alone.
    if (!found) return std::nullopt;
    // Works on the whole list, not only on the nodes just changed, and takes a QList, hence the
    // conversion both ways.
    const QList<Node> filled = fillMissingNodeIPMetadata(QList<Node>(latest.begin(), latest.end()));
    std::vector<Node> out(filled.begin(), filled.end());
    // A finished lookup is stored even if the object is gone; only publishing is left out.
    if (!alive.expired()) publishList(out);
    return out;
  };
  SharedResult<std::vector<Node>> editing = m_service.editStoredNodes(change);
  co_await editing;
}

void NodesNotifier::scheduleCountryEnrichment(std::vector<Node> nodes) {
  // Advanced here and not in the timer, so an older run counts as replaced from this moment, even
  // one whose timer has not fired.
  const std::uint64_t generation = m_generation.next();
  // With `this` as context the timer does not fire after destruction. The zero delay lets the
  // caller publish its list first.
  QTimer::singleShot(0, this, [this, nodes = std::move(nodes), generation]() mutable {
    SharedResult<>::run(enrichCountries(std::move(nodes), generation));
  });
}

namespace {
// Gives each node with a resolved country, still without one and with the
// same endpoint, that country. Whether anything changed.
bool applyCountries(std::vector<Node>& nodes, const std::map<std::int64_t, QString>& resolved,
                    const std::map<std::int64_t, QString>& keys) {
  bool changed = false;
  for (Node& node : nodes) {
    auto country = resolved.find(node.id);
    // A country of blanks only counts as missing, here as in the choice of targets. One that was
    // set in the meantime is not overwritten.
    if (country == resolved.end() || !node.country.trimmed().isEmpty()) continue;
    auto key = keys.find(node.id);
    if (key == keys.end() || key->second != nodeConnectionKey(node)) continue;
    node.country = country->second;
    changed = true;
  }
  return changed;
}
}  // namespace

// Looks up countries chunk by chunk, publishes them in batches and stores them once at the end.
// `pending` holds countries not yet published, `resolved` all that were handed to a publication.
QCoro::Task<> NodesNotifier::enrichCountries(std::vector<Node> nodes, std::uint64_t generation) {
  std::weak_ptr<bool> alive = m_alive;
  if (!m_generation.isCurrent(generation)) co_return;
  std::vector<Node> targets;
  for (const Node& node : nodes)
    if (node.country.trimmed().isEmpty()) targets.push_back(node);
  if (targets.empty()) co_return;
  const auto keys = connectionKeys(targets);
  std::map<std::int64_t, QString> pending;
  std::map<std::int64_t, QString> resolved;
  bool published = false;
  for (std::size_t start = 0; start < targets.size(); start += kCountryChunk) {
    const std::size_t end = std::min(targets.size(), start + kCountryChunk);
    std::vector<std::pair<std::int64_t, SharedResult<QString>>> lookups;
    // All lookups of a chunk are started before the first is awaited; the next chunk begins only
    // when the whole chunk is done.
    for (std::size_t i = start; i < end; ++i)
      lookups.emplace_back(targets[i].id, m_service.resolveCountry(targets[i]));
    for (auto& [id, lookup] : lookups) {
      QString country;
      try {
        country = co_await lookup;
      } catch (...) {
        // A failed lookup is treated like an empty answer, so one failure does not end the run.
        country.clear();
      }
      if (alive.expired()) co_return;
      if (!country.isEmpty()) pending[id] = country;
    }
    // A newer run has taken over; countries still in `pending` are dropped.
    if (!m_generation.isCurrent(generation)) co_return;
    const bool last = end == targets.size();
    // Tested only at the end of a chunk, so a batch may exceed kCountryPublishStep. The last chunk
    // publishes whatever is left.
    if (static_cast<int>(pending.size()) >= kCountryPublishStep || (last && !pending.empty())) {
      // This run stores nothing before its end, so the service's list still lacks the countries
      // published earlier. Applying all of `resolved` each time keeps them from disappearing
      // again.
      resolved.insert(pending.begin(), pending.end());
      std::vector<Node> latest = m_service.latestNodes();
      if (applyCountries(latest, resolved, keys)) {
        publishList(std::move(latest));
        published = true;
      }
      pending.clear();
    }
  }
  // A run that was replaced, or that changed no node, writes nothing.
  if (!m_generation.isCurrent(generation) || !published) co_return;
  SharedResult<std::vector<Node>> editing = m_service.editStoredNodes(
      [this, alive, resolved, keys](std::vector<Node> latest) -> std::optional<std::vector<Node>> {
        // Applied anew because the list may have changed since the last publication; edited nodes
        // and those that now have a country are left alone.
        applyCountries(latest, resolved, keys);
        if (!alive.expired()) publishList(latest);
        return latest;
      });
  co_await editing;
}

}  // namespace zelk
