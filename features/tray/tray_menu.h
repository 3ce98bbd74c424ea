#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>

#include "core/mihomo/mihomo_state.h"
#include "features/nodes/models/node.h"
#include "features/nodes/models/node_group.h"

namespace zelk {

// One entry of the tray's context menu, as the notification area takes it.
// Separators carry no key or label and are never enabled.
struct TrayMenuItem {
  enum class Kind { normal, separator, submenu, checkbox };

  Kind kind = Kind::normal;
  std::optional<QString> key;
  QString label;
  bool checked = false;
  bool enabled = false;
  std::vector<TrayMenuItem> children;

  static TrayMenuItem separator() {
    return TrayMenuItem{Kind::separator, std::nullopt, {}, false, false, {}};
  }
  bool operator==(const TrayMenuItem&) const = default;
};

// One selectable checkbox entry.
struct TrayMenuChoice {
  QString key;
  QString label;
  bool checked = false;
  bool operator==(const TrayMenuChoice&) const = default;
};

// One subscription's submenu of node choices.
struct TrayMenuChoiceGroup {
  QString key;
  QString label;
  std::vector<TrayMenuChoice> choices;
  bool operator==(const TrayMenuChoiceGroup&) const = default;
};

// The plain values the menu is built from.
struct TrayMenuInputs {
  QString connectedText;
  QString exitName;
  bool floatingWindowEnabled = false;
  std::vector<TrayMenuChoice> manualNodes;
  std::vector<TrayMenuChoice> nodeGroups;
  std::vector<TrayMenuChoice> policies;
  MihomoStatus status = MihomoStatus::disconnected;
  std::vector<TrayMenuChoiceGroup> subscriptions;
  bool systemProxyEnabled = false;
  QString tunnelModeText;
};

// Builds the fifteen top-level entries; reads nothing but the active language.
class TrayMenuBuilder {
 public:
  static std::vector<TrayMenuItem> build(const TrayMenuInputs& inputs);

  static QString _statusText(MihomoStatus status);
  static std::vector<TrayMenuItem> _nodeMenuItems(const std::vector<TrayMenuChoice>& manual,
                                                  const std::vector<TrayMenuChoice>& groups,
                                                  const std::vector<TrayMenuChoiceGroup>& subscriptions);
  static std::vector<TrayMenuItem> _choiceSection(const std::vector<TrayMenuChoice>& choices,
                                                  const QString& title);
  static std::vector<TrayMenuItem> _choiceItems(const std::vector<TrayMenuChoice>& choices);
};

// A routing policy as far as the tray lists it.
struct TrayPolicy {
  std::optional<std::int64_t> id;
  QString name;
  QString emoji;
};

// The lists and current choices the tray's choice entries come from.
struct TrayChoiceSources {
  std::vector<Node> nodes;
  std::vector<NodeSubscription> subscriptions;
  std::vector<NodeGroup> nodeGroups;
  std::vector<TrayPolicy> policies;
  std::optional<std::int64_t> currentNodeId;
  std::optional<std::int64_t> currentNodeGroupId;
  // The id of the active policy (the stored choice, else the first policy).
  std::optional<std::int64_t> activePolicyId;
};

struct TrayMenuChoices {
  std::vector<TrayMenuChoice> manualNodes;
  std::vector<TrayMenuChoiceGroup> subscriptions;
  std::vector<TrayMenuChoice> nodeGroups;
  std::vector<TrayMenuChoice> policies;
};

// One node's entry: flag, name and connection latency; checked only while no
// node group is current and the node is the current one.
TrayMenuChoice trayNodeChoice(const Node& node, std::optional<std::int64_t> currentGroupId,
                              std::optional<std::int64_t> currentNodeId);
// The available nodes split into the user's own ones and each subscription's,
// the node groups and the policies.
TrayMenuChoices deriveTrayMenuChoices(const TrayChoiceSources& sources);

}  // namespace zelk
