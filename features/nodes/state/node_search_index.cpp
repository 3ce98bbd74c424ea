/*
 * Prepares lower-case search texts and an id table once from a shared node list, then answers each
 * filter by scanning the texts and returning one flag per position.
 */
#include "features/nodes/state/node_search_index.h"

namespace zelk {

namespace {

// The stride of m_texts: node 2 owns entries 6, 7 and 8. It must match the number of push_backs
// per node in the constructor.
constexpr int kSearchTexts = 3;

// The exception works one way: a vlessVision filter admits vlessReality nodes, but not the
// reverse.
bool protocolPasses(const NodesFilter& filter, NodeProtocol protocol) {
  if (!filter.protocol || protocol == *filter.protocol) return true;
  // VLESS covers both of its forms.
  return filter.protocol == NodeProtocol::vlessVision && protocol == NodeProtocol::vlessReality;
}

}  // namespace

// A null list becomes an empty one, so m_nodes can be dereferenced without a check.
NodeSearchIndex::NodeSearchIndex(std::shared_ptr<const std::vector<Node>> nodes)
    : m_nodes(nodes ? std::move(nodes) : std::make_shared<const std::vector<Node>>()) {
  m_positions.reserve(qsizetype(m_nodes->size()));
  m_texts.reserve(m_nodes->size() * kSearchTexts);
  for (std::size_t i = 0; i < m_nodes->size(); ++i) {
    const Node& node = (*m_nodes)[i];
    if (!m_positions.contains(node.id)) m_positions.insert(node.id, int(i));  // the first of equal ids wins
    m_texts.push_back(node.name.toLower());
    m_texts.push_back(node.server.toLower());
    m_texts.push_back(label(node.protocol).toLower());
  }
}

// A rule changed here must change in filterNodes too, or the two disagree.
std::vector<char> NodeSearchIndex::passing(const NodesFilter& filter) const {
  std::vector<char> out(m_nodes->size(), 1);
  if (filter.query.isEmpty() && !filter.ipType && !filter.protocol) return out;
  const QString query = filter.query.toLower();
  for (std::size_t i = 0; i < m_nodes->size(); ++i) {
    const Node& node = (*m_nodes)[i];
    bool textOk = query.isEmpty();
    for (int t = 0; t < kSearchTexts && !textOk; ++t) textOk = m_texts[i * kSearchTexts + t].contains(query);
    const bool typeOk = !filter.ipType || node.ipType == *filter.ipType;
    out[i] = textOk && typeOk && protocolPasses(filter, node.protocol) ? 1 : 0;
  }
  return out;
}

}  // namespace zelk
