/*
 * Works out row orders as positions into the caller's list and leaves the list itself untouched. A
 * latency order reads the figures directly, while a field order goes in two steps: nodeFieldKeys
 * turns the column into a known flag and an integer rank per node, and nodeOrderByKeys sorts by
 * those. The text work is thus done once even when the direction turns later. The functions that
 * return nodes run the matching position function and copy the nodes out in that order.
 */
#include "features/nodes/views/node_ordering.h"

#include <algorithm>
#include <numeric>

#include <QHash>

namespace zelk {
namespace {

// The identity order 0, 1, 2 and so on. The stable partition and sort start from it, which is why
// ties end up in input order.
std::vector<int> inputOrder(const std::vector<Node>& nodes) {
  std::vector<int> order(nodes.size());
  std::iota(order.begin(), order.end(), 0);
  return order;
}

// Copies the nodes in the given order. The positions are not checked, so each must be below
// nodes.size().
std::vector<Node> pick(const std::vector<Node>& nodes, const std::vector<int>& order) {
  std::vector<Node> out;
  out.reserve(order.size());
  for (int index : order) out.push_back(nodes[std::size_t(index)]);
  return out;
}

// nodeFieldKeys takes a country as unknown when countryName gives exactly this word, so the two
// texts must stay equal. A country with any other name counts as known.
const QString& unknownCountryName() {
  static const QString name = QString::fromUtf8("未知");
  return name;
}

}  // namespace

std::vector<int> nodeOrderByLatency(const std::vector<Node>& nodes, NodeLatencySort sort,
                                    NodeLatencyMetric metric) {
  std::vector<int> order = inputOrder(nodes);
  if (sort == NodeLatencySort::none) return order;
  const auto latency = [&](int index) {
    const Node& node = nodes[std::size_t(index)];
    return metric == NodeLatencyMetric::ping ? node.pingLatencyMs : node.latencyMs;
  };
  // Tested ones first; stable so equal latencies keep the owner's order.
  const auto firstUntested =
      std::stable_partition(order.begin(), order.end(), [&](int index) { return latency(index) > 0; });
  // The range stops at firstUntested, so turning the direction never lifts an untested node to the
  // top. Latencies 80, 0, 30, -1 give the positions 2, 0, 1, 3 ascending and 0, 2, 1, 3
  // descending.
  std::stable_sort(order.begin(), firstUntested, [&](int a, int b) {
    return sort == NodeLatencySort::ascending ? latency(a) < latency(b) : latency(a) > latency(b);
  });
  return order;
}

// Each distinct value first gets a label id in order of appearance; the labels are then sorted
// once, and each node takes the rank of its label. Unknown nodes get a rank too, which is harmless
// because nodeOrderByKeys parts them off before it compares.
NodeFieldKeys nodeFieldKeys(const std::vector<Node>& nodes, NodeFieldSort field, bool chinese) {
  NodeFieldKeys keys;
  keys.known.assign(nodes.size(), 0);
  keys.rank.assign(nodes.size(), 0);
  if (field == NodeFieldSort::risk) {
    // A score outside 0..100 is drawn as an unknown risk, and sorts as one.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const std::optional<int> score = nodes[i].riskScore;
      const bool known = score && *score >= 0 && *score <= 100;
      keys.known[i] = known ? 1 : 0;
      keys.rank[i] = known ? *score : 0;
    }
    return keys;
  }
  // A list holds few distinct values (countries, protocols, IP types): each
  // is looked up and compared once, not once per node or per comparison.
  struct Value {
    bool known = false;
    int label = -1;
  };
  // Keyed by the raw country text, so "us" and " US" are two entries here. In English both become
  // the label "US" and share one rank.
  QHash<QString, Value> byCountry;
  QHash<int, Value> byEnum;
  QHash<QString, int> labelIds;
  std::vector<QString> labels;
  const auto labelId = [&](const QString& text) {
    const auto found = labelIds.constFind(text);
    if (found != labelIds.constEnd()) return found.value();
    labels.push_back(text);
    labelIds.insert(text, int(labels.size()) - 1);
    return int(labels.size()) - 1;
  };
  std::vector<int> labelOf(nodes.size(), -1);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    Value value;
    if (field == NodeFieldSort::region) {
      const auto found = byCountry.constFind(node.country);
      if (found != byCountry.constEnd()) {
        value = found.value();
      } else {
        const QString name = countryName(node.country);
        // Whether a country is known is judged by its name in both languages, even where the order
        // goes by the code.
        value.known = name != unknownCountryName();
        value.label = labelId(chinese ? name : node.country.trimmed().toUpper());
        byCountry.insert(node.country, value);
      }
    } else {
      const int which = field == NodeFieldSort::protocol ? int(node.protocol) : int(node.ipType);
      const auto found = byEnum.constFind(which);
      if (found != byEnum.constEnd()) {
        value = found.value();
      } else if (field == NodeFieldSort::protocol) {
        value.known = node.protocol != NodeProtocol::unknown;
        // Lower case, since the comparison below is by code unit and would put capitals before
        // small letters.
        value.label = labelId(label(node.protocol).toLower());
        byEnum.insert(which, value);
      } else {
        value.known = node.ipType != NodeIpType::unknown;
        value.label = labelId(key(node.ipType));
        byEnum.insert(which, value);
      }
    }
    keys.known[i] = value.known ? 1 : 0;
    labelOf[i] = value.label;
  }
  // UTF-16 code units, case-sensitive: no collation of the user's locale.
  std::vector<int> sorted(labels.size());
  std::iota(sorted.begin(), sorted.end(), 0);
  std::sort(sorted.begin(), sorted.end(), [&](int a, int b) {
    return QString::compare(labels[std::size_t(a)], labels[std::size_t(b)], Qt::CaseSensitive) < 0;
  });
  std::vector<int> rankOfLabel(labels.size());
  // Turns the sorted list of ids into a rank per id. The labels "c", "a", "b" sort to the ids 1,
  // 2, 0, which makes the ranks 2, 0, 1.
  for (std::size_t r = 0; r < sorted.size(); ++r) rankOfLabel[std::size_t(sorted[r])] = int(r);
  for (std::size_t i = 0; i < nodes.size(); ++i) keys.rank[i] = rankOfLabel[std::size_t(labelOf[i])];
  return keys;
}

std::vector<int> nodeOrderByKeys(const NodeFieldKeys& keys, NodeLatencySort direction) {
  std::vector<int> order(keys.known.size());
  std::iota(order.begin(), order.end(), 0);
  if (direction == NodeLatencySort::none) return order;
  const bool descending = direction == NodeLatencySort::descending;
  // Known ones first; among them by rank; equal ranks and unknown ones keep
  // their input order in both directions.
  const auto firstUnknown = std::stable_partition(order.begin(), order.end(),
                                                  [&](int i) { return keys.known[std::size_t(i)] != 0; });
  // Both comparisons are strict: a sort needs equal ranks to compare false both ways, and that is
  // also what keeps such nodes in input order.
  std::stable_sort(order.begin(), firstUnknown, [&](int a, int b) {
    const int rankA = keys.rank[std::size_t(a)];
    const int rankB = keys.rank[std::size_t(b)];
    return descending ? rankA > rankB : rankA < rankB;
  });
  return order;
}

std::vector<int> nodeOrderByField(const std::vector<Node>& nodes, NodeFieldSort field,
                                  NodeLatencySort direction, bool chinese) {
  // Returns before the keys are built, as an unsorted table has no use for them.
  if (direction == NodeLatencySort::none || nodes.empty()) return inputOrder(nodes);
  return nodeOrderByKeys(nodeFieldKeys(nodes, field, chinese), direction);
}

std::vector<Node> sortNodesByLatency(const std::vector<Node>& nodes, NodeLatencySort sort,
                                     NodeLatencyMetric metric) {
  return pick(nodes, nodeOrderByLatency(nodes, sort, metric));
}

std::vector<Node> sortNodesByField(const std::vector<Node>& nodes, NodeFieldSort field,
                                   NodeLatencySort direction, bool chinese) {
  return pick(nodes, nodeOrderByField(nodes, field, direction, chinese));
}

}  // namespace zelk
