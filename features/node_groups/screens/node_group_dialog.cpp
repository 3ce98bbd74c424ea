#include "features/node_groups/screens/node_group_dialog.h"

#include <algorithm>
#include <limits>
#include <set>

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/base/error_text.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/nodes/models/node_probe_url.h"
#include "features/nodes/views/node_cells.h"
#include "features/nodes/views/node_group_strategy_texts.h"
#include "features/nodes/views/nodes_page_parts.h"
#include "ui/theme/text_scale.h"
#include "ui/theme/theme.h"
#include "ui/widgets/desktop_toolbar.h"
#include "ui/widgets/dialog_buttons.h"
#include "ui/widgets/feature_help_button.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/plain_tooltip.h"

namespace zelk {

namespace {

constexpr char32_t kGroupDialogGlyph = 0xE53B;
constexpr char32_t kGroupDialogClose = 0xE5CD;
constexpr char32_t kAdvancedOpenGlyph = 0xE5CE;    // expand_less
constexpr char32_t kAdvancedClosedGlyph = 0xE5CF;  // expand_more

QString groupText(const QObject* context, const char* en, const char* zh) {
  return DesktopI18nContext::tr(context, QString::fromUtf8(en), QString::fromUtf8(zh));
}

// A flat button whose words wrap within its width: the long hint of a
// subscription not yet tested never widens the member list past its view
// (which hid every section's counter and each member's address).
class WrappingTextButton final : public QPushButton {
 public:
  using QPushButton::QPushButton;
  QSize sizeHint() const override { return {kNarrowest, minimumHeight()}; }
  QSize minimumSizeHint() const override { return {kNarrowest, minimumHeight()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(isEnabled() ? QColor(0x8A94A8) : QColor(0x5A6478));
    painter.setFont(font());
    painter.drawText(rect().adjusted(kPadding, kPadding, -kPadding, -kPadding),
                     Qt::AlignCenter | Qt::TextWordWrap, text());
  }

 private:
  static constexpr int kNarrowest = 120;
  static constexpr int kPadding = 12;
};

QLabel* smallLabel(QWidget* parent, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
  return label;
}

QString elide(const QLabel* label, const QString& text, int width) {
  return QFontMetrics(label->font()).elidedText(text, Qt::ElideRight, std::max(20, width));
}

}  // namespace

std::int64_t nodeGroupWholeNumber(const QString& text, std::int64_t fallback) {
  const QString t = text.trimmed();
  if (t.isEmpty() || t.size() > 12) return fallback;
  int start = (t[0] == u'+' || t[0] == u'-') ? 1 : 0;
  if (start == t.size()) return fallback;
  for (int i = start; i < t.size(); ++i) {
    if (t[i] < u'0' || t[i] > u'9') return fallback;
  }
  bool ok = false;
  const qlonglong value = t.toLongLong(&ok);
  if (!ok || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return fallback;
  }
  return value;
}

// ---- member list ----

NodeGroupMemberList::NodeGroupMemberList(Actions actions, QWidget* parent)
    : QFrame(parent), m_actions(std::move(actions)) {
  setObjectName(QStringLiteral("node-group-member-list"));
  setStyleSheet(
      QStringLiteral("QFrame#node-group-member-list { border: 1px solid #262C3A; border-radius: 8px; }"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(1, 1, 1, 1);
  m_hint = new QLabel(this);
  m_hint->setAlignment(Qt::AlignCenter);
  m_hint->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px; padding: 24px;"));
  column->addWidget(m_hint);
  m_scroll = new QScrollArea(this);
  m_scroll->setObjectName(QStringLiteral("node-group-member-scroll"));
  m_scroll->setWidgetResizable(true);
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_rows = new QWidget(m_scroll);
  auto* rows = new QVBoxLayout(m_rows);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  m_scroll->setWidget(m_rows);
  column->addWidget(m_scroll);
}

void NodeGroupMemberList::update(std::vector<NodeGroupMemberSection> sections,
                                 std::vector<std::int64_t> chosen, bool enabled) {
  m_sections = std::move(sections);
  m_enabled = enabled;
  const std::set<std::int64_t> picked(chosen.begin(), chosen.end());
  m_hint->setText(groupText(this, "Add nodes on the Nodes page first", "请先在「节点」页添加节点"));
  m_hint->setVisible(m_sections.empty());
  m_scroll->setVisible(!m_sections.empty());
  // The rows are rebuilt in the same scrolled widget, so the position stays.
  const int position = m_scroll->verticalScrollBar()->value();
  auto* rows = static_cast<QVBoxLayout*>(m_rows->layout());
  while (QLayoutItem* item = rows->takeAt(0)) {
    if (QWidget* old = item->widget()) {
      // Deleted later (a tick box may be the sender right now); out of sight and unnamed until then.
      old->hide();
      old->setObjectName(QString());
      for (QObject* child : old->findChildren<QObject*>()) child->setObjectName(QString());
      old->deleteLater();
    }
    delete item;
  }
  const auto divider = [this, rows] {
    auto* line = new QFrame(m_rows);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: #262C3A; border: none;"));
    rows->addWidget(line);
  };
  for (std::size_t s = 0; s < m_sections.size(); ++s) {
    const NodeGroupMemberSection& section = m_sections[s];
    const QString ending =
        section.subscription ? QString::number(section.subscription->id) : QStringLiteral("mine");
    auto* header = new QWidget(m_rows);
    header->setObjectName(QStringLiteral("node-group-source-") + ending);
    header->setStyleSheet(QStringLiteral("background: rgba(255,255,255,0.03);"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(10, 6, 12, 6);
    auto* tick = new QCheckBox(header);
    tick->setObjectName(QStringLiteral("node-group-source-select-") + ending);
    tick->setTristate(true);
    int count = 0;
    for (const Node& node : section.members) count += picked.count(node.id) ? 1 : 0;
    tick->setCheckState(count == 0                             ? Qt::Unchecked
                        : count == int(section.members.size()) ? Qt::Checked
                                                               : Qt::PartiallyChecked);
    tick->setEnabled(m_enabled && !section.members.empty());
    const QString title = section.subscription ? groupText(this, "Subscriptions", "订阅节点") +
                                                     QStringLiteral(" · ") + section.subscription->name
                                               : groupText(this, "My nodes", "我的节点");
    tick->setAccessibleName(title);
    // Every change of state, not only a click: a screen reader's toggle
    // action changes the box without clicking it. The state is set above,
    // before this connection, and the rows are rebuilt after each change.
    connect(tick, &QCheckBox::stateChanged, this, [this, s] {
      if (m_enabled && s < m_sections.size() && m_actions.toggleSection)
        m_actions.toggleSection(m_sections[s]);
    });
    auto* titleLabel = new QLabel(header);
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titleLabel->setStyleSheet(QStringLiteral("color: #E5E7EB; font-size: 13px; font-weight: 600;"));
    titleLabel->setText(elide(titleLabel, title, 360));
    setPlainToolTip(titleLabel, titleLabel->text() == title ? QString() : title);
    auto* counter = smallLabel(
        header, QString::number(count) + QStringLiteral(" / ") + QString::number(section.members.size()));
    counter->setObjectName(QStringLiteral("node-group-source-count-") + ending);
    headerRow->addWidget(tick);
    headerRow->addWidget(titleLabel, 1);
    headerRow->addWidget(counter);
    rows->addWidget(header);
    divider();
    if (section.subscription && section.members.empty()) {
      const std::int64_t id = section.subscription->id;
      auto* test = new WrappingTextButton(m_rows);
      test->setObjectName(QStringLiteral("node-group-subscription-test-") + QString::number(id));
      test->setMinimumHeight(120);
      test->setCursor(Qt::PointingHandCursor);
      test->setText(DesktopI18nContext::trKey(
          this, section.anyTested ? QStringLiteral("nodeGroups.subscriptionNoAvailable")
                                  : QStringLiteral("nodeGroups.subscriptionNeedsTest")));
      test->setAccessibleName(test->text());
      test->setEnabled(m_enabled);
      connect(test, &QPushButton::clicked, this, [this, id] {
        if (m_enabled && m_actions.testSubscription) m_actions.testSubscription(id);
      });
      rows->addWidget(test);
      divider();
      continue;
    }
    for (const Node& node : section.members) {
      auto* row = new QWidget(m_rows);
      row->setObjectName(QStringLiteral("node-group-member-") + QString::number(node.id));
      row->setProperty("nodeId", QVariant::fromValue<qint64>(node.id));
      row->setCursor(m_enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
      row->installEventFilter(this);
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(10, 6, 12, 6);
      auto* box = new QCheckBox(row);
      box->setChecked(picked.count(node.id) != 0);
      box->setEnabled(m_enabled);
      box->setAccessibleName(node.name);
      const std::int64_t nodeId = node.id;
      // As the source's tick box: a screen reader toggles without a click.
      connect(box, &QCheckBox::toggled, this, [this, nodeId] {
        if (m_enabled && m_actions.toggleNode) m_actions.toggleNode(nodeId);
      });
      auto* flag = new QLabel(flagEmoji(node.country), row);
      auto* texts = new QVBoxLayout;
      texts->setSpacing(1);
      auto* nameLine = new QHBoxLayout;
      auto* name = new QLabel(row);
      name->setTextFormat(Qt::PlainText);
      name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      name->setStyleSheet(QStringLiteral("color: #E5E7EB; font-size: 13px;"));
      name->setText(elide(name, node.name, 260));
      setPlainToolTip(name, name->text() == node.name ? QString() : node.name);
      auto* host = new QLabel(node.hostPort(), row);
      host->setTextFormat(Qt::PlainText);
      host->setFont(AppTheme::monoFont(11));
      host->setStyleSheet(QStringLiteral("color: #5A6478;"));
      nameLine->addWidget(name, 1);
      nameLine->addWidget(host);
      texts->addLayout(nameLine);
      texts->addWidget(new NodeGroupLatencies(node, row));
      line->addWidget(box);
      line->addWidget(flag);
      line->addLayout(texts, 1);
      rows->addWidget(row);
      divider();
    }
  }
  rows->addStretch(1);
  m_rows->adjustSize();
  m_scroll->verticalScrollBar()->setValue(position);
}

bool NodeGroupMemberList::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    auto* row = qobject_cast<QWidget*>(watched);
    if (row != nullptr && mouse->button() == Qt::LeftButton && m_enabled && m_actions.toggleNode &&
        row->rect().contains(mouse->position().toPoint())) {
      const std::int64_t id = row->property("nodeId").toLongLong();
      const auto toggle = m_actions.toggleNode;
      toggle(id);
      return true;
    }
  }
  return QFrame::eventFilter(watched, event);
}

// ---- dialog ----

NodeGroupDialog::NodeGroupDialog(NodeGroupDialogInputs inputs, std::optional<NodeGroup> edit, QWidget* parent)
    : QFrame(parent), m_in(std::move(inputs)), m_edit(std::move(edit)) {
  setObjectName(QStringLiteral("node-group-dialog"));
  setStyleSheet(modalDialogStyleSheet(objectName()));
  const qreal scale = appTextScale();
  setFixedSize(int(kWidth * scale), int(kHeight * scale));
  if (m_edit) {
    m_strategy = m_edit->strategy;
    for (const std::int64_t id : m_edit->nodeIds) {
      if (std::find(m_selected.begin(), m_selected.end(), id) == m_selected.end()) m_selected.push_back(id);
    }
  }
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(8);

  auto* titleRow = new QHBoxLayout;
  auto* icon = new QLabel(AppTheme::icon(kGroupDialogGlyph), this);
  icon->setFont(AppTheme::iconFont(20));
  icon->setStyleSheet(QStringLiteral("color: #3B82F6;"));
  auto* title =
      new QLabel(m_edit ? text("Edit node group", "编辑节点组") : text("New node group", "新建节点组"), this);
  title->setStyleSheet(QStringLiteral("color: #E5E7EB; font-size: 16px; font-weight: 600;"));
  auto* close = new QToolButton(this);
  close->setObjectName(QStringLiteral("node-group-close"));
  close->setText(AppTheme::icon(kGroupDialogClose));
  close->setFont(AppTheme::iconFont(18));
  close->setAutoRaise(true);
  close->setAccessibleName(text("Close", "关闭"));
  connect(close, &QToolButton::clicked, this, [this] { this->close(); });
  titleRow->addWidget(icon);
  titleRow->addWidget(title);
  titleRow->addWidget(new FeatureHelpButton(FeatureHelpTopic::nodeGroups, this));
  titleRow->addStretch(1);
  titleRow->addWidget(close);
  column->addLayout(titleRow);

  auto* fields = new QHBoxLayout;
  auto* nameBox = new QVBoxLayout;
  nameBox->addWidget(smallLabel(this, text("Name", "名称")));
  m_name = new QLineEdit(m_edit ? m_edit->name : QString(), this);
  m_name->setObjectName(QStringLiteral("node-group-name"));
  m_name->setPlaceholderText(text("e.g. Gaming route", "例如：游戏专线"));
  m_name->setAccessibleName(text("Name", "名称"));
  nameBox->addWidget(m_name);
  auto* strategyBox = new QVBoxLayout;
  strategyBox->addWidget(smallLabel(this, text("Distribution strategy", "分发策略")));
  m_strategyField = new DesktopDropdown<NodeGroupStrategy>(m_strategy, {}, {}, {}, std::nullopt, 288, this);
  m_strategyField->setObjectName(QStringLiteral("node-group-strategy"));
  m_strategyField->setAccessibleName(text("Distribution strategy", "分发策略"));
  strategyBox->addWidget(m_strategyField);
  fields->addLayout(nameBox, 1);
  fields->addLayout(strategyBox, 1);
  column->addLayout(fields);
  m_description = smallLabel(this, QString());
  m_description->setWordWrap(true);
  column->addWidget(m_description);

  auto* memberLine = new QHBoxLayout;
  memberLine->addWidget(smallLabel(this, text("Member nodes", "成员节点")));
  memberLine->addStretch(1);
  m_counter = smallLabel(this, QString());
  m_counter->setObjectName(QStringLiteral("node-group-counter"));
  memberLine->addWidget(m_counter);
  column->addLayout(memberLine);
  auto* orderLine = new QHBoxLayout;
  m_sortField = new DesktopDropdown<NodeGroupMemberSort>(m_sort, {}, {}, {}, std::nullopt, 288, this);
  m_sortField->setObjectName(QStringLiteral("node-group-member-sort"));
  m_sortField->setAccessibleName(text("Member order", "成员顺序"));
  m_selectAll = new QPushButton(this);
  m_selectAll->setObjectName(QStringLiteral("node-group-select-all"));
  connect(m_selectAll, &QPushButton::clicked, this, [this] { selectAll(); });
  orderLine->addWidget(m_sortField, 1);
  orderLine->addWidget(m_selectAll);
  column->addLayout(orderLine);

  m_memberState = smallLabel(this, QString());
  m_memberState->setAlignment(Qt::AlignCenter);
  column->addWidget(m_memberState);
  NodeGroupMemberList::Actions actions;
  actions.toggleNode = [this](std::int64_t id) { toggleNode(id); };
  actions.toggleSection = [this](const NodeGroupMemberSection& section) { toggleSection(section); };
  actions.testSubscription = [this](std::int64_t id) { testSubscription(id); };
  m_members = new NodeGroupMemberList(std::move(actions), this);
  column->addWidget(m_members, 1);

  m_advancedToggle = new QPushButton(this);
  m_advancedToggle->setObjectName(QStringLiteral("node-group-advanced"));
  m_advancedToggle->setFlat(true);
  m_advancedToggle->setStyleSheet(
      QStringLiteral("QPushButton { color: #8A94A8; background: transparent; text-align: left; border: none;"
                     " padding: 6px 0; }"));
  connect(m_advancedToggle, &QPushButton::clicked, this, [this] { setAdvancedOpen(!m_advanced); });
  column->addWidget(m_advancedToggle);
  m_advancedRow = new QWidget(this);
  auto* advanced = new QHBoxLayout(m_advancedRow);
  advanced->setContentsMargins(0, 0, 0, 0);
  const auto field = [this, advanced](const QString& label, const QString& value, const char* key,
                                      int stretch, Qt::InputMethodHints hints) {
    auto* box = new QWidget(m_advancedRow);
    auto* boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(0, 0, 0, 0);
    boxColumn->addWidget(smallLabel(box, label));
    auto* edit = new QLineEdit(value, box);
    edit->setObjectName(QString::fromUtf8(key));
    edit->setFont(AppTheme::monoFont(12));
    edit->setInputMethodHints(hints);
    edit->setAccessibleName(label);
    boxColumn->addWidget(edit);
    advanced->addWidget(box, stretch);
    return std::pair{box, edit};
  };
  m_url =
      field(text("Health check URL", "健康检查 URL"), m_edit ? m_edit->healthCheckUrl : defaultNodeProbeUrl(),
            "node-group-health-url", 2, Qt::ImhUrlCharactersOnly)
          .second;
  m_interval = field(text("Check interval (seconds)", "检查间隔（秒）"),
                     m_edit ? QString::number(m_edit->interval) : QStringLiteral("300"),
                     "node-group-interval", 1, Qt::ImhDigitsOnly)
                   .second;
  auto [toleranceBox, tolerance] = field(text("Latency tolerance (ms)", "容忍延迟（ms）"),
                                         m_edit ? QString::number(m_edit->tolerance) : QStringLiteral("50"),
                                         "node-group-tolerance", 1, Qt::ImhDigitsOnly);
  m_toleranceBox = toleranceBox;
  m_tolerance = tolerance;
  column->addWidget(m_advancedRow);

  m_errorLabel = new QLabel(this);
  m_errorLabel->setObjectName(QStringLiteral("node-group-error"));
  m_errorLabel->setTextFormat(Qt::PlainText);
  m_errorLabel->setWordWrap(true);
  m_errorLabel->setStyleSheet(QStringLiteral("color: #EF4444; font-size: 12px;"));
  column->addWidget(m_errorLabel);
  const DialogButtons buttons =
      makeDialogButtons(this, QStringLiteral("node-group-cancel"), QStringLiteral("node-group-submit"));
  m_cancel = buttons.cancel;
  m_submit = buttons.confirm;
  connect(m_cancel, &QPushButton::clicked, this, [this] { this->close(); });
  connect(m_submit, &QPushButton::clicked, this, [this] { submit(); });
  column->addLayout(buttons.row);

  connect(&m_in.nodes.nodes(), &StateNotifier::changed, this, &NodeGroupDialog::rebuild);
  connect(&m_in.subscriptions.subscriptions(), &StateNotifier::changed, this, &NodeGroupDialog::rebuild);
  rebuild();
}

QString NodeGroupDialog::text(const char* english, const char* chinese) const {
  return DesktopI18nContext::tr(this, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

bool NodeGroupDialog::nodesReady() const { return m_in.nodes.nodes().value().hasData(); }

std::vector<NodeGroupMemberSection> NodeGroupDialog::sections() const {
  const NodesValue& value = m_in.nodes.nodes().value();
  static const std::vector<Node> none;
  return nodeGroupMemberSections(value.hasData() ? value.value() : none,
                                 m_in.subscriptions.subscriptions().value(), m_sort, true);
}

std::vector<std::int64_t> NodeGroupDialog::available() const {
  std::vector<std::int64_t> ids;
  for (const NodeGroupMemberSection& section : sections()) {
    for (const Node& node : section.members) ids.push_back(node.id);
  }
  return ids;
}

std::vector<std::int64_t> NodeGroupDialog::chosen() const {
  const std::vector<std::int64_t> all = available();
  const std::set<std::int64_t> offered(all.begin(), all.end());
  std::vector<std::int64_t> out;
  for (const std::int64_t id : m_selected) {
    if (offered.count(id)) out.push_back(id);
  }
  return out;
}

void NodeGroupDialog::toggleNode(std::int64_t id) {
  const auto it = std::find(m_selected.begin(), m_selected.end(), id);
  if (it != m_selected.end()) {
    m_selected.erase(it);
  } else {
    m_selected.push_back(id);
  }
  rebuild();
}

void NodeGroupDialog::toggleSection(const NodeGroupMemberSection& section) {
  const auto has = [this](std::int64_t id) {
    return std::find(m_selected.begin(), m_selected.end(), id) != m_selected.end();
  };
  bool all = true;
  for (const Node& node : section.members) all = all && has(node.id);
  for (const Node& node : section.members) {
    if (all) {
      m_selected.erase(std::remove(m_selected.begin(), m_selected.end(), node.id), m_selected.end());
    } else if (!has(node.id)) {
      m_selected.push_back(node.id);
    }
  }
  rebuild();
}

void NodeGroupDialog::selectAll() {
  const std::vector<std::int64_t> offered = available();
  const bool allChosen = !offered.empty() && chosen().size() == offered.size();
  for (const std::int64_t id : offered) {
    const auto it = std::find(m_selected.begin(), m_selected.end(), id);
    if (allChosen) {
      if (it != m_selected.end()) m_selected.erase(it);
    } else if (it == m_selected.end()) {
      m_selected.push_back(id);
    }
  }
  rebuild();
}

void NodeGroupDialog::testSubscription(std::int64_t subscriptionId) {
  m_in.testNavigation.set(subscriptionId);
  const auto navigate = m_in.navigate;
  close();
  if (navigate) navigate(QStringLiteral("/nodes?tab=subscriptions"));
}

void NodeGroupDialog::setStrategy(NodeGroupStrategy strategy) {
  m_strategy = strategy;
  rebuild();
}

void NodeGroupDialog::setAdvancedOpen(bool open) {
  m_advanced = open;
  rebuild();
}

void NodeGroupDialog::close() {
  if (ModalDialogHost* host = ModalDialogHost::enclosing(this)) host->close();
}

void NodeGroupDialog::rebuild() {
  QList<DesktopDropdownOption<NodeGroupStrategy>> strategies;
  for (const NodeGroupStrategy s :
       {NodeGroupStrategy::leastPing, NodeGroupStrategy::fallback, NodeGroupStrategy::loadBalance}) {
    strategies.append({s, nodeGroupStrategyLabel(this, s)});
  }
  m_strategyField->setState(
      m_strategy, strategies,
      m_saving ? DesktopDropdown<NodeGroupStrategy>::OnChanged()
               : [this](const NodeGroupStrategy& s) { setStrategy(s); });
  m_description->setText(nodeGroupStrategyDescription(this, m_strategy));
  m_sortField->setState(
      m_sort,
      {{NodeGroupMemberSort::original, text("Original order", "默认顺序")},
       {NodeGroupMemberSort::ping, text("PING: low to high", "PING 延迟从低到高")},
       {NodeGroupMemberSort::proxy, text("Proxy latency: low to high", "真延迟从低到高")}},
      m_saving ? DesktopDropdown<NodeGroupMemberSort>::OnChanged() : [this](const NodeGroupMemberSort& s) {
        m_sort = s;
        rebuild();
      });
  const std::vector<std::int64_t> offered = available();
  const std::vector<std::int64_t> picked = chosen();
  const bool allChosen = !offered.empty() && picked.size() == offered.size();
  m_counter->setText(QString::number(picked.size()) + QStringLiteral(" / ") +
                     QString::number(offered.size()) + QLatin1Char(' ') + text("selected", "已选"));
  m_selectAll->setText(allChosen ? text("Deselect all", "取消全选") : text("Select all", "全选"));
  m_selectAll->setAccessibleName(m_selectAll->text());
  m_selectAll->setEnabled(!offered.empty() && nodesReady() && !m_saving);

  const NodesValue& value = m_in.nodes.nodes().value();
  if (value.isLoading()) {
    m_memberState->setText(QString());
    m_memberState->setVisible(true);
    m_members->setVisible(false);
  } else if (value.hasError()) {
    m_memberState->setText(text("Failed to load", "加载失败"));
    m_memberState->setVisible(true);
    m_members->setVisible(false);
  } else {
    m_memberState->setVisible(false);
    m_members->setVisible(true);
    m_members->update(sections(), picked, !m_saving);
  }
  m_advancedToggle->setText(text("Advanced settings", "高级设置") + QLatin1Char(' ') +
                            AppTheme::icon(m_advanced ? kAdvancedOpenGlyph : kAdvancedClosedGlyph));
  m_advancedToggle->setAccessibleName(text("Advanced settings", "高级设置"));
  m_advancedRow->setVisible(m_advanced);
  m_toleranceBox->setVisible(m_strategy == NodeGroupStrategy::leastPing);
  m_errorLabel->setVisible(m_error.has_value());
  m_errorLabel->setText(m_error.value_or(QString()));
  m_cancel->setText(text("Cancel", "取消"));
  m_cancel->setEnabled(!m_saving);
  const QString submitText = m_edit ? text("Save", "保存") : text("Create", "创建");
  m_submit->setText(m_saving ? QStringLiteral("…") : submitText);
  m_submit->setAccessibleName(submitText);
  m_submit->setEnabled(nodesReady() && !m_saving);
  m_name->setEnabled(true);
}

void NodeGroupDialog::submit() {
  if (m_saving) return;
  const QString name = m_name->text().trimmed();
  if (name.isEmpty()) {
    m_error = text("Enter a name", "请输入名称");
    rebuild();
    return;
  }
  if (!nodesReady()) return;
  const std::vector<std::int64_t> picked = chosen();
  if (picked.empty()) {
    m_error = text("Select at least one node", "至少选择一个节点");
    rebuild();
    return;
  }
  m_saving = true;
  m_error.reset();
  NodeGroup group;
  group.id = m_edit ? m_edit->id : std::nullopt;
  group.name = name;
  group.strategy = m_strategy;
  group.nodeIds = picked;
  group.healthCheckUrl = m_url->text().trimmed();
  group.interval = nodeGroupWholeNumber(m_interval->text(), 300);
  group.tolerance = nodeGroupWholeNumber(m_tolerance->text(), 50);
  rebuild();
  saveRun(QPointer<NodeGroupDialog>(this), &m_in.groups, std::move(group), !m_edit.has_value());
}

QCoro::Task<> NodeGroupDialog::saveRun(QPointer<NodeGroupDialog> self, NodeGroupsNotifier* groups,
                                       NodeGroup group, bool create) {
  try {
    if (create) {
      auto saving = groups->create(group);
      co_await saving;
    } else {
      auto saving = groups->updateGroup(group);
      co_await saving;
    }
  } catch (...) {
    if (!self) co_return;
    self->m_error =
        self->text("Save failed", "保存失败") + QStringLiteral(": ") + errorText(std::current_exception());
    self->m_saving = false;
    self->rebuild();
    co_return;
  }
  if (!self) co_return;
  QPointer<NoticeHost> notices = NoticeHost::of(self);
  const QString notice =
      self->text("Saved", "已保存") + QString::fromUtf8(" 「") + group.name + QString::fromUtf8("」");
  self->close();
  if (notices) notices->show(notice);
}

SharedResult<> showNodeGroupDialog(const QWidget* context, NodeGroupDialogInputs inputs,
                                   std::optional<NodeGroup> edit) {
  // Made under the opener, so that its texts come in the opener's language
  // from the start; the host then takes it into the window's dialog layer.
  auto* dialog = new NodeGroupDialog(std::move(inputs), std::move(edit), const_cast<QWidget*>(context));
  ModalDialogHost* host = ModalDialogHost::open(context, dialog);
  if (host == nullptr) return SharedResult<>::completed();
  return host->closed();
}

}  // namespace zelk
