#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "core/storage/box.h"

namespace zelk {

// The node and subscription records of the "nodes_cache" box, with the
// user's order of nodes. Records are maps (BoxValue of kind Map).
class NodesCache {
 public:
  explicit NodesCache(std::shared_ptr<Box> box, Clock& clock = Clock::system());

  // The node maps: those named in "node_order" first, in that order, then the
  // rest in stored order. Never fails on odd content.
  std::vector<BoxValue> readNodes() const;
  std::vector<BoxValue> readSubscriptions() const;

  // Stores the nodes and the time of this write in one write, and drops from a
  // stored node order the ids of nodes that are gone.
  SharedResult<> writeNodes(std::vector<BoxValue> nodes);
  // As writeNodes, with the subscriptions in the same write.
  SharedResult<> writeNodeSnapshot(std::vector<BoxValue> nodes, std::vector<BoxValue> subscriptions);
  SharedResult<> writeNodeOrder(std::vector<std::int64_t> ids);

  Box& box() const { return *m_box; }

 private:
  SharedResult<> write(std::vector<BoxValue> nodes, std::optional<std::vector<BoxValue>> subscriptions);

  std::shared_ptr<Box> m_box;
  Clock& m_clock;
};

}  // namespace zelk
