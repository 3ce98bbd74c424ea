#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QHash>
#include <QString>

#include "features/nodes/models/node.h"
#include "features/nodes/state/nodes_notifier.h"

namespace zelk {

// One node list with what filtering and look-ups by id need, derived once
// per list: the lower-case search texts and the position of each id. The
// nodes page filters thousands of nodes on every keystroke; over this index
// that is a scan of prepared texts, not a copy and a case conversion of every
// node. A changed list needs a new index.
class NodeSearchIndex {
 public:
  explicit NodeSearchIndex(std::shared_ptr<const std::vector<Node>> nodes);

  const std::shared_ptr<const std::vector<Node>>& nodes() const { return m_nodes; }
  int size() const { return int(m_nodes->size()); }
  const Node& at(int position) const { return (*m_nodes)[std::size_t(position)]; }
  // The position of the first node with this id, or -1.
  int positionOf(std::int64_t id) const { return m_positions.value(id, -1); }
  // Per position, whether the node passes: exactly the nodes filterNodes keeps.
  std::vector<char> passing(const NodesFilter& filter) const;

 private:
  std::shared_ptr<const std::vector<Node>> m_nodes;
  QHash<std::int64_t, int> m_positions;
  // Per node: name, server and protocol label in lower case.
  std::vector<QString> m_texts;
};

}  // namespace zelk
