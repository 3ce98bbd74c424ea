#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace zelk {

// Whole milliseconds per node id; 0 means the node failed or was not testable.
using NodeLatencies = std::map<std::int64_t, int>;
// Called once per node as soon as its own result is known.
using NodeProgress = std::function<void(std::int64_t nodeId, int latencyMs)>;

}  // namespace zelk
