#include "features/nodes/views/node_ordering.h"

#include <algorithm>
#include <numeric>

namespace zelk {
namespace {

std::vector<int> inputOrder(const std::vector<Node>& nodes) {
  std::vector<int> order(nodes.size());
  std::iota(order.begin(), order.end(), 0);
  return order;
}

std::vector<Node> pick(const std::vector<Node>& nodes, const std::vector<int>& order) {
  std::vector<Node> out;
  out.reserve(order.size());
  for (int index : order) out.push_back(nodes[std::size_t(index)]);
  return out;
}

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
  std::stable_sort(order.begin(), firstUntested, [&](int a, int b) {
    return sort == NodeLatencySort::ascending ? latency(a) < latency(b) : latency(a) > latency(b);
  });
  return order;
}

std::vector<int> nodeOrderByField(const std::vector<Node>& nodes, NodeFieldSort field,
                                  NodeLatencySort direction, bool chinese) {
  std::vector<int> order = inputOrder(nodes);
  if (direction == NodeLatencySort::none || nodes.empty()) return order;
  // Keys are computed once per node, not once per comparison.
  std::vector<bool> known(nodes.size());
  std::vector<QString> labels(field == NodeFieldSort::risk ? 0 : nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    switch (field) {
      case NodeFieldSort::region: {
        const QString name = countryName(node.country);
        known[i] = name != unknownCountryName();
        labels[i] = chinese ? name : node.country.trimmed().toUpper();
        break;
      }
      case NodeFieldSort::protocol:
        known[i] = node.protocol != NodeProtocol::unknown;
        labels[i] = label(node.protocol).toLower();
        break;
      case NodeFieldSort::ipType:
        known[i] = node.ipType != NodeIpType::unknown;
        labels[i] = key(node.ipType);
        break;
      case NodeFieldSort::risk:
        known[i] = node.riskScore.has_value();
        break;
    }
  }
  const bool descending = direction == NodeLatencySort::descending;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    const bool knownA = known[std::size_t(a)];
    const bool knownB = known[std::size_t(b)];
    if (knownA != knownB) return knownA;
    if (!knownA) return false;
    int result = 0;
    if (field == NodeFieldSort::risk) {
      const int scoreA = *nodes[std::size_t(a)].riskScore;
      const int scoreB = *nodes[std::size_t(b)].riskScore;
      result = scoreA < scoreB ? -1 : (scoreA > scoreB ? 1 : 0);
    } else {
      // UTF-16 code units, case-sensitive: no collation of the user's locale.
      result = QString::compare(labels[std::size_t(a)], labels[std::size_t(b)], Qt::CaseSensitive);
    }
    if (result == 0) return false;
    return descending ? result > 0 : result < 0;
  });
  return order;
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
