#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>

#include "core/base/serial_chain.h"
#include "core/base/shared_result.h"
#include "core/base/state.h"
#include "features/nodes/models/node_group.h"

namespace zelk {

class AppStorage;
class NodesCache;
class SubscriptionsNotifier;

using NodeGroupsValue = AsyncValue<std::vector<NodeGroup>>;

// The saved node groups; bound groups take their members from their
// subscriptions' current nodes at every read. Create, update and delete run
// one after another, each on the list the one before it left.
class NodeGroupsNotifier : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kGroupsKey = "desktop_node_groups_v1";

  NodeGroupsNotifier(AppStorage& settings, NodesCache& nodes, SubscriptionsNotifier& subscriptions,
                     QObject* parent = nullptr);
  ~NodeGroupsNotifier() override;

  State<NodeGroupsValue>& groups() { return m_groups; }
  State<std::optional<std::int64_t>>& currentGroupId() { return m_currentGroupId; }
  std::optional<NodeGroup> currentGroup() const;
  std::vector<NodeGroup> list() const;  // empty while loading or failed

  SharedResult<NodeGroup> create(NodeGroup group);
  SharedResult<NodeGroup> updateGroup(NodeGroup group);
  SharedResult<> deleteGroup(std::int64_t id);
  SharedResult<> refresh();

  // The members of every subscription, by source key.
  SubscriptionSources sources() const;

 private:
  std::vector<NodeGroup> read() const;
  NodeGroup resolved(NodeGroup group, const SubscriptionSources& sources) const;
  SharedResult<> write(const std::vector<NodeGroup>& groups);
  void rebuildOnSignature();
  QString signature() const;

  AppStorage& m_settings;
  NodesCache& m_nodes;
  SubscriptionsNotifier& m_subscriptions;
  State<NodeGroupsValue> m_groups{NodeGroupsValue::loading()};
  State<std::optional<std::int64_t>> m_currentGroupId;
  QString m_signature;
  SerialChain m_edits;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
