#include "features/nodes/screens/node_store.h"

#include "features/nodes/state/nodes_notifier.h"

namespace zelk {

NodeStore NodeStore::of(NodesNotifier& notifier) {
  NodeStore store;
  store.importNodes = [&notifier](const QString& text, const QString& name) {
    return notifier.importNodes(text, name);
  };
  store.addNode = [&notifier](const QString& link, const QString& name) {
    return notifier.addNode(link, name);
  };
  store.updateNode = [&notifier](std::int64_t id, const QString& link, const QString& name) {
    return notifier.updateNode(id, link, name);
  };
  return store;
}

}  // namespace zelk
