/*
 * Lists subscriptions as collapsible sections, each with a header of actions and a node table that
 * is created when the section first opens. update() stores the page's inputs and rebuild() decides
 * which sections are open, divides the height among their tables, filters the nodes and passes the
 * result to each section's apply(). Widgets and node lists are kept by subscription id between
 * rebuilds, so an unchanged list stays the same object and apply() can return early. User actions
 * leave through callbacks, and a toggle takes effect when the caller sends new inputs. Connection
 * progress reaches the headers by signal, without a rebuild.
 */
#include "features/nodes/views/subscriptions_view.h"

#include <algorithm>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimeZone>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/nodes/views/subscription_connect_button.h"
#include "features/nodes/views/nodes_page_parts.h"

namespace zelk {

namespace {

constexpr char32_t kExpandedGlyph = 0xE5CF;      // expand_more
constexpr char32_t kCollapsedGlyph = 0xE5CC;     // chevron_right
constexpr char32_t kSubscriptionGlyph = 0xE2C4;  // cloud_download
constexpr char32_t kRefreshGlyphSub = 0xE5D5;
constexpr char32_t kTestGlyphSub = 0xE9E4;
constexpr char32_t kDeleteGlyphSub = 0xE92E;
constexpr int kSectionHeaderBody = 56;
// The floor for a table's height, and the value used when no section is open.
constexpr int kMinTableHeight = 72;

// The section's header, which opens and closes the section on a click.
class SubscriptionHeaderBar final : public QWidget {
 public:
  using QWidget::QWidget;
  // Called for the accessible press action; mouse clicks go through the section's event filter
  // instead.
  std::function<void()> toggle;
  // A copy of the section's open state, written by refreshHeader() so that the accessible
  // interface can read it from the widget alone.
  bool expanded = false;
};

// To a screen reader the header is a button named after the subscription
// that says whether the section is open and opens or closes it when pressed.
class SubscriptionHeaderAccessible final : public QAccessibleWidget {
 public:
  explicit SubscriptionHeaderAccessible(SubscriptionHeaderBar* bar)
      : QAccessibleWidget(bar, QAccessible::Button) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    const bool expanded = static_cast<const SubscriptionHeaderBar*>(widget())->expanded;
    state.expandable = true;
    state.expanded = expanded;
    state.collapsed = !expanded;
    return state;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  // Other action names are ignored, as is a press while no toggle is set.
  void doAction(const QString& name) override {
    auto* bar = static_cast<SubscriptionHeaderBar*>(widget());
    if (name == pressAction() && bar->toggle) bar->toggle();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

// The bar has no Q_OBJECT, so the class name Qt passes is that of QWidget and can't identify it;
// the cast can. Null leaves the object to Qt's other factories.
QAccessibleInterface* subscriptionHeaderAccessibleFactory(const QString&, QObject* object) {
  auto* bar = dynamic_cast<SubscriptionHeaderBar*>(object);
  return bar != nullptr ? new SubscriptionHeaderAccessible(bar) : nullptr;
}

QString subText(const QObject* context, const char* en, const char* zh) {
  return DesktopI18nContext::tr(context, QString::fromUtf8(en), QString::fromUtf8(zh));
}

// The text is a character of the icon font, so the button has no readable name until retranslate()
// sets one. Sections pass an empty key because the object names contain the id, which apply()
// learns later.
QToolButton* iconButton(QWidget* parent, char32_t glyph, const QString& key, bool danger = false) {
  auto* button = new QToolButton(parent);
  button->setObjectName(key);
  button->setText(AppTheme::icon(glyph));
  button->setFont(AppTheme::iconFont(18));
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setFixedSize(30, 30);
  button->setStyleSheet(
      danger ? QStringLiteral("QToolButton { color: #EF4444; } QToolButton:disabled { color: #5A6478; }")
             : QStringLiteral("QToolButton { color: #8A94A8; } QToolButton:disabled { color: #3A4254; }"));
  return button;
}

// One shared empty list, so that two collapsed sections' inputs compare equal by pointer and don't
// force a new apply().
const NodeList& noNodes() {
  static const NodeList none = std::make_shared<const std::vector<Node>>();
  return none;
}

// The same object, or an equal copy (a new list from the page).
bool sameSubscription(const std::shared_ptr<const NodeSubscription>& a,
                      const std::shared_ptr<const NodeSubscription>& b) {
  // Equal pointers spare the comparison by value. When the pointers differ, both must be non-null.
  return a == b || *a == *b;
}

// Whether a section would show the same: its node list is known by identity.
bool sameSectionInputs(const SubscriptionSection::Inputs& a, const SubscriptionSection::Inputs& b) {
  // A field added to Inputs must be compared here too, or apply() would drop a change of that
  // field alone. The subscription comes last, so its comparison by value is reached after the
  // other fields match.
  return a.shownNodes == b.shownNodes && a.nodeCount == b.nodeCount && a.expanded == b.expanded &&
         a.tableHeight == b.tableHeight && a.refreshing == b.refreshing && a.testing == b.testing &&
         a.busy == b.busy && a.currentNodeId == b.currentNodeId && a.coreConnected == b.coreConnected &&
         a.testRunning == b.testRunning && a.testingNodeIds == b.testingNodeIds &&
         sameSubscription(a.subscription, b.subscription);
}

}  // namespace

QString subscriptionUpdatedText(const QObject* context, const std::optional<WallTime>& updatedAt) {
  if (!updatedAt) return subText(context, "Never updated", "未刷新");
  // Qt takes milliseconds since the epoch; the text is then given in the system's time zone, to
  // the minute.
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(updatedAt->time_since_epoch()).count(),
      QTimeZone::systemTimeZone());
  return local.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Splits what remains of the height equally among the open tables, after 68 pixels per
// subscription, 16 overall and 38 per open section. With 800 available, 3 subscriptions and 2
// open, 800 - (204 + 16 + 76) = 504 leaves 252 for each. With 300 available the share would be 2,
// so the floor of 72 applies and the page scrolls.
int subscriptionTableHeight(std::optional<int> available, int subscriptions, int expanded) {
  // Also keeps the division below from dividing by zero.
  if (expanded <= 0) return kMinTableHeight;
  const long long h = available.value_or(kMinTableHeight);
  const long long left = h - (68LL * subscriptions + 16 + 38LL * expanded);
  return int(std::max<long long>(kMinTableHeight, left / expanded));
}

// Builds the parts that need no subscription. The connect button and the table need the inputs, so
// apply() adds them later.
SubscriptionSection::SubscriptionSection(const SubscriptionsViewActions& actions,
                                         State<SubscriptionConnectionProgress>& progress, QWidget* parent)
    : QFrame(parent), m_actions(actions), m_progress(progress) {
  setObjectName(QStringLiteral("subscription-section"));
  setStyleSheet(
      QStringLiteral("QFrame#subscription-section { background: #161B26; border: 1px solid #262C3A;"
                     " border-radius: 10px; }"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(0);

  // A static local is initialised once per process, so however many sections are made, the factory
  // is installed once.
  static const bool accessible = (QAccessible::installFactory(&subscriptionHeaderAccessibleFactory), true);
  Q_UNUSED(accessible);
  auto* header = new SubscriptionHeaderBar(this);
  header->toggle = [this] {
    if (!m_actions.toggle) return;
    // The callback is copied first, so the function being run stays valid whatever the call does
    // to this section.
    const auto toggle = m_actions.toggle;
    toggle(m_in.subscription->id);
  };
  m_header = header;
  m_header->setFixedHeight(kSectionHeaderBody);
  m_header->setCursor(Qt::PointingHandCursor);
  // The header bar has no mouse handling of its own; eventFilter() turns its clicks into toggles.
  m_header->installEventFilter(this);
  auto* row = new QHBoxLayout(m_header);
  row->setContentsMargins(12, 6, 10, 6);
  row->setSpacing(8);
  m_arrow = new QLabel(m_header);
  m_arrow->setFont(AppTheme::iconFont(20));
  m_arrow->setStyleSheet(QStringLiteral("color: #8A94A8;"));
  auto* icon = new QLabel(AppTheme::icon(kSubscriptionGlyph), m_header);
  icon->setFont(AppTheme::iconFont(20));
  icon->setStyleSheet(QStringLiteral("color: #3B82F6;"));
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  m_title = new OverflowTooltipText(QString(), m_header);
  m_title->setObjectName(QStringLiteral("subscription-title"));
  QFont titleFont = m_title->font();
  titleFont.setPixelSize(14);
  titleFont.setWeight(QFont::DemiBold);
  m_title->setFont(titleFont);
  m_title->setColor(QColor(0xE5E7EB));
  // An ignored width hint lets a long name shrink with the header instead of widening it.
  m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_subtitle = new QLabel(m_header);
  m_subtitle->setTextFormat(Qt::PlainText);
  m_subtitle->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
  m_subtitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  titles->addWidget(m_title);
  titles->addWidget(m_subtitle);
  row->addWidget(m_arrow);
  row->addWidget(icon);
  row->addLayout(titles, 1);

  m_refresh = iconButton(m_header, kRefreshGlyphSub, QString());
  m_refreshSpinner = new BusySpinner(16, m_header);
  m_test = iconButton(m_header, kTestGlyphSub, QString());
  m_testSpinner = new BusySpinner(16, m_header);
  m_delete = iconButton(m_header, kDeleteGlyphSub, QString(), true);
  // The subscription is looked up when the button is clicked, so these connections stay right as
  // the inputs are replaced.
  connect(m_refresh, &QToolButton::clicked, this, [this] { run(m_actions.refresh); });
  connect(m_test, &QToolButton::clicked, this, [this] { run(m_actions.test); });
  connect(m_delete, &QToolButton::clicked, this, [this] { run(m_actions.remove); });
  // Kept so that apply() can insert the connect button into this row.
  m_connectSlot = row;
  row->addWidget(m_refresh);
  row->addWidget(m_refreshSpinner);
  row->addWidget(m_test);
  row->addWidget(m_testSpinner);
  row->addWidget(m_delete);
  column->addWidget(m_header);

  m_divider = new QFrame(this);
  m_divider->setFixedHeight(1);
  m_divider->setStyleSheet(QStringLiteral("background: #262C3A; border: none;"));
  column->addWidget(m_divider);
  // A signal that arrives before the first apply() does nothing, because refreshHeader() returns
  // while there is no connect button.
  connect(&m_progress, &StateNotifier::changed, this, &SubscriptionSection::refreshHeader);
}

// Needs a subscription set by apply(). An empty action is skipped.
void SubscriptionSection::run(const std::function<void(const NodeSubscription&)>& action) const {
  // Held for the call: the action may update the tab, which replaces the inputs.
  const std::shared_ptr<const NodeSubscription> subscription = m_in.subscription;
  if (action) action(*subscription);
}

// True for the section whose own subscription is in the run. During another subscription's run the
// refresh, test and delete buttons here are not blocked by it.
bool SubscriptionSection::connectingThis() const {
  const SubscriptionConnectionProgress& p = m_progress.value();
  return p.phase != SubscriptionConnectionPhase::idle && p.phase != SubscriptionConnectionPhase::failed &&
         p.subscriptionId == m_in.subscription->id;
}

void SubscriptionSection::apply(Inputs inputs) {
  // The connect button is made in the first call and kept, so its absence marks that call, which
  // must not be skipped.
  const bool firstTime = m_connect == nullptr;
  // The tab hands every section its inputs on each change of the page; a
  // toggle or a keystroke changes few of them, and applying hundreds of
  // unchanged sections again would cost more than the change.
  if (!firstTime && sameSectionInputs(m_in, inputs)) {
    // Point into the newest list, so that no section keeps an old one alive.
    m_in.subscription = std::move(inputs.subscription);
    return;
  }
  m_in = std::move(inputs);
  const std::int64_t id = m_in.subscription->id;
  setObjectName(QStringLiteral("subscription-section"));
  // The id goes into a property because the style sheet selects the frame by its object name,
  // which must therefore be the same for every section.
  setProperty("subscriptionId", QVariant::fromValue<qint64>(id));
  m_header->setObjectName(QStringLiteral("subscription-header-%1").arg(id));
  m_refresh->setObjectName(QStringLiteral("subscription-refresh-%1").arg(id));
  m_test->setObjectName(QStringLiteral("subscription-test-%1").arg(id));
  m_delete->setObjectName(QStringLiteral("subscription-delete-%1").arg(id));
  if (firstTime) {
    // The button fixes its id when it is made, so a section must keep the same subscription id for
    // life. rebuild() ensures this by looking sections up by id.
    m_connect = new SubscriptionConnectButton(
        id, [this] { run(m_actions.connect); }, true, m_progress, m_header);
    // Arrow, icon and titles hold places 0 to 2, so place 3 puts the button just before refresh.
    m_connectSlot->insertWidget(3, m_connect);
  }
  // Created on first opening and then kept, hidden while the section is closed, so reopening
  // doesn't build it again.
  if (m_in.expanded && m_table == nullptr) {
    NodesTableActions actions = m_actions.nodeActions;
    // Cleared in a local copy: tables inside sections get no edit or reorder callback, and the
    // shared actions keep theirs.
    actions.onEditNode = {};
    actions.onReorder = {};
    NodesTableOptions options;
    options.embedded = true;
    options.height = m_in.tableHeight;
    options.expand = false;
    options.sortByConnectionLatency = true;
    m_table = new NodesTable(m_in.shownNodes, actions, options, this);
    m_table->setObjectName(QStringLiteral("subscription-table-%1").arg(id));
    layout()->addWidget(m_table);
  }
  if (m_table != nullptr) {
    m_table->setVisible(m_in.expanded);
    // A hidden table is left out of date. Opening the section changes `expanded`, which gets past
    // the early return above and brings all of these values up to date together.
    if (m_in.expanded) {
      m_table->setNodes(m_in.shownNodes);
      m_table->setBodyHeight(m_in.tableHeight);
      m_table->setTestingNodeIds(m_in.testingNodeIds);
      m_table->setCurrentNodeId(m_in.currentNodeId);
      m_table->setCoreConnected(m_in.coreConnected);
      m_table->setTestRunning(m_in.testRunning);
    }
  }
  m_divider->setVisible(m_in.expanded);
  refreshHeader();
}

void SubscriptionSection::refreshHeader() {
  // No inputs have been applied yet, so there is no subscription to read.
  if (m_connect == nullptr) return;
  const bool connecting = connectingThis();
  m_arrow->setText(AppTheme::icon(m_in.expanded ? kExpandedGlyph : kCollapsedGlyph));
  m_title->setText(m_in.subscription->name);
  m_title->setAccessibleName(m_in.subscription->name);
  // Gives, for example, "Nodes 12 · Never updated". The count comes from before the page's filter.
  m_subtitle->setText(subText(this, "Nodes", "节点") + QLatin1Char(' ') + QString::number(m_in.nodeCount) +
                      QStringLiteral(" · ") + subscriptionUpdatedText(this, m_in.subscription->updatedAt));
  m_header->setAccessibleName(m_in.subscription->name);
  // The cast holds because the constructor makes m_header as this type.
  static_cast<SubscriptionHeaderBar*>(m_header)->expanded = m_in.expanded;
  // The button redraws its icon whenever told; a resize or a repeated
  // update changes nothing here.
  const bool allowed = !m_in.refreshing && !m_in.testing && !m_in.busy;
  if (allowed != m_connectAllowed) {
    m_connectAllowed = allowed;
    m_connect->setAllowed(allowed);
  }

  // Each spinner takes the place of its button while that work goes on.
  m_refresh->setVisible(!m_in.refreshing);
  m_refreshSpinner->setVisible(m_in.refreshing);
  m_refresh->setEnabled(!m_in.testing && !connecting);
  m_test->setVisible(!m_in.testing);
  m_testSpinner->setVisible(m_in.testing);
  // `busy` blocks testing and connecting but neither refreshing nor deleting. A subscription with
  // no known nodes has nothing to test.
  m_test->setEnabled(!m_in.refreshing && !m_in.busy && !connecting && m_in.nodeCount != 0);
  m_delete->setEnabled(!connecting);
  retranslate();
}

// Runs with each header refresh, so the tips follow the language. They also serve as accessible
// names, since the buttons' own text is just a glyph.
void SubscriptionSection::retranslate() {
  const std::pair<QToolButton*, QString> tips[] = {
      {m_refresh, subText(this, "Refresh", "刷新订阅")},
      {m_test, subText(this, "Test this subscription", "检测此订阅节点")},
      {m_delete, subText(this, "Delete", "删除订阅")},
  };
  for (const auto& [button, tip] : tips) {
    button->setToolTip(tip);
    button->setAccessibleName(tip);
  }
}

bool SubscriptionSection::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_header) {
    if (event->type() == QEvent::MouseButtonRelease) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // Acts on release inside the header, so dragging out before letting go cancels the click.
      if (mouse->button() == Qt::LeftButton && m_header->rect().contains(mouse->position().toPoint()) &&
          m_actions.toggle) {
        // The id and callback are copied because the toggle may bring new inputs, which replace
        // m_in during the call.
        const std::int64_t id = m_in.subscription->id;
        const auto toggle = m_actions.toggle;
        toggle(id);
        return true;
      }
    } else if (event->type() == QEvent::LanguageChange) {
      // Renews the translated subtitle and tips; the event then goes on to the base class.
      refreshHeader();
    }
  }
  return QFrame::eventFilter(watched, event);
}

// Puts the empty notice and the scroll area in one column. rebuild() shows one of them and hides
// the other.
SubscriptionsView::SubscriptionsView(SubscriptionsViewActions actions,
                                     State<SubscriptionConnectionProgress>& progress, QWidget* parent)
    : QWidget(parent), m_actions(std::move(actions)), m_progress(progress) {
  setObjectName(QStringLiteral("subscriptions-view"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  m_empty = new QWidget(this);
  m_empty->setObjectName(QStringLiteral("subscriptions-empty"));
  auto* emptyColumn = new QVBoxLayout(m_empty);
  emptyColumn->addStretch(1);
  auto* icon = new QLabel(AppTheme::icon(kSubscriptionGlyph), m_empty);
  icon->setFont(AppTheme::iconFont(40));
  icon->setStyleSheet(QStringLiteral("color: #5A6478;"));
  icon->setAlignment(Qt::AlignCenter);
  auto* text = new QLabel(subText(this, "No subscriptions", "暂无订阅"), m_empty);
  text->setObjectName(QStringLiteral("subscriptions-empty-text"));
  text->setAlignment(Qt::AlignCenter);
  text->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 14px;"));
  emptyColumn->addWidget(icon);
  emptyColumn->addWidget(text);
  emptyColumn->addStretch(1);
  column->addWidget(m_empty);

  m_scroll = new QScrollArea(this);
  m_scroll->setObjectName(QStringLiteral("subscriptions-scroll"));
  m_scroll->setWidgetResizable(true);
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_column = new QWidget(m_scroll);
  m_list = new QVBoxLayout(m_column);
  m_list->setContentsMargins(0, 0, 0, 0);
  m_list->setSpacing(kSectionGap);
  // The stretch stays behind the sections, which rebuild() inserts before it, and so holds them at
  // the top when they don't fill the page.
  m_list->addStretch(1);
  m_scroll->setWidget(m_column);
  column->addWidget(m_scroll);
}

// Null for an unknown id, and also for a section that has been destroyed, since the map holds
// QPointers.
SubscriptionSection* SubscriptionsView::section(std::int64_t id) const {
  const auto it = m_sections.find(id);
  return it == m_sections.end() ? nullptr : it->second.data();
}

// The inputs must have non-null `subscriptions` and `nodes`; rebuild() dereferences them.
void SubscriptionsView::update(SubscriptionsViewInputs inputs) {
  m_in = std::move(inputs);
  rebuild();
}

void SubscriptionsView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int before = m_tableHeight;
  int expanded = 0;
  const std::vector<NodeSubscription>& subscriptions = *m_in.subscriptions;
  for (std::size_t i = 0; i < subscriptions.size(); ++i) {
    const auto it = m_in.expanded.find(subscriptions[i].id);
    // Must follow the same rule as rebuild(), or the height compared below would be for a
    // different number of open sections.
    expanded += (it != m_in.expanded.end() ? it->second : i == 0) ? 1 : 0;
  }
  // A change of width alone, or of height while the tables stay at their floor, gives the same
  // value and costs no rebuild.
  if (subscriptionTableHeight(height(), int(subscriptions.size()), expanded) != before) rebuild();
}

// Works in two cached steps: the subscription's node ids become positions in the index, then the
// filter picks the positions to show. Each step is redone when what it depends on has changed.
// `entry` is updated even when the result is not.
NodeList SubscriptionsView::shownNodes(SectionNodes& entry,
                                       const std::shared_ptr<const NodeSubscription>& subscription,
                                       bool expanded) const {
  const NodeSearchIndex& index = *m_in.nodes;
  // Has to be worked out before entry.from is overwritten below. Equal ids in a new subscription
  // object still count as the same.
  const bool sameIds =
      entry.from && (entry.from == subscription || entry.from->nodeIds == subscription->nodeIds);
  // Always the newest, so that no entry keeps an old list alive.
  entry.from = subscription;
  if (entry.index != m_in.nodes || !sameIds) {
    entry.index = m_in.nodes;
    entry.positions.clear();
    for (const std::int64_t nodeId : subscription->nodeIds) {
      const int position = index.positionOf(nodeId);
      // Ids the index doesn't know are dropped, so the section's node count covers just the nodes
      // found.
      if (position >= 0) entry.positions.push_back(position);
    }
    // Clearing shownFrom makes the checks below fail and the list be worked out again. entry.shown
    // itself is kept, so that an equal result can go on using it.
    entry.shownPassing.reset();
    entry.shownPositions.clear();
    entry.shownFrom.reset();
  }
  // A collapsed section shows no table: its list waits until it opens.
  if (!expanded) return entry.shown ? entry.shown : noNodes();
  // Compares pointers alone: the same index and the same filter must give the same list.
  if (entry.shown && entry.shownFrom == m_in.nodes && entry.shownPassing == m_in.passing) return entry.shown;
  std::vector<int> positions;
  positions.reserve(entry.positions.size());
  for (const int position : entry.positions) {
    // No filter lets every node through. Otherwise the flags are indexed by position in the index:
    // positions 2, 5 and 9 with 5 not passing leave 2 and 9.
    if (!m_in.passing || (*m_in.passing)[std::size_t(position)]) positions.push_back(position);
  }
  // Equal positions mean equal nodes just within one index, so a new index requires building the
  // list again.
  const bool samePositions =
      entry.shown && entry.shownFrom == m_in.nodes && positions == entry.shownPositions;
  if (!samePositions) {
    std::vector<Node> shown;
    shown.reserve(positions.size());
    for (const int position : positions) shown.push_back(index.at(position));
    // A list that did not change keeps its identity, so the table keeps its order cache.
    if (!entry.shown || *entry.shown != shown)
      entry.shown = std::make_shared<const std::vector<Node>>(std::move(shown));
  }
  // Recorded even if the list was kept, so the next call with the same inputs can return early.
  entry.shownFrom = m_in.nodes;
  entry.shownPassing = m_in.passing;
  entry.shownPositions = std::move(positions);
  return entry.shown;
}

void SubscriptionsView::rebuild() {
  const std::vector<NodeSubscription>& subscriptions = *m_in.subscriptions;
  const bool none = subscriptions.empty();
  m_empty->setVisible(none);
  m_scroll->setVisible(!none);

  // The open sections are counted in a pass of their own, because the height given to each section
  // depends on the total.
  std::vector<bool> expandedFlags;
  int expandedCount = 0;
  for (std::size_t i = 0; i < subscriptions.size(); ++i) {
    const auto it = m_in.expanded.find(subscriptions[i].id);
    // An explicit entry wins; without one, the first subscription is open and the rest are closed.
    // If just the second has an entry, set to true, the first two are open.
    const bool expanded = it != m_in.expanded.end() ? it->second : i == 0;
    expandedFlags.push_back(expanded);
    expandedCount += expanded ? 1 : 0;
  }
  // Before the widget has a height no room is known, and the tables get the minimum.
  m_tableHeight = subscriptionTableHeight(height() > 0 ? std::optional<int>(height()) : std::nullopt,
                                          int(subscriptions.size()), expandedCount);

  std::map<std::int64_t, QPointer<SubscriptionSection>> kept;
  std::map<std::int64_t, SectionNodes> keptNodes;
  int position = 0;
  for (std::size_t i = 0; i < subscriptions.size(); ++i) {
    const NodeSubscription& subscription = subscriptions[i];
    // A repeated id is skipped and its first occurrence wins; otherwise one section would be
    // applied and moved twice.
    if (kept.count(subscription.id)) continue;
    // Shares the list's ownership: no copy of the node ids.
    const std::shared_ptr<const NodeSubscription> shared(m_in.subscriptions, &subscription);
    SectionNodes entry;
    // The old entry may be moved from, since the whole map is replaced at the end.
    if (const auto previous = m_sectionNodes.find(subscription.id); previous != m_sectionNodes.end())
      entry = std::move(previous->second);
    SubscriptionSection::Inputs in;
    in.subscription = shared;
    // Must come before the count, because it fills entry.positions, and the entry is moved away
    // after both.
    in.shownNodes = shownNodes(entry, shared, expandedFlags[i]);
    in.nodeCount = int(entry.positions.size());
    keptNodes[subscription.id] = std::move(entry);
    in.expanded = expandedFlags[i];
    in.tableHeight = m_tableHeight;
    in.refreshing = m_in.refreshing.count(subscription.id) != 0;
    in.testing = m_in.testing.count(subscription.id) != 0;
    in.busy = m_in.busy;
    in.testingNodeIds = m_in.testingNodeIds;
    in.currentNodeId = m_in.currentNodeId;
    in.coreConnected = m_in.coreConnected;
    in.testRunning = m_in.testRunning;

    QPointer<SubscriptionSection> section;
    // A section destroyed elsewhere leaves a null QPointer and is made anew.
    if (const auto it = m_sections.find(subscription.id); it != m_sections.end() && it->second) {
      section = it->second;
    } else {
      section = new SubscriptionSection(m_actions, m_progress, m_column);
    }
    section->apply(std::move(in));
    // `position` counts the sections placed so far, which is less than i after a skipped
    // duplicate. If the order 4, 7 becomes 7, 4, section 7 moves to place 0 and section 4 is then
    // already at place 1.
    if (m_list->indexOf(section.data()) != position) {
      m_list->removeWidget(section.data());
      m_list->insertWidget(position, section.data());
    }
    section->show();
    kept[subscription.id] = section;
    ++position;
  }
  for (auto& [id, section] : m_sections) {
    // Deleted later, not at once: a rebuild may be started by a callback from this very section,
    // whose handler is then still running.
    if (!kept.count(id) && section) section->deleteLater();
  }
  // Replaced last, since the loops above read the old maps. Cached node lists of removed
  // subscriptions go with them.
  m_sections = std::move(kept);
  m_sectionNodes = std::move(keptNodes);
}

}  // namespace zelk
