#include "features/connect/views/dashboard_screen.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/theme/text_scale.h"
#include "ui/theme/theme.h"
#include "ui/widgets/desktop_dropdown.h"
#include "ui/widgets/desktop_toolbar.h"
#include "ui/widgets/notice_host.h"
#include "core/base/error_text.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/mihomo/user_error_text.h"
#include "features/connect/views/current_node_card.h"
#include "ui/widgets/dashboard_icons.h"
#include "features/connect/views/dashboard_rules.h"
#include "features/connect/views/hero_card.h"
#include "features/connect/views/node_picker_dialog.h"
#include "features/connect/views/outlet_pickers.h"
#include "features/connect/views/outlet_world_map.h"
#include "features/connect/views/speed_test_card.h"
#include "features/connect/views/stats_2x2.h"
#include "features/connect/views/traffic_chart.h"
#include "features/connect/views/view_text.h"
#include "features/nodes/state/nodes_notifier.h"

namespace zelk {

namespace {

// Stand-in places of the world map and the traffic chart until those views
// are put in; they keep the page's geometry.
class DashboardSlot final : public QWidget {
 public:
  DashboardSlot(const QString& name, bool card, QWidget* parent) : QWidget(parent), m_card(card) {
    setObjectName(name);
    setAccessibleName(name);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QColor fill = AppTheme::shared().colors.raisedFill;
    fill.setAlpha(120);
    paintDashboardPanel(this, m_card ? floatingPanelFill() : fill);
  }

 private:
  bool m_card;
};

constexpr int kMapInset = 16;

}  // namespace

QString chartRateText(double value) {
  if (!std::isfinite(value)) return QStringLiteral("\u2014");
  return QString::number(std::max(value, 0.0), 'f', 2) + QStringLiteral(" MB/s");
}

LanguageQuickSwitcher::LanguageQuickSwitcher(const DashboardSources& sources, QWidget* parent)
    : QWidget(parent), m_sources(sources) {
  setObjectName(QStringLiteral("dashboard-language"));
  setFixedSize(190, 34);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  m_dropdown = new DesktopDropdown<QString>(std::nullopt, {}, {}, {}, std::nullopt, 360, this);
  m_dropdown->setObjectName(QStringLiteral("dashboard-language-dropdown"));
  row->addWidget(m_dropdown);
  if (m_sources.localeChanged)
    connect(m_sources.localeChanged, &StateNotifier::changed, this, [this] { refresh(); });
  refresh();
}

void LanguageQuickSwitcher::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) refresh();
}

void LanguageQuickSwitcher::refresh() {
  QList<DesktopDropdownOption<QString>> options;
  for (const LanguageOption& option : languageOptions(DesktopLocaleScope::of(this), this))
    options.append({option.code, option.label, std::nullopt, true});
  const QString stored = m_sources.storedLocale ? m_sources.storedLocale() : QStringLiteral("system");
  QPointer<LanguageQuickSwitcher> self(this);
  m_dropdown->setState(stored, options, [self](const QString& code) {
    if (!self || !self->m_sources.setLocale) return;
    SharedResult<> stored = self->m_sources.setLocale(code);
    stored.onDone([self] {
      if (self) self->refresh();
    });
  });
  m_dropdown->setAccessibleName(viewText(this, "Language", "语言"));
}

DashboardMapArea::DashboardMapArea(QWidget* map, Stats2x2* stats, QWidget* chart, SpeedTestCard* speed,
                                   QWidget* parent)
    : QWidget(parent), m_map(map), m_stats(stats), m_chart(chart), m_speed(speed) {
  setObjectName(QStringLiteral("dashboard-map-area"));
  for (QWidget* child : {m_map, static_cast<QWidget*>(m_stats), m_chart, static_cast<QWidget*>(m_speed)})
    child->setParent(this);
  m_map->lower();
}

void DashboardMapArea::setMap(QWidget* map) {
  delete m_map;
  m_map = map;
  m_map->setParent(this);
  m_map->lower();
  m_map->show();
  place();
}

void DashboardMapArea::setChart(QWidget* chart) {
  delete m_chart;
  m_chart = chart;
  m_chart->setParent(this);
  m_chart->show();
  place();
}

bool DashboardMapArea::chartCompact() const { return trafficChartCompact(height()); }

void DashboardMapArea::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void DashboardMapArea::place() {
  const int w = width();
  const int h = height();
  m_map->setGeometry(rect());
  // The metrics strip and the bottom-left column grow with the map within bounds.
  m_stats->setVisible(statsStripVisible(h));
  const int statsWidth = std::clamp(int(w * 0.36), 340, 560);
  m_stats->setGeometry(w - kMapInset - statsWidth, h - kMapInset - 64, statsWidth, 64);
  const bool compactChart = trafficChartCompact(h);
  const int columnWidth = std::clamp(int(w * 0.26), 280, 420);
  // The column stays below the map's legend line ("Source: … → Exit: …"),
  // which a low map area would otherwise cover with the chart's title.
  const int legendReserve = QFontMetrics(AppTheme::shared().font(12, QFont::DemiBold)).height() + 12;
  const int available = std::max(0, h - 2 * kMapInset - legendReserve);
  const int chartHeight = compactChart ? 44 : std::clamp(int(available * 0.5), 96, 190);
  const int speedHeight = std::clamp(available - chartHeight - 8, 36, 170);
  const int bottom = h - kMapInset;
  m_speed->setGeometry(kMapInset, bottom - speedHeight, columnWidth, speedHeight);
  m_speed->setCompact(speedTestCardCompact(speedHeight));
  m_chart->setGeometry(kMapInset, bottom - speedHeight - 8 - chartHeight, columnWidth, chartHeight);
  m_stats->raise();
  m_chart->raise();
  m_speed->raise();
  if (auto* world = qobject_cast<OutletWorldMap*>(m_map)) {
    std::vector<QRect> covered;
    for (const QWidget* panel : {static_cast<QWidget*>(m_stats), m_chart, static_cast<QWidget*>(m_speed)}) {
      if (!panel->isHidden()) covered.push_back(panel->geometry());
    }
    world->setCoveredAreas(std::move(covered));
  }
  emit placed();
}

DashboardScreen::DashboardScreen(DashboardSources sources, QWidget* parent)
    : QWidget(parent), m_sources(std::move(sources)) {
  setObjectName(QStringLiteral("dashboard-screen"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  m_language = new LanguageQuickSwitcher(m_sources, this);
  auto* toolbar = new DesktopToolbar(DesktopI18nContext::trKey(this, QStringLiteral("nav.dashboard")),
                                     std::nullopt, {m_language}, this);
  toolbar->setObjectName(QStringLiteral("dashboard-toolbar"));
  DesktopLocaleScope::onLanguageChange(toolbar, [toolbar, this] {
    toolbar->setTitle(DesktopI18nContext::trKey(this, QStringLiteral("nav.dashboard")));
  });
  page->addWidget(toolbar);

  m_content = new QWidget(this);
  m_content->setObjectName(QStringLiteral("dashboard-content"));
  m_content->setMaximumSize(1840, 1040);
  auto* column = new QVBoxLayout(m_content);
  column->setContentsMargins(16, 12, 16, 12);
  column->setSpacing(12);

  m_stats = new Stats2x2(*m_sources.vm, m_content);
  m_speed = new SpeedTestCard(m_sources, m_content);
  // The world map and the traffic chart take these places.
  QWidget* map = m_sources.worldMap ? m_sources.worldMap(m_content) : nullptr;
  if (map == nullptr) map = new DashboardSlot(QStringLiteral("dashboard-map-slot"), false, m_content);
  if (auto* world = qobject_cast<OutletWorldMap*>(map)) {
    world->setVm(m_sources.vm->value());
    QPointer<OutletWorldMap> shown(world);
    connect(m_sources.vm, &StateNotifier::changed, world, [shown, vm = m_sources.vm] {
      if (shown) shown->setVm(vm->value());
    });
  }
  auto* chart = new TrafficChart24h(*m_sources.clock, m_content);
  chart->setObjectName(QStringLiteral("dashboard-traffic-chart"));
  m_mapArea = new DashboardMapArea(map, m_stats, chart, m_speed, m_content);
  column->addWidget(m_mapArea, 1);

  QPointer<DashboardScreen> self(this);
  const auto operation = [self](std::function<SharedResult<>()> DashboardOperations::*which) {
    return [self, which] {
      if (self && self->m_sources.operations.*which) self->runAction((self->m_sources.operations.*which)());
    };
  };
  m_hero = new HeroCard(*m_sources.vm, *m_sources.preflight, *m_sources.progress,
                        {operation(&DashboardOperations::connect), operation(&DashboardOperations::reconnect),
                         operation(&DashboardOperations::disconnect)},
                        m_content);
  m_card = new CurrentNodeCard(
      *m_sources.vm,
      {[this] { showNodePicker(); }, [this] { showSubscriptionPicker(); }, [this] { showGroupPicker(); },
       [this] { showFrontProxyPicker(); }, [this] { showPolicyPicker(); }},
      m_hero, nullptr, m_content);
  m_card->setFixedHeight(outletCardHeight(appTextScale()));
  column->addWidget(m_card);
  if (m_sources.listenerBar) {
    if (QWidget* bar = m_sources.listenerBar(m_content)) column->addWidget(bar);
  }
  auto* centre = new QHBoxLayout;
  centre->addWidget(m_content);
  page->addLayout(centre, 1);
  if (m_sources.history)
    connect(m_sources.history, &StateNotifier::changed, this, &DashboardScreen::refreshChart);
  connect(m_mapArea, &DashboardMapArea::placed, this, &DashboardScreen::refreshChart);
  refreshChart();
}

void DashboardScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  m_card->setFixedHeight(outletCardHeight(appTextScale()));
}

void DashboardScreen::refreshChart() {
  const TrafficHistory history = m_sources.history ? m_sources.history->value() : TrafficHistory::empty();
  if (auto* chart = qobject_cast<TrafficChart24h*>(m_mapArea->chart())) {
    chart->setData(history.direct, history.proxied, chartRateText(history.peak()),
                   chartRateText(history.average()), m_mapArea->chartCompact());
  }
}

bool DashboardScreen::isShown() const { return isVisible(); }

void DashboardScreen::runAction(SharedResult<> operation) {
  QPointer<DashboardScreen> self(this);
  operation.onDone([self, operation] {
    if (!operation.isFailed()) return;
    QString text;
    try {
      operation.get();
    } catch (...) {
      text = loggedUserErrorText(std::current_exception(), QStringLiteral("Dashboard action failed"));
    }
    // A failure after the user left the page is dropped.
    if (self && self->isShown()) NoticeHost::showNotice(self, text);
  });
}

void DashboardScreen::showMessage(const QString& text) { NoticeHost::showNotice(this, text); }

void DashboardScreen::showNodePicker() {
  const auto tr = [this](const char* en, const char* zh) { return viewText(this, en, zh); };
  ConnectionNodes& lists = *m_sources.lists;
  const std::vector<Node> nodes = lists.nodes().value_or(std::vector<Node>{});
  std::vector<Node> candidates = availableNodesForSwitch(nodes);
  if (candidates.empty()) {
    showMessage(nodes.empty() ? tr("Add a node first", "请先添加节点")
                              : tr("The current exit has no available nodes", "当前出口没有可用节点"));
    return;
  }
  SharedResult<NodePickerResult> picked = NodePickerDialog::open(
      this, std::move(candidates), lists.subscriptions(), lists.currentNodeId().value(), false);
  QPointer<DashboardScreen> self(this);
  picked.onDone([self, picked] {
    if (!self || !self->isShown()) return;
    if (const Node* node = std::get_if<Node>(&picked.get()))
      self->runAction(self->m_sources.operations.selectNode(*node));
  });
}

void DashboardScreen::showSubscriptionPicker() {
  std::optional<std::int64_t> selected;
  if (m_sources.currentSubscription) {
    if (const auto current = m_sources.currentSubscription()) selected = current->id;
  }
  SharedResult<std::optional<NodeSubscription>> picked =
      zelk::showSubscriptionPicker(this, selected, m_sources.lists->subscriptions());
  QPointer<DashboardScreen> self(this);
  picked.onDone([self, picked] {
    if (!self || !self->isShown() || !picked.get()) return;
    self->runAction(self->m_sources.operations.selectSubscription(*picked.get()));
  });
}

void DashboardScreen::showGroupPicker() {
  const std::vector<NodeGroup> groups = m_sources.lists->groups().value_or(std::vector<NodeGroup>{});
  if (groups.empty()) {
    showMessage(viewText(this, "Create a node group first", "请先创建节点组"));
    return;
  }
  auto* dialog =
      new GroupPickerDialog(groups, m_sources.lists->currentNodeGroupId().value(), *m_sources.lists, this);
  SharedResult<std::optional<int>> picked = dialog->open(this);
  QPointer<DashboardScreen> self(this);
  picked.onDone([self, picked, groups] {
    const std::optional<int> index = picked.get();
    if (!self || !self->isShown() || !index || *index < 0 || *index >= int(groups.size())) return;
    self->runAction(self->m_sources.operations.selectNodeGroup(groups[*index]));
  });
}

void DashboardScreen::showFrontProxyPicker() {
  const std::optional<Node> current = m_sources.currentNode ? m_sources.currentNode() : std::nullopt;
  const std::optional<NodeGroup> group =
      m_sources.currentNodeGroup ? m_sources.currentNodeGroup() : std::nullopt;
  if (!current && !group) {
    showMessage(viewText(this, "Select an outlet first", "请先选择出口"));
    return;
  }
  // Every node of the outlet itself is left out, also group members that no longer exist.
  std::set<std::int64_t> excluded;
  if (current) excluded.insert(current->id);
  if (group) excluded.insert(group->nodeIds.begin(), group->nodeIds.end());
  std::vector<Node> candidates;
  for (Node& node : availableNodesForSwitch(m_sources.lists->nodes().value_or(std::vector<Node>{}))) {
    if (!excluded.count(node.id)) candidates.push_back(std::move(node));
  }
  const std::optional<std::int64_t> selected =
      m_sources.frontProxyNodeId ? m_sources.frontProxyNodeId->value() : std::nullopt;
  SharedResult<NodePickerResult> picked =
      NodePickerDialog::open(this, std::move(candidates), m_sources.lists->subscriptions(), selected, true);
  QPointer<DashboardScreen> self(this);
  picked.onDone([self, picked] {
    if (!self || !self->isShown()) return;
    const NodePickerResult& result = picked.get();
    if (const Node* node = std::get_if<Node>(&result))
      self->runAction(self->m_sources.operations.setFrontProxy(*node));
    else if (std::holds_alternative<NodePickerAction>(result))
      self->runAction(self->m_sources.operations.setFrontProxy(std::nullopt));
  });
}

void DashboardScreen::showPolicyPicker() {
  std::vector<Policy> offered;
  if (m_sources.policies) {
    for (Policy& policy : m_sources.policies().value_or(std::vector<Policy>{})) {
      if (policy.id.has_value() && policy.ruleCount() > 0) offered.push_back(std::move(policy));
    }
  }
  if (offered.empty()) {
    showMessage(viewText(this, "No available policies", "当前没有可用策略"));
    return;
  }
  std::optional<std::int64_t> active;
  if (m_sources.activePolicy) {
    if (const auto policy = m_sources.activePolicy()) active = policy->id;
  }
  auto* dialog = new PolicyPickerDialog(offered, active, this);
  SharedResult<std::optional<int>> picked = dialog->open(this);
  QPointer<DashboardScreen> self(this);
  picked.onDone([self, picked, offered] {
    const std::optional<int> index = picked.get();
    if (!self || !self->isShown() || !index || *index < 0 || *index >= int(offered.size())) return;
    self->runAction(self->m_sources.operations.selectPolicy(offered[*index]));
  });
}

}  // namespace zelk
