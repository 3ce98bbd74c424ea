#include "features/nodes/screens/nodes_screen.h"

#include <algorithm>

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "ui/widgets/confirmation_dialog.h"
#include "ui/widgets/desktop_toolbar.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/toolbar_button.h"
#include "core/base/error_text.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/i18n/plural_text.h"
#include "core/mihomo/user_error_text.h"
#include "features/nodes/views/subscription_connect_button.h"
#include "features/nodes/views/nodes_page_parts.h"
#include "features/nodes/views/subscriptions_view.h"

namespace zelk {

namespace {

constexpr char32_t kTestAllGlyph = 0xE9E4;
constexpr char32_t kImportGlyph = 0xE2C4;
constexpr char32_t kCloseGlyphPage = 0xE5CD;

QString tabSheet() {
  return QStringLiteral(
      "QPushButton { color: #8A94A8; background: transparent; border: none; border-bottom: 2px solid "
      "transparent;"
      " padding: 6px 14px; font-size: 13px; }"
      "QPushButton:checked { color: #E5E7EB; border-bottom: 2px solid #3B82F6; font-weight: 600; }");
}

QString quoted(const QString& name) { return QLatin1Char('"') + name + QLatin1Char('"'); }

// A latency of a single-node test notice: milliseconds, or "Timeout".
QString latencyNoticeText(const QObject* context, int value) {
  if (value >= 1) return QString::number(value) + QStringLiteral("ms");
  return DesktopI18nContext::tr(context, QStringLiteral("Timeout"), QString::fromUtf8("超时"));
}

// How a run ended: its failure, or none once it has succeeded.
struct RunOutcome {
  std::exception_ptr error;
};

QCoro::Task<RunOutcome> failureOf(SharedResult<> run) {
  RunOutcome outcome;
  try {
    co_await run;
  } catch (...) {
    outcome.error = std::current_exception();
  }
  co_return outcome;
}

}  // namespace

NodesScreen::NodesScreen(NodesScreenInputs inputs, QWidget* parent)
    : QWidget(parent), m_in(std::move(inputs)) {
  setObjectName(QStringLiteral("nodes-page"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  m_counts = new QLabel(this);
  m_counts->setObjectName(QStringLiteral("nodes-counts"));
  m_counts->setTextFormat(Qt::PlainText);
  m_counts->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
  m_testAll = new ToolbarButton(QString(), kTestAllGlyph, [this] { onTestAll(); });
  m_testAll->setObjectName(QStringLiteral("nodes-test-all"));
  m_import = new ToolbarButton(QString(), kImportGlyph, [this] {
    if (m_in.showImportDialog) m_in.showImportDialog(this);
  });
  m_import->setObjectName(QStringLiteral("nodes-import-subscription"));
  auto* addNode = new AddNodeMenu(m_in.addNode);
  addNode->setObjectName(QStringLiteral("nodes-add-node"));
  m_toolbar = new DesktopToolbar(QString(), std::nullopt, {m_counts, m_testAll, m_import, addNode}, this);
  m_toolbar->setObjectName(QStringLiteral("pageToolbar"));
  column->addWidget(m_toolbar);

  m_banner = new QFrame(this);
  m_banner->setObjectName(QStringLiteral("nodes-free-banner"));
  m_banner->setStyleSheet(
      QStringLiteral("QFrame#nodes-free-banner { background: rgba(59,130,246,0.10);"
                     " border-bottom: 1px solid #262C3A; }"));
  auto* bannerRow = new QHBoxLayout(m_banner);
  bannerRow->setContentsMargins(16, 6, 10, 6);
  m_bannerText = new QLabel(m_banner);
  m_bannerText->setObjectName(QStringLiteral("nodes-free-banner-text"));
  m_bannerText->setTextFormat(Qt::PlainText);
  m_bannerText->setWordWrap(true);
  m_bannerText->setStyleSheet(QStringLiteral("color: #E5E7EB; font-size: 12px;"));
  m_bannerClose = new QToolButton(m_banner);
  m_bannerClose->setObjectName(QStringLiteral("nodes-free-banner-close"));
  m_bannerClose->setText(AppTheme::icon(kCloseGlyphPage));
  m_bannerClose->setFont(AppTheme::iconFont(16));
  m_bannerClose->setAutoRaise(true);
  m_bannerClose->setCursor(Qt::PointingHandCursor);
  connect(m_bannerClose, &QToolButton::clicked, this, [this] { m_in.freeImport.clear(); });
  bannerRow->addWidget(m_bannerText, 1);
  bannerRow->addWidget(m_bannerClose);
  column->addWidget(m_banner);

  m_progressBar = new NodeTestProgressBar(this);
  column->addWidget(m_progressBar);

  m_body = new QStackedWidget(this);
  m_loading = new QWidget(m_body);
  m_loading->setObjectName(QStringLiteral("nodes-loading"));
  auto* loadingColumn = new QVBoxLayout(m_loading);
  loadingColumn->addStretch(1);
  loadingColumn->addWidget(new BusySpinner(28, m_loading), 0, Qt::AlignCenter);
  loadingColumn->addStretch(1);
  m_error = new NodesErrorState([this] { m_in.nodes.refresh(); }, m_body);

  m_tabSet = new QWidget(m_body);
  m_tabSet->setObjectName(QStringLiteral("nodes-tab-set"));
  auto* tabColumn = new QVBoxLayout(m_tabSet);
  tabColumn->setContentsMargins(16, 12, 16, 8);
  tabColumn->setSpacing(8);
  m_filterRow = new NodesFilterRow(m_in.nodes.filter(), m_tabSet);
  tabColumn->addWidget(m_filterRow);
  auto* tabBar = new QHBoxLayout;
  tabBar->setSpacing(4);
  m_mineTab = new QPushButton(m_tabSet);
  m_mineTab->setObjectName(QStringLiteral("nodes-tab-mine"));
  m_subscriptionsTab = new QPushButton(m_tabSet);
  m_subscriptionsTab->setObjectName(QStringLiteral("nodes-tab-subscriptions"));
  for (QPushButton* tab : {m_mineTab, m_subscriptionsTab}) {
    tab->setCheckable(true);
    tab->setAutoExclusive(true);
    tab->setCursor(Qt::PointingHandCursor);
    tab->setStyleSheet(tabSheet());
    tabBar->addWidget(tab);
  }
  tabBar->addStretch(1);
  tabColumn->addLayout(tabBar);
  m_tabs = new QStackedWidget(m_tabSet);
  auto* minePage = new QWidget(m_tabs);
  auto* mineColumn = new QVBoxLayout(minePage);
  mineColumn->setContentsMargins(0, 0, 0, 0);
  mineColumn->setSpacing(0);
  NodesTableOptions ownOptions;
  ownOptions.expand = true;
  m_ownNodes = std::make_shared<const std::vector<Node>>();
  m_ownTable = new NodesTable(m_ownNodes, tableActions(), ownOptions, minePage);
  m_ownTable->setObjectName(QStringLiteral("nodes-own-table"));
  m_footer = new NodesFooterRow(minePage);
  mineColumn->addWidget(m_ownTable, 1);
  mineColumn->addWidget(m_footer);
  SubscriptionsViewActions sectionActions;
  sectionActions.toggle = [this](std::int64_t id) { toggleSubscription(id); };
  sectionActions.nodeActions = tableActions();
  sectionActions.nodeActions.onEditNode = {};
  sectionActions.nodeActions.onReorder = {};
  sectionActions.connect = [this](const NodeSubscription& s) { connectSubscription(s); };
  sectionActions.refresh = [this](const NodeSubscription& s) { refreshSubscription(s); };
  sectionActions.test = [this](const NodeSubscription& s) { testSubscription(s); };
  sectionActions.remove = [this](const NodeSubscription& s) { deleteSubscription(s); };
  m_subscriptionsView = new SubscriptionsView(std::move(sectionActions), m_in.connectionProgress, m_tabs);
  m_tabs->addWidget(minePage);
  m_tabs->addWidget(m_subscriptionsView);
  tabColumn->addWidget(m_tabs, 1);
  // Toggled, not clicked: assistive technology checks a tab without a click.
  connect(m_mineTab, &QPushButton::toggled, this, [this](bool on) {
    if (on && currentTab() != Tab::mine) selectTab(Tab::mine);
  });
  connect(m_subscriptionsTab, &QPushButton::toggled, this, [this](bool on) {
    if (on && currentTab() != Tab::subscriptions) selectTab(Tab::subscriptions);
  });

  m_body->addWidget(m_loading);
  m_body->addWidget(m_error);
  m_body->addWidget(m_tabSet);
  column->addWidget(m_body, 1);

  const auto watch = [this](StateNotifier& state, auto slot) {
    connect(&state, &StateNotifier::changed, this, slot);
  };
  watch(m_in.nodes.nodes(), [this] { onNodesChanged(); });
  watch(m_in.nodes.filter(), [this] { refreshBody(); });
  watch(m_in.nodes.testProgress(), [this] {
    refreshHeader();
    refreshProgress();
    refreshBody();
  });
  watch(m_in.nodes.currentNodeId(), [this] { refreshBody(); });
  watch(m_in.subscriptions.subscriptions(), [this] {
    m_orderedStale = true;
    refresh();
  });
  watch(m_in.subscriptions.subscriptionNodeIds(), [this] { refresh(); });
  watch(m_in.connectionProgress, [this] {
    refreshHeader();
    refreshBody();
  });
  watch(m_in.freeImport.status(), [this] { refreshBanner(); });
  if (m_in.coreState != nullptr) watch(*m_in.coreState, [this] { refreshBody(); });
  // Requests: those waiting now after the first frame, later ones after the frame they arrive in.
  watch(m_in.freeImportRequest, [this] {
    const auto value = m_in.freeImportRequest.value();
    if (!value) return;
    QTimer::singleShot(0, this, [this, value] {
      if (m_in.freeImportRequest.value() == value) consumeSidebarImport(value);
    });
  });
  watch(m_in.testNavigation, [this] {
    const auto value = m_in.testNavigation.value();
    if (!value) return;
    QTimer::singleShot(0, this, [this, value] { consumeSubscriptionTest(value); });
  });
  if (m_in.showRequest != nullptr) {
    watch(*m_in.showRequest, [this] {
      const auto value = m_in.showRequest->value();
      if (!value) return;
      QTimer::singleShot(0, this, [this, value] { consumeShowRequest(value); });
    });
  }
  QTimer::singleShot(0, this, [this] {
    if (const auto request = m_in.freeImportRequest.value()) consumeSidebarImport(request);
    if (const auto id = m_in.testNavigation.value()) consumeSubscriptionTest(id);
    if (m_in.showRequest != nullptr) consumeShowRequest(m_in.showRequest->value());
  });

  retranslate();
  refresh();
}

NodesScreen::~NodesScreen() = default;

QString NodesScreen::text(const char* english, const char* chinese) const {
  return DesktopI18nContext::tr(this, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

QString NodesScreen::failure(const char* english, const char* chinese, std::exception_ptr error) const {
  return text(english, chinese) + QStringLiteral(": ") + userErrorText(error);
}

void NodesScreen::notify(const QString& message, bool replace) {
  NoticeHost::showNotice(this, message, replace ? NoticeHost::Mode::replace : NoticeHost::Mode::queue);
}

MihomoStatus NodesScreen::coreStatus() const {
  return m_in.coreState != nullptr ? m_in.coreState->value().status : MihomoStatus::disconnected;
}

NodesTableActions NodesScreen::tableActions() {
  NodesTableActions actions;
  actions.onUseNode = [this](const Node& node) { onUseNode(node); };
  actions.onTestNode = [this](const Node& node) { onTestNode(node); };
  actions.onDeleteNode = [this](const Node& node) { onDeleteNodes({node}); };
  actions.onEditNode = [this](const Node& node) {
    if (m_in.showEditDialog) m_in.showEditDialog(this, node);
  };
  actions.onPingNodes = [this](const std::vector<Node>& nodes) {
    onTestSelectedNodes(nodes, NodeTestMode::ping);
  };
  actions.onConnectionNodes = [this](const std::vector<Node>& nodes) {
    onTestSelectedNodes(nodes, NodeTestMode::connection);
  };
  actions.onDeleteNodes = [this](const std::vector<Node>& nodes) { onDeleteNodes(nodes); };
  actions.onReorder = [this](const std::vector<std::int64_t>& ids) { onReorder(ids); };
  return actions;
}

bool NodesScreen::busy() const {
  const SubscriptionConnectionPhase phase = m_in.connectionProgress.value().phase;
  const bool connecting =
      phase != SubscriptionConnectionPhase::idle && phase != SubscriptionConnectionPhase::failed;
  return m_in.nodes.testProgress().value().isRunning || connecting || !m_testingNodes.empty();
}

std::shared_ptr<const std::vector<NodeSubscription>> NodesScreen::orderedList() const {
  const std::vector<NodeSubscription>& all = m_in.subscriptions.subscriptions().value();
  std::vector<const NodeSubscription*> order;
  order.reserve(all.size());
  for (const NodeSubscription& s : all) {
    if (s.id == m_requestedSubscriptionId) order.push_back(&s);
  }
  for (const NodeSubscription& s : all) {
    if (s.id != m_requestedSubscriptionId && m_highlighted.count(s.id)) order.push_back(&s);
  }
  for (const NodeSubscription& s : all) {
    if (s.id != m_requestedSubscriptionId && !m_highlighted.count(s.id)) order.push_back(&s);
  }
  bool same = !m_orderedStale && m_ordered && m_ordered->size() == order.size();
  for (std::size_t i = 0; same && i < order.size(); ++i) same = (*m_ordered)[i].id == order[i]->id;
  if (!same) {
    std::vector<NodeSubscription> ordered;
    ordered.reserve(order.size());
    for (const NodeSubscription* s : order) ordered.push_back(*s);
    m_ordered = std::make_shared<const std::vector<NodeSubscription>>(std::move(ordered));
    m_orderedStale = false;
  }
  return m_ordered;
}

NodesScreen::Tab NodesScreen::currentTab() const {
  return m_tabs->currentIndex() == 1 ? Tab::subscriptions : Tab::mine;
}

void NodesScreen::selectTab(Tab tab) {
  m_tabs->setCurrentIndex(tab == Tab::subscriptions ? 1 : 0);
  m_mineTab->setChecked(tab == Tab::mine);
  m_subscriptionsTab->setChecked(tab == Tab::subscriptions);
}

void NodesScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    retranslate();
    refresh();
  }
}

void NodesScreen::retranslate() {
  m_toolbar->setTitle(text("Nodes", "节点管理"));
  m_import->setLabel(text("Import subscription", "导入订阅"));
  m_import->setAccessibleName(text("Import subscription", "导入订阅"));
  m_bannerClose->setAccessibleName(text("Close", "关闭"));
  m_bannerClose->setToolTip(m_bannerClose->accessibleName());
  m_filterRow->retranslate();
}

void NodesScreen::onNodesChanged() {
  m_listStale = true;
  // A reload shows the spinner; the tab set that follows opens on the tab the rule picks.
  if (m_in.nodes.nodes().value().isLoading()) m_shownTabGeneration = -1;
  refresh();
}

void NodesScreen::refresh() {
  refreshHeader();
  refreshBanner();
  refreshProgress();
  refreshBody();
}

void NodesScreen::refreshHeader() {
  const NodesValue& value = m_in.nodes.nodes().value();
  int total = 0;
  int online = 0;
  if (value.hasData()) {
    total = int(value.value().size());
    for (const Node& node : value.value()) online += node.isOnline() ? 1 : 0;
  }
  m_counts->setText(text("Total", "共") + QLatin1Char(' ') + QString::number(total) + QStringLiteral(" · ") +
                    QString::number(online) + QLatin1Char(' ') + text("online", "在线"));
  m_counts->setAccessibleName(m_counts->text());
  const bool running = m_in.nodes.testProgress().value().isRunning;
  m_testAll->setLabel(running ? text("Testing", "检测中") : text("Test all", "测试全部"));
  m_testAll->setAccessibleName(m_testAll->text());
  const bool dim = busy();
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(m_testAll->graphicsEffect());
  if (dim && effect == nullptr) {
    effect = new QGraphicsOpacityEffect(m_testAll);
    effect->setOpacity(0.55);
    m_testAll->setGraphicsEffect(effect);
  } else if (!dim && effect != nullptr) {
    m_testAll->setGraphicsEffect(nullptr);
  }
  m_testAll->setAttribute(Qt::WA_TransparentForMouseEvents, dim);
}

void NodesScreen::refreshBanner() {
  const SidebarFreeImportStatus status = m_in.freeImport.status().value();
  m_banner->setVisible(status.phase != SidebarFreeImportPhase::idle);
  QString message;
  switch (status.phase) {
    case SidebarFreeImportPhase::idle:
      break;
    case SidebarFreeImportPhase::waiting:
      message = text("Waiting for the current check before testing the new subscription…",
                     "等待当前节点检测结束，即将检测新订阅…");
      break;
    case SidebarFreeImportPhase::testing:
      message = text("Testing the new subscription; you can keep using this page…",
                     "正在检测新订阅节点，您可以继续操作页面…");
      break;
    case SidebarFreeImportPhase::complete:
      message =
          status.ok > 0
              ? pickCount(status.total,
                          QStringLiteral("Check complete: {available}/{count} node available. Connect "
                                         "directly with the subscription."),
                          QStringLiteral("Check complete: {available}/{count} nodes available. Connect "
                                         "directly with the subscription."),
                          DesktopLocaleScope::of(this),
                          QStringLiteral("检测完成：{available}/{count} 个节点可用，可以直接使用订阅连接。"))
                    .replace(QStringLiteral("{available}"), QString::number(status.ok))
              : text(
                    "Check complete: no node passed the connection test. Retry or import another "
                    "subscription.",
                    "检测完成：没有通过真连接检测的节点，请重试或导入其他订阅。");
      break;
    case SidebarFreeImportPhase::failed:
      message = text("Automatic check failed; retry from the subscription card",
                     "自动检测失败，请在订阅卡片中重试") +
                QStringLiteral(": ") + status.error.value_or(QString());
      break;
  }
  m_bannerText->setText(message);
  m_bannerText->setAccessibleName(message);
  const std::optional<std::int64_t> id = status.subscriptionId;
  if (m_bannerConnect && (!id || m_bannerConnect->property("subscriptionId").toLongLong() != *id)) {
    delete m_bannerConnect.data();
  }
  if (id && !m_bannerConnect) {
    const std::int64_t subscriptionId = *id;
    m_bannerConnect = new SubscriptionConnectButton(
        subscriptionId,
        [this, subscriptionId] {
          for (const NodeSubscription& s : m_in.subscriptions.subscriptions().value()) {
            if (s.id == subscriptionId) {
              connectSubscription(s);
              return;
            }
          }
        },
        true, m_in.connectionProgress, m_banner);
    m_bannerConnect->setProperty("subscriptionId", QVariant::fromValue<qint64>(subscriptionId));
    static_cast<QHBoxLayout*>(m_banner->layout())->insertWidget(1, m_bannerConnect);
  }
}

void NodesScreen::refreshProgress() {
  const NodeTestProgress& progress = m_in.nodes.testProgress().value();
  m_progressBar->setVisible(progress.isRunning);
  m_progressBar->setProgress(progress);
}

void NodesScreen::refreshBody() {
  const NodesValue& value = m_in.nodes.nodes().value();
  if (value.isLoading()) {
    m_body->setCurrentWidget(m_loading);
    return;
  }
  if (value.hasError()) {
    m_error->setMessage(value.errorText());
    m_body->setCurrentWidget(m_error);
    return;
  }
  m_body->setCurrentWidget(m_tabSet);
  const bool newList = m_listStale || !m_index;
  if (newList) {
    m_index =
        std::make_shared<const NodeSearchIndex>(std::make_shared<const std::vector<Node>>(value.value()));
    m_listStale = false;
    m_passing.reset();
    m_inSubscriptionStale = true;
  }
  const NodeSearchIndex& all = *m_index;
  const NodesFilter& filter = m_in.nodes.filter().value();
  if (!m_passing || m_passingFilter != filter) {
    m_passing = std::make_shared<const std::vector<char>>(all.passing(filter));
    m_passingFilter = filter;
  }
  const std::set<std::int64_t>& subscriptionIds = m_in.subscriptions.subscriptionNodeIds().value();
  if (m_inSubscriptionStale || m_inSubscriptionIds != subscriptionIds) {
    m_inSubscription.assign(std::size_t(all.size()), 0);
    for (int i = 0; i < all.size(); ++i)
      m_inSubscription[std::size_t(i)] = subscriptionIds.count(all.at(i).id) ? 1 : 0;
    m_inSubscriptionIds = subscriptionIds;
    m_inSubscriptionStale = false;
  }
  std::vector<int> ownPositions;
  int ownTotal = 0;
  for (int i = 0; i < all.size(); ++i) {
    if (m_inSubscription[std::size_t(i)]) continue;
    ++ownTotal;
    if ((*m_passing)[std::size_t(i)]) ownPositions.push_back(i);
  }
  // The table knows a changed list by identity: hand a new one only when it changed.
  if (newList || ownPositions != m_ownPositions) {
    std::vector<Node> own;
    own.reserve(ownPositions.size());
    for (const int i : ownPositions) own.push_back(all.at(i));
    if (*m_ownNodes != own) m_ownNodes = std::make_shared<const std::vector<Node>>(std::move(own));
    m_ownPositions = std::move(ownPositions);
  }
  const bool connected = coreStatus() == MihomoStatus::connected;
  const std::optional<std::int64_t> currentId = m_in.nodes.currentNodeId().value();
  const bool testRunning = m_in.nodes.testProgress().value().isRunning;
  m_ownTable->setNodes(m_ownNodes);
  m_ownTable->setTestingNodeIds(m_testingNodes);
  m_ownTable->setCurrentNodeId(currentId);
  m_ownTable->setCoreConnected(connected);
  m_ownTable->setTestRunning(testRunning);
  m_footer->setCounts(int(m_ownNodes->size()), ownTotal);

  const std::shared_ptr<const std::vector<NodeSubscription>> ordered = orderedList();
  m_mineTab->setText(text("My nodes", "我的节点") + QStringLiteral(" (") +
                     QString::number(m_ownNodes->size()) + QLatin1Char(')'));
  m_subscriptionsTab->setText(text("Subscriptions", "订阅节点") + QStringLiteral(" (") +
                              QString::number(ordered->size()) + QLatin1Char(')'));
  m_mineTab->setAccessibleName(m_mineTab->text());
  m_subscriptionsTab->setAccessibleName(m_subscriptionsTab->text());

  SubscriptionsViewInputs in;
  in.subscriptions = ordered;
  in.nodes = m_index;
  in.passing = m_passing;
  in.expanded = m_expanded;
  in.refreshing = m_refreshing;
  in.testing = m_testingSubscriptions;
  in.testingNodeIds = m_testingNodes;
  in.busy = busy();
  in.currentNodeId = currentId;
  in.coreConnected = connected;
  in.testRunning = testRunning;
  m_subscriptionsView->update(std::move(in));

  if (m_shownTabGeneration != m_tabGeneration) {
    m_shownTabGeneration = m_tabGeneration;
    selectTab(m_showSubscriptionsTab || m_in.initialTab == QStringLiteral("subscriptions")
                  ? Tab::subscriptions
                  : Tab::mine);
  }
}

void NodesScreen::toggleSubscription(std::int64_t id) {
  const std::vector<NodeSubscription>& ordered = orderedSubscriptions();
  const auto it = m_expanded.find(id);
  const bool expanded = it != m_expanded.end() ? it->second : (!ordered.empty() && ordered.front().id == id);
  m_expanded[id] = !expanded;
  refreshBody();
}

// ---- requests ----

void NodesScreen::consumeSubscriptionTest(std::optional<std::int64_t> id) {
  if (!id || m_in.testNavigation.value() != id) return;
  m_in.testNavigation.set(std::nullopt);
  m_filterRow->search()->clear();
  m_in.nodes.filter().set(NodesFilter{});
  m_showSubscriptionsTab = true;
  ++m_tabGeneration;
  m_requestedSubscriptionId = id;
  m_expanded[*id] = true;
  testRequestedRun(QPointer<NodesScreen>(this), *id);
}

QCoro::Task<> NodesScreen::testRequestedRun(QPointer<NodesScreen> self, std::int64_t id) {
  self->m_testingSubscriptions.insert(id);
  self->refreshBody();
  while (self && self->m_in.nodes.testProgress().value().isRunning) {
    auto wait = self->m_in.clock.sleep(kTestPoll);
    co_await wait;
  }
  if (!self) co_return;
  std::optional<NodeSubscription> found;
  for (const NodeSubscription& s : self->m_in.subscriptions.subscriptions().value()) {
    if (s.id == id) found = s;
  }
  if (found) {
    SharedResult<> run = self->testSubscription(*found);
    co_await run;  // never fails: the test reports its own failure
  }
  if (!self) co_return;
  self->m_testingSubscriptions.erase(id);
  self->refreshBody();
}

void NodesScreen::consumeShowRequest(std::optional<std::int64_t> id) {
  if (!id || m_in.showRequest == nullptr || m_in.showRequest->value() != id) return;
  m_in.showRequest->set(std::nullopt);
  m_showSubscriptionsTab = true;
  ++m_tabGeneration;
  m_expanded[*id] = true;
  refresh();
}

void NodesScreen::consumeSidebarImport(std::optional<SidebarFreeImportRequest> request) {
  if (!request) return;
  m_in.freeImportRequest.set(std::nullopt);
  m_showSubscriptionsTab = true;
  ++m_tabGeneration;
  for (const std::int64_t id : request->subscriptionIds) {
    m_highlighted.insert(id);
    m_expanded[id] = true;
  }
  m_in.freeImport.start(*request);
  refresh();
}

// ---- node actions ----

void NodesScreen::onTestAll() {
  if (m_in.nodes.testProgress().value().isRunning || !m_testingNodes.empty()) return;
  testAllRun(QPointer<NodesScreen>(this), m_in.nodes.testAll());
}

QCoro::Task<> NodesScreen::testAllRun(QPointer<NodesScreen> self, SharedResult<> run) {
  auto waiting = failureOf(std::move(run));
  const RunOutcome outcome = co_await waiting;
  const std::exception_ptr error = outcome.error;
  if (!self) co_return;
  self->notify(
      error ? self->failure("Check failed", "检测失败", error) : self->text("Check complete", "检测完成"),
      true);
}

void NodesScreen::onUseNode(const Node& node) {
  std::optional<Node> listed;
  for (const Node& n : m_in.nodes.list()) {
    if (n.id == node.id) listed = n;
  }
  if (!listed || !canUseNode(*listed)) return;
  const MihomoStatus status = coreStatus();
  useNodeRun(QPointer<NodesScreen>(this), m_in, *listed,
             status == MihomoStatus::disconnected || status == MihomoStatus::error);
}

QCoro::Task<> NodesScreen::useNodeRun(QPointer<NodesScreen> self, NodesScreenInputs in, Node node,
                                      bool connectAfter) {
  try {
    auto select = in.selectNode(node);
    co_await select;
    if (connectAfter) {
      auto connecting = in.connect();
      co_await connecting;
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (in.log) {
      in.log(LogLevel::Error, QStringLiteral("connection"),
             QStringLiteral("Node selection/connection failed nodeId=") + QString::number(node.id) +
                 QStringLiteral(": ") + errorText(error) + QLatin1Char('\n'));
    }
    if (self) self->notify(self->failure("Connection failed", "连接失败", error), false);
    co_return;
  }
  if (!self) co_return;
  self->notify(
      (connectAfter ? self->text("Connected to", "已连接到") : self->text("Switched to", "已切换到")) +
          QLatin1Char(' ') + quoted(node.name),
      false);
}

void NodesScreen::onTestNode(const Node& node) {
  if (m_in.nodes.testProgress().value().isRunning || !m_testingNodes.empty()) return;
  m_testingNodes.insert(node.id);
  refreshBody();
  refreshHeader();
  testNodeRun(QPointer<NodesScreen>(this), node);
}

QCoro::Task<> NodesScreen::testNodeRun(QPointer<NodesScreen> self, Node node) {
  std::exception_ptr error;
  try {
    auto run = self->m_in.nodes.testNode(node.id);
    co_await run;
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) co_return;
  if (error) {
    self->notify(self->failure("Check failed", "检测失败", error), true);
  } else {
    Node shown = node;
    for (const Node& n : self->m_in.nodes.list()) {
      if (n.id == node.id) shown = n;
    }
    self->notify(self->text("Check complete", "检测完成") + QStringLiteral(": Ping ") +
                     latencyNoticeText(self, shown.pingLatencyMs) + QStringLiteral(" · ") +
                     self->text("Connection", "真连接") + QLatin1Char(' ') +
                     latencyNoticeText(self, shown.latencyMs),
                 true);
  }
  self->m_testingNodes.erase(node.id);
  self->refreshBody();
  self->refreshHeader();
}

void NodesScreen::onTestSelectedNodes(const std::vector<Node>& nodes, NodeTestMode mode) {
  if (nodes.empty() || m_in.nodes.testProgress().value().isRunning || !m_testingNodes.empty()) return;
  std::vector<std::int64_t> ids;
  for (const Node& node : nodes) {
    ids.push_back(node.id);
    m_testingNodes.insert(node.id);
  }
  refreshBody();
  refreshHeader();
  testSelectedRun(QPointer<NodesScreen>(this), std::move(ids), mode);
}

QCoro::Task<> NodesScreen::testSelectedRun(QPointer<NodesScreen> self, std::vector<std::int64_t> ids,
                                           NodeTestMode mode) {
  std::exception_ptr error;
  try {
    auto run = mode == NodeTestMode::ping ? self->m_in.nodes.testPingNodes(ids)
                                          : self->m_in.nodes.testConnectionNodes(ids);
    co_await run;
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) co_return;
  if (error) self->notify(self->failure("Check failed", "检测失败", error), true);
  for (const std::int64_t id : ids) self->m_testingNodes.erase(id);
  self->refreshBody();
  self->refreshHeader();
}

void NodesScreen::onDeleteNodes(const std::vector<Node>& nodes) {
  if (nodes.empty()) return;
  deleteNodesRun(QPointer<NodesScreen>(this), nodes);
}

QCoro::Task<> NodesScreen::deleteNodesRun(QPointer<NodesScreen> self, std::vector<Node> nodes) {
  const QString undo = self->text("This cannot be undone.", "此操作不可撤销。");
  const QString question =
      nodes.size() > 1
          ? pickCount(qint64(nodes.size()), QStringLiteral("Delete the selected {count} node?"),
                      QStringLiteral("Delete the selected {count} nodes?"), DesktopLocaleScope::of(self),
                      QStringLiteral("确定要删除选中的 {count} 个节点？")) +
                QLatin1Char(' ') + undo
          : self->text("Delete", "确定要删除") + QLatin1Char(' ') + quoted(nodes.front().name) +
                QLatin1Char('?') + QLatin1Char(' ') + undo;
  auto asking =
      showConfirmation(self, {self->text("Delete node", "删除节点"), question, self->text("Delete", "删除")});
  const bool yes = co_await asking;
  if (!self || !yes) co_return;
  std::exception_ptr error;
  try {
    if (nodes.size() == 1) {
      auto run = self->m_in.nodes.deleteNode(nodes.front().id);
      co_await run;
    } else {
      std::set<std::int64_t> ids;
      for (const Node& node : nodes) ids.insert(node.id);
      auto run = self->m_in.nodes.deleteNodes(std::move(ids));
      co_await run;
    }
    if (!self) co_return;
    self->m_in.subscriptions.reload();
  } catch (...) {
    error = std::current_exception();
  }
  if (self && error) self->notify(self->failure("Delete failed", "删除失败", error), true);
}

void NodesScreen::onReorder(const std::vector<std::int64_t>& ids) {
  reorderRun(QPointer<NodesScreen>(this), m_in.nodes.reorderNodes(ids));
}

QCoro::Task<> NodesScreen::reorderRun(QPointer<NodesScreen> self, SharedResult<> run) {
  try {
    co_await run;
  } catch (...) {
    if (self) self->notify(self->text("Could not save order. Please retry.", "保存排序失败，请重试"), false);
  }
}

// ---- subscription actions ----

void NodesScreen::connectSubscription(const NodeSubscription& subscription) {
  QPointer<NoticeHost> notices = NoticeHost::of(this);
  const auto run = m_in.connectSubscription;
  if (m_in.navigate) m_in.navigate(QStringLiteral("/home"));
  // The page may be gone from here on.
  if (!run) return;
  SharedResult<> started = run(subscription);
  started.onDone([started, notices] {
    try {
      started.get();
    } catch (...) {
      const QString text =
          loggedUserErrorText(std::current_exception(), QStringLiteral("Subscription connection failed"));
      if (notices) notices->show(text);
    }
  });
}

void NodesScreen::refreshSubscription(const NodeSubscription& subscription) {
  if (m_refreshing.count(subscription.id)) return;
  m_refreshing.insert(subscription.id);
  refreshBody();
  refreshSubscriptionRun(QPointer<NodesScreen>(this), subscription.id,
                         m_in.subscriptions.refreshSubscription(subscription.id));
}

QCoro::Task<> NodesScreen::refreshSubscriptionRun(QPointer<NodesScreen> self, std::int64_t id,
                                                  SharedResult<> run) {
  auto waiting = failureOf(std::move(run));
  const RunOutcome outcome = co_await waiting;
  const std::exception_ptr error = outcome.error;
  if (!self) co_return;
  self->notify(error ? self->failure("Refresh failed", "刷新失败", error)
                     : self->text("Subscription refreshed", "订阅已刷新"),
               false);
  self->m_refreshing.erase(id);
  self->refreshBody();
}

SharedResult<> NodesScreen::testSubscription(const NodeSubscription& subscription) {
  if (subscription.nodeIds.empty() || m_in.nodes.testProgress().value().isRunning ||
      !m_testingNodes.empty() || m_refreshing.count(subscription.id)) {
    return SharedResult<>::completed();
  }
  m_testingSubscriptions.insert(subscription.id);
  refreshBody();
  return SharedResult<>::run(testSubscriptionRun(QPointer<NodesScreen>(this), subscription.id,
                                                 m_in.nodes.testNodes(subscription.nodeIds)));
}

QCoro::Task<> NodesScreen::testSubscriptionRun(QPointer<NodesScreen> self, std::int64_t id,
                                               SharedResult<> run) {
  auto waiting = failureOf(std::move(run));
  const RunOutcome outcome = co_await waiting;
  const std::exception_ptr error = outcome.error;
  if (!self) co_return;
  if (error) self->notify(self->failure("Check failed", "检测失败", error), false);
  self->m_testingSubscriptions.erase(id);
  self->refreshBody();
}

void NodesScreen::deleteSubscription(const NodeSubscription& subscription) {
  const QString question = text("Delete the subscription and its nodes", "删除订阅及其中节点") +
                           QLatin1Char(' ') + quoted(subscription.name) + QLatin1Char('?');
  SharedResult<bool> asking =
      showConfirmation(this, {text("Delete subscription", "删除订阅"), question, text("Delete", "删除")});
  SubscriptionsNotifier* subscriptions = &m_in.subscriptions;
  const auto unhandled = m_in.unhandled;
  const std::int64_t id = subscription.id;
  asking.onDone([asking, subscriptions, unhandled, id] {
    bool yes = false;
    try {
      yes = asking.get();
    } catch (...) {
    }
    if (!yes) return;
    SharedResult<> removing = subscriptions->deleteSubscription(id);
    // Not handled here: a failure goes to the application's hook.
    removing.onDone([removing, unhandled] {
      try {
        removing.get();
      } catch (...) {
        if (unhandled) unhandled(std::current_exception());
      }
    });
  });
}

}  // namespace zelk
