/*
 * Adds app storage and the three state holders to the service rig. Seeding happens in the
 * constructor and the holders come later through makeHolders(), so a test can change records,
 * settings or tools in between and have the holders start from them.
 */
#pragma once

#include "core/storage/app_storage.h"
#include "features/nodes/state/free_subscription_wiring.h"
#include "features/nodes/state/node_groups_notifier.h"
#include "features/nodes/state/nodes_notifier.h"
#include "features/nodes/state/subscriptions_notifier.h"
#include "tests/core/api/local_http_server.h"
#include "tests/features/nodes/support/nodes_service_fixture.h"

namespace zelk::test {

// The service over its own boxes with the holders on top, made in the order
// the application makes them.
struct HolderRig : ServiceRig {
  std::shared_ptr<Box> settingsBox;
  std::unique_ptr<AppStorage> storage;
  // Members end in reverse order, so groups and subscriptions go before the nodes holder they
  // depend on, and storage outlives all three.
  std::unique_ptr<NodesNotifier> nodes;
  std::unique_ptr<SubscriptionsNotifier> subscriptions;
  std::unique_ptr<NodeGroupsNotifier> groups;

  explicit HolderRig(const std::vector<nlohmann::ordered_json>& seed = {}) {
    auto opening = store.open(QStringLiteral("settings"));
    settle(opening);
    settingsBox = opening.get();
    storage = std::make_unique<AppStorage>(settingsBox);
    if (!seed.empty()) putNodes(seed);
  }
  void makeHolders() {
    nodes = std::make_unique<NodesNotifier>(*service, storage.get(), clock);
    // The first build must be done before the other holders are made on top of it.
    drive(nodes->built());
    subscriptions = std::make_unique<SubscriptionsNotifier>(*service, *nodes, *cache);
    groups = std::make_unique<NodeGroupsNotifier>(*storage, *cache, *subscriptions);
  }
  const Node* node(std::int64_t id) const {
    // The result points into this one static copy, so the next call, even on another rig, makes an
    // earlier pointer stale. Unknown ids give null.
    static std::vector<Node> last;
    last = nodes->list();
    for (const Node& n : last)
      if (n.id == id) return &n;
    return nullptr;
  }
};

inline std::vector<nlohmann::ordered_json> seedNodes(int count, int latency = -1) {
  std::vector<nlohmann::ordered_json> out;
  for (int i = 1; i <= count; ++i) out.push_back(nodeJson(i, socks(i), latency));
  return out;
}

}  // namespace zelk::test
