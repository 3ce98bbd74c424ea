#include "features/tray/tray_menu.h"

#include <unordered_map>
#include <unordered_set>

#include "core/i18n/app_i18n.h"
#include "core/i18n/desktop_i18n.h"
#include "features/nodes/state/nodes_notifier.h"
#include "features/tray/tray_menu_key.h"

namespace zelk {

namespace {

TrayMenuItem trayEntry(TrayMenuItem::Kind kind, std::optional<QString> key, QString label, bool enabled) {
  TrayMenuItem item;
  item.kind = kind;
  item.key = std::move(key);
  item.label = std::move(label);
  item.enabled = enabled;
  return item;
}

TrayMenuItem trayTitle(const QString& label) {
  return trayEntry(TrayMenuItem::Kind::normal, std::nullopt, label, false);
}

void appendAll(std::vector<TrayMenuItem>& to, std::vector<TrayMenuItem> items) {
  for (TrayMenuItem& item : items) to.push_back(std::move(item));
}

}  // namespace

QString TrayMenuBuilder::_statusText(MihomoStatus status) {
  switch (status) {
    case MihomoStatus::disconnected:
      return AppI18n::pickCurrent(QStringLiteral("Disconnected"), QStringLiteral("未连接"));
    case MihomoStatus::connecting:
      return AppI18n::pickCurrent(QStringLiteral("Connecting"), QStringLiteral("连接中"));
    case MihomoStatus::connected:
      return AppI18n::pickCurrent(QStringLiteral("Connected"), QStringLiteral("已连接"));
    case MihomoStatus::recovering:
      return AppI18n::pickCurrent(QStringLiteral("Connection issue, recovering"),
                                  QStringLiteral("连接异常，恢复中"));
    case MihomoStatus::disconnecting:
      return AppI18n::pickCurrent(QStringLiteral("Disconnecting"), QStringLiteral("断开中"));
    case MihomoStatus::error:
      break;
  }
  return AppI18n::pickCurrent(QStringLiteral("Error"), QStringLiteral("错误"));
}

std::vector<TrayMenuItem> TrayMenuBuilder::_choiceItems(const std::vector<TrayMenuChoice>& choices) {
  std::vector<TrayMenuItem> items;
  items.reserve(choices.size());
  for (const TrayMenuChoice& choice : choices) {
    TrayMenuItem item = trayEntry(TrayMenuItem::Kind::checkbox, choice.key, choice.label, true);
    item.checked = choice.checked;
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<TrayMenuItem> TrayMenuBuilder::_choiceSection(const std::vector<TrayMenuChoice>& choices,
                                                          const QString& title) {
  if (choices.empty()) return {};
  std::vector<TrayMenuItem> items{trayTitle(title)};
  appendAll(items, _choiceItems(choices));
  return items;
}

std::vector<TrayMenuItem> TrayMenuBuilder::_nodeMenuItems(
    const std::vector<TrayMenuChoice>& manual, const std::vector<TrayMenuChoice>& groups,
    const std::vector<TrayMenuChoiceGroup>& subscriptions) {
  std::vector<TrayMenuItem> items;
  if (!manual.empty()) {
    appendAll(items, _choiceSection(manual, AppI18n::pickCurrent(QStringLiteral("Manual nodes"),
                                                                 QStringLiteral("手动节点"))));
  }
  if (!subscriptions.empty()) {
    if (!items.empty()) items.push_back(TrayMenuItem::separator());
    items.push_back(
        trayTitle(AppI18n::pickCurrent(QStringLiteral("Subscriptions"), QStringLiteral("订阅节点"))));
    for (const TrayMenuChoiceGroup& group : subscriptions) {
      TrayMenuItem submenu = trayEntry(
          TrayMenuItem::Kind::submenu, group.key,
          group.label + QStringLiteral(" (") + QString::number(group.choices.size()) + QLatin1Char(')'),
          !group.choices.empty());
      submenu.children = _choiceItems(group.choices);
      items.push_back(std::move(submenu));
    }
  }
  if (!groups.empty()) {
    if (!items.empty()) items.push_back(TrayMenuItem::separator());
    appendAll(items, _choiceSection(groups, AppI18n::pickCurrent(QStringLiteral("Node groups"),
                                                                 QStringLiteral("节点组"))));
  }
  return items;
}

std::vector<TrayMenuItem> TrayMenuBuilder::build(const TrayMenuInputs& in) {
  using Kind = TrayMenuItem::Kind;
  const QString dot = QStringLiteral(" \u00B7 ");
  bool anySubscriptionChoice = false;
  for (const TrayMenuChoiceGroup& group : in.subscriptions) anySubscriptionChoice |= !group.choices.empty();
  const bool nodesEnabled = !in.manualNodes.empty() || anySubscriptionChoice || !in.nodeGroups.empty();
  const bool connectedLike = in.status == MihomoStatus::connected || in.status == MihomoStatus::recovering;

  std::vector<TrayMenuItem> items;
  items.reserve(15);
  items.push_back(trayEntry(Kind::normal, QStringLiteral("header"),
                            QStringLiteral("Zelk \u2014 ") + _statusText(in.status) + dot + in.connectedText,
                            false));
  items.push_back(TrayMenuItem::separator());
  items.push_back(trayEntry(Kind::normal, QStringLiteral("current_node"),
                            AppI18n::pickCurrent(QStringLiteral("Current node"), QStringLiteral("当前节点")) +
                                QStringLiteral(": ") + in.exitName,
                            false));
  TrayMenuItem nodes = trayEntry(
      Kind::submenu, QStringLiteral("open_nodes"),
      AppI18n::pickCurrent(QStringLiteral("Switch node"), QStringLiteral("切换节点")), nodesEnabled);
  nodes.children = _nodeMenuItems(in.manualNodes, in.nodeGroups, in.subscriptions);
  items.push_back(std::move(nodes));
  TrayMenuItem policies =
      trayEntry(Kind::submenu, QStringLiteral("open_policy"),
                AppI18n::pickCurrent(QStringLiteral("Select policy"), QStringLiteral("选择策略")),
                !in.policies.empty());
  policies.children = _choiceItems(in.policies);
  items.push_back(std::move(policies));
  items.push_back(trayEntry(Kind::normal, QStringLiteral("open_process_rules"),
                            DesktopI18n::key(QStringLiteral("nav.processRules")) + QStringLiteral("..."),
                            true));
  items.push_back(TrayMenuItem::separator());
  items.push_back(trayEntry(
      Kind::normal, QStringLiteral("system_proxy"),
      in.systemProxyEnabled
          ? AppI18n::pickCurrent(QStringLiteral("System proxy: Auto"), QStringLiteral("系统代理: 自动"))
          : AppI18n::pickCurrent(QStringLiteral("System proxy: Off"), QStringLiteral("系统代理: 关闭")),
      true));
  items.push_back(trayEntry(Kind::normal, QStringLiteral("tunnel_mode"),
                            AppI18n::pickCurrent(QStringLiteral("Tunnel mode"), QStringLiteral("隧道模式")) +
                                QStringLiteral(": ") + in.tunnelModeText,
                            false));
  items.push_back(TrayMenuItem::separator());
  if (connectedLike) {
    items.push_back(trayEntry(Kind::normal, QStringLiteral("disconnect"),
                              AppI18n::pickCurrent(QStringLiteral("Disconnect"), QStringLiteral("断开连接")),
                              true));
  } else {
    items.push_back(trayEntry(Kind::normal, QStringLiteral("connect"),
                              AppI18n::pickCurrent(QStringLiteral("Connect"), QStringLiteral("一键连接")),
                              true));
  }
  items.push_back(TrayMenuItem::separator());
  items.push_back(trayEntry(Kind::normal, QStringLiteral("show_window"),
                            AppI18n::pickCurrent(QStringLiteral("Show Zelk"), QStringLiteral("显示主窗口")),
                            true));
  TrayMenuItem floating =
      trayEntry(Kind::checkbox, QStringLiteral("floating_window"),
                AppI18n::pickCurrent(QStringLiteral("Floating window"), QStringLiteral("悬浮窗")), true);
  floating.checked = in.floatingWindowEnabled;
  items.push_back(std::move(floating));
  items.push_back(trayEntry(Kind::normal, QStringLiteral("quit"),
                            AppI18n::pickCurrent(QStringLiteral("Quit Zelk"), QStringLiteral("退出 Zelk")),
                            true));
  return items;
}

TrayMenuChoice trayNodeChoice(const Node& node, std::optional<std::int64_t> currentGroupId,
                              std::optional<std::int64_t> currentNodeId) {
  TrayMenuChoice choice;
  choice.key = TrayMenuKey::selectNode(node.id);
  choice.label = flagEmoji(node.country) + QLatin1Char(' ') + node.name + QStringLiteral(" \u00B7 ") +
                 QString::number(node.latencyMs) + QStringLiteral("ms");
  choice.checked = !currentGroupId.has_value() && currentNodeId == node.id;
  return choice;
}

TrayMenuChoices deriveTrayMenuChoices(const TrayChoiceSources& in) {
  TrayMenuChoices out;
  const std::vector<Node> available = availableNodesForSwitch(in.nodes);
  std::unordered_map<std::int64_t, const Node*> byId;
  byId.reserve(available.size());
  for (const Node& node : available) byId.emplace(node.id, &node);
  std::unordered_set<std::int64_t> listed;
  for (const NodeSubscription& subscription : in.subscriptions) {
    listed.insert(subscription.nodeIds.begin(), subscription.nodeIds.end());
  }
  for (const Node& node : available) {
    if (!listed.contains(node.id)) {
      out.manualNodes.push_back(trayNodeChoice(node, in.currentNodeGroupId, in.currentNodeId));
    }
  }
  out.subscriptions.reserve(in.subscriptions.size());
  for (const NodeSubscription& subscription : in.subscriptions) {
    TrayMenuChoiceGroup group{TrayMenuKey::subscriptionNodes(subscription.id), subscription.name, {}};
    for (const std::int64_t id : subscription.nodeIds) {
      const auto found = byId.find(id);
      if (found == byId.end()) continue;
      group.choices.push_back(trayNodeChoice(*found->second, in.currentNodeGroupId, in.currentNodeId));
    }
    out.subscriptions.push_back(std::move(group));
  }
  for (const NodeGroup& group : in.nodeGroups) {
    if (!group.id) continue;
    out.nodeGroups.push_back(
        {TrayMenuKey::selectNodeGroup(*group.id), group.name, group.id == in.currentNodeGroupId});
  }
  for (const TrayPolicy& policy : in.policies) {
    if (!policy.id) continue;
    out.policies.push_back({TrayMenuKey::selectPolicy(*policy.id),
                            policy.emoji + QLatin1Char(' ') + policy.name, policy.id == in.activePolicyId});
  }
  return out;
}

}  // namespace zelk
