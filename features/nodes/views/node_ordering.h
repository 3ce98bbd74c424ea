#pragma once

#include <vector>

#include "features/nodes/models/node.h"

namespace zelk {

// The sort state of the nodes table.
enum class NodeLatencySort { none, ascending, descending };
enum class NodeLatencyMetric { ping, connection };
enum class NodeFieldSort { region, protocol, ipType, risk };

// The table's latency order: nodes with a latency above 0 by that latency,
// then the untested and failed ones in input order. `none` keeps the input order.
std::vector<Node> sortNodesByLatency(const std::vector<Node>& nodes, NodeLatencySort sort,
                                     NodeLatencyMetric metric);
// The table's order by a field column: nodes with a value first, compared by
// UTF-16 code units (no locale) or, for risk, by score; nodes without a value
// and equal keys keep their input order in both directions.
std::vector<Node> sortNodesByField(const std::vector<Node>& nodes, NodeFieldSort field,
                                   NodeLatencySort direction, bool chinese);

// The same orders as positions into `nodes`, for views that keep the list.
std::vector<int> nodeOrderByLatency(const std::vector<Node>& nodes, NodeLatencySort sort,
                                    NodeLatencyMetric metric);
std::vector<int> nodeOrderByField(const std::vector<Node>& nodes, NodeFieldSort field,
                                  NodeLatencySort direction, bool chinese);

// What a field column compares, per node: whether it has a value and its
// rank among the values (equal values share a rank). Computed once per list,
// column and language, it serves both directions.
struct NodeFieldKeys {
  std::vector<char> known;
  std::vector<int> rank;
};
NodeFieldKeys nodeFieldKeys(const std::vector<Node>& nodes, NodeFieldSort field, bool chinese);
std::vector<int> nodeOrderByKeys(const NodeFieldKeys& keys, NodeLatencySort direction);

}  // namespace zelk
