#include "features/connect/views/outlet_pickers.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolTip>
#include <QVBoxLayout>

#include "core/i18n/desktop_locale_scope.h"
#include "core/i18n/plural_text.h"
#include "ui/theme/theme.h"
#include "ui/widgets/painted_direction.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/dashboard_icons.h"
#include "ui/widgets/plain_tooltip.h"
#include "features/connect/views/view_text.h"
#include "features/nodes/views/node_group_strategy_texts.h"

namespace zelk {

namespace {

QString oneLine(QString text) {
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return text;
}

// A choice row that marks the current choice is a check box to a screen
// reader, checked on the current one. Each of its actions chooses it, as a
// click does: the toolkit's toggle would flip the mark and choose nothing.
class PickerChoiceRowAccessible final : public QAccessibleWidget {
 public:
  explicit PickerChoiceRowAccessible(PickerChoiceRow* row) : QAccessibleWidget(row, QAccessible::Button) {}

  QAccessible::Role role() const override {
    return widget()->property("checkable").toBool() ? QAccessible::CheckBox : QAccessible::Button;
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    const auto* row = static_cast<const PickerChoiceRow*>(widget());
    state.checkable = row->isCheckable();
    state.checked = row->isChecked();
    return state;
  }

  QStringList actionNames() const override {
    if (!widget()->isEnabled()) return {};
    return {static_cast<const PickerChoiceRow*>(widget())->isCheckable() ? toggleAction() : pressAction()};
  }

  void doAction(const QString& name) override {
    auto* row = static_cast<PickerChoiceRow*>(widget());
    if (row->isEnabled() && (name == toggleAction() || name == pressAction())) row->click();
  }

  QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

QAccessibleInterface* pickerChoiceRowAccessibleFactory(const QString&, QObject* object) {
  auto* row = qobject_cast<PickerChoiceRow*>(object);
  return row != nullptr ? new PickerChoiceRowAccessible(row) : nullptr;
}

}  // namespace

QString nodeCountText(std::int64_t count, const QObject* context) {
  return pickCount(count, QStringLiteral("{count} node"), QStringLiteral("{count} nodes"),
                   DesktopLocaleScope::of(context), QStringLiteral("{count} 个节点"));
}

PickerChoiceRow::PickerChoiceRow(QString leading, bool leadingIsGlyph, QString title, QString subtitle,
                                 Mark mark, QWidget* parent)
    : QAbstractButton(parent),
      m_leading(std::move(leading)),
      m_glyph(leadingIsGlyph),
      m_title(std::move(title)),
      m_subtitle(std::move(subtitle)),
      m_mark(mark) {
  static const bool accessible = (QAccessible::installFactory(&pickerChoiceRowAccessibleFactory), true);
  Q_UNUSED(accessible);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(m_title);
  setAccessibleDescription(m_subtitle);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setMouseTracking(true);
  setAttribute(Qt::WA_Hover);
}

void PickerChoiceRow::setSubtitle(const QString& subtitle) {
  m_subtitle = subtitle;
  setAccessibleDescription(subtitle);
  update();
}

QSize PickerChoiceRow::sizeHint() const { return {400, 60}; }

QRect PickerChoiceRow::titleRect() const { return {52, 9, width() - 52 - 44, height() / 2 - 7}; }

bool PickerChoiceRow::titleIsCut() const {
  return QFontMetrics(AppTheme::shared().font(13, QFont::Medium)).horizontalAdvance(oneLine(m_title)) >
             titleRect().width() ||
         m_title.contains(QLatin1Char('\n'));
}

bool PickerChoiceRow::event(QEvent* event) {
  // The whole name as tooltip, only when it does not fit.
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    if (titleIsCut())
      showPlainToolTip(help->globalPos(), m_title, this);
    else
      QToolTip::hideText();
    return true;
  }
  return QAbstractButton::event(event);
}

void PickerChoiceRow::paintEvent(QPaintEvent*) {
  const AppTheme& theme = AppTheme::shared();
  const AppColors& colors = theme.colors;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (isChecked()) {
    QColor tint = colors.primary;
    tint.setAlpha(40);
    painter.fillRect(rect(), tint);
  } else if (underMouse()) {
    painter.fillRect(rect(), colors.raisedFill);
  }
  painter.setPen(colors.divider);
  painter.drawLine(0, height() - 1, width(), height() - 1);
  // Leading mark, title and subtitle, trailing mark, from the leading edge.
  const QRect lead = placedInReadingDirection(*this, QRect(12, 0, 28, height()));
  if (m_glyph) {
    painter.setFont(AppTheme::iconFont(20));
    painter.setPen(colors.secondaryText);
  } else {
    painter.setFont(theme.font(18));
  }
  painter.drawText(lead, Qt::AlignCenter, m_glyph ? m_leading : m_leading.left(8));
  const QRect title = placedInReadingDirection(*this, titleRect());
  const QRect subtitle =
      placedInReadingDirection(*this, QRect(52, height() / 2 + 1, width() - 52 - 44, height() / 2 - 8));
  const Qt::Alignment leading = leadingAlignment(layoutDirection());
  painter.setFont(theme.font(13, QFont::Medium));
  painter.setPen(colors.primaryText);
  painter.drawText(title, leading,
                   painter.fontMetrics().elidedText(oneLine(m_title), Qt::ElideRight, title.width()));
  painter.setFont(theme.font(11));
  painter.setPen(colors.secondaryText);
  painter.drawText(subtitle, leading,
                   painter.fontMetrics().elidedText(oneLine(m_subtitle), Qt::ElideRight, subtitle.width()));
  painter.setFont(AppTheme::iconFont(20));
  painter.setPen(m_mark == Mark::selected ? colors.primary : colors.disabled);
  const char32_t glyph = m_mark == Mark::selected     ? DashboardGlyph::check
                         : m_mark == Mark::unselected ? DashboardGlyph::unchecked
                                                      : DashboardGlyph::chevron;
  painter.drawText(placedInReadingDirection(*this, QRect(width() - 40, 0, 28, height())), Qt::AlignCenter,
                   AppTheme::icon(glyph));
}

PickerDialog::PickerDialog(const QString& objectName, const QString& title, int width,
                           const QObject* textContext, QWidget* parent)
    : QFrame(parent) {
  const AppTheme& theme = AppTheme::shared();
  setObjectName(objectName);
  setStyleSheet(modalDialogStyleSheet(objectName));
  setAccessibleName(title);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(12);
  auto* heading = new QLabel(title, this);
  heading->setTextFormat(Qt::PlainText);
  heading->setFont(theme.font(theme.text.titleMedium));
  column->addWidget(heading);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFixedWidth(width);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  m_content = new QWidget(scroll);
  m_content->setObjectName(objectName + QStringLiteral("-rows"));
  m_content->setStyleSheet(QStringLiteral("#%1 { background: transparent; }").arg(m_content->objectName()));
  m_rowsLayout = new QVBoxLayout(m_content);
  m_rowsLayout->setContentsMargins(0, 0, 0, 0);
  m_rowsLayout->setSpacing(0);
  m_rowsLayout->addStretch(1);
  scroll->setWidget(m_content);
  column->addWidget(scroll, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton(viewText(textContext, "Cancel", "取消"), this);
  cancel->setObjectName(objectName + QStringLiteral("-cancel"));
  cancel->setAccessibleName(cancel->text());
  cancel->setFlat(true);
  cancel->setCursor(Qt::PointingHandCursor);
  m_cancel = cancel;
  connect(cancel, &QPushButton::clicked, this, [this] {
    if (ModalDialogHost* host = ModalDialogHost::enclosing(this)) host->close();
  });
  buttons->addWidget(cancel);
  column->addLayout(buttons);
}

void PickerDialog::setContentHeight(int height) {
  if (auto* scroll = qobject_cast<QScrollArea*>(m_content->parentWidget()->parentWidget()))
    scroll->setFixedHeight(height);
}

void PickerDialog::addRow(PickerChoiceRow* row) {
  const int index = int(m_rows.size());
  row->setParent(m_content);
  m_rowsLayout->insertWidget(index, row);
  m_rows.push_back(row);
  connect(row, &QAbstractButton::clicked, this, [this, index] { choose(index); });
}

void PickerDialog::setEmptyText(const QString& text) {
  auto* empty = new QLabel(text, m_content);
  empty->setObjectName(objectName() + QStringLiteral("-empty"));
  empty->setAlignment(Qt::AlignCenter);
  empty->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(AppTheme::shared().colors.disabled)));
  m_rowsLayout->insertWidget(0, empty, 1);
}

void PickerDialog::choose(int index) {
  m_chosen = index;
  if (ModalDialogHost* host = ModalDialogHost::enclosing(this)) host->close();
}

SharedResult<std::optional<int>> PickerDialog::open(const QWidget* context) {
  ModalDialogHost* host = ModalDialogHost::open(context, this);
  SharedResult<std::optional<int>> answer;
  auto chosen = std::make_shared<std::optional<int>>();
  QPointer<PickerDialog> guard(this);
  host->setOnClose([guard, chosen] {
    if (guard) *chosen = guard->m_chosen;
  });
  host->closed().onDone([answer, chosen]() mutable { answer.complete(*chosen); });
  return answer;
}

GroupPickerDialog::GroupPickerDialog(std::vector<NodeGroup> groups, std::optional<std::int64_t> currentId,
                                     ConnectionNodes& lists, const QObject* textContext, QWidget* parent)
    : PickerDialog(QStringLiteral("group-picker-dialog"),
                   viewText(textContext, "Select node group", "切换节点组"), 440, textContext, parent),
      m_groups(std::move(groups)),
      m_lists(lists),
      m_textContext(textContext) {
  for (const NodeGroup& group : m_groups) {
    auto* row = new PickerChoiceRow(AppTheme::icon(DashboardGlyph::group), true, group.name, QString(),
                                    group.id.has_value() && group.id == currentId
                                        ? PickerChoiceRow::Mark::selected
                                        : PickerChoiceRow::Mark::unselected);
    row->setObjectName(QStringLiteral("group-choice-%1").arg(group.id.value_or(0)));
    addRow(row);
  }
  setContentHeight(std::min(420, std::max(60, int(m_groups.size()) * 60)));
  refreshCounts();
  // The member counts follow the node list while the dialog is open.
  connect(&lists, &ConnectionNodes::changed, this, &GroupPickerDialog::refreshCounts);
}

void GroupPickerDialog::refreshCounts() {
  const std::vector<Node> nodes = m_lists.nodes().value_or(std::vector<Node>{});
  for (std::size_t i = 0; i < m_groups.size() && i < rows().size(); ++i) {
    const NodeGroup& group = m_groups[i];
    rows()[i]->setSubtitle(nodeGroupStrategyLabel(m_textContext, group.strategy) +
                           QStringLiteral(" \u00B7 ") +
                           nodeCountText(std::int64_t(group.resolveMembers(nodes).size()), m_textContext));
  }
}

PolicyPickerDialog::PolicyPickerDialog(const std::vector<Policy>& policies,
                                       std::optional<std::int64_t> activeId, const QObject* textContext,
                                       QWidget* parent)
    : PickerDialog(QStringLiteral("policy-picker-dialog"),
                   viewText(textContext, "Switch routing policy", "切换分流策略"), 440, textContext, parent) {
  for (const Policy& policy : policies) {
    const QString subtitle =
        policy.description.isEmpty()
            ? pickCount(policy.ruleCount(), QStringLiteral("{count} rule"), QStringLiteral("{count} rules"),
                        DesktopLocaleScope::of(textContext), QStringLiteral("{count} 条规则"))
            : policy.description;
    auto* row = new PickerChoiceRow(policy.emoji, false, policy.name, subtitle,
                                    policy.id.has_value() && policy.id == activeId
                                        ? PickerChoiceRow::Mark::selected
                                        : PickerChoiceRow::Mark::unselected);
    row->setObjectName(QStringLiteral("policy-choice-%1").arg(policy.id.value_or(0)));
    row->setFixedHeight(68);
    addRow(row);
  }
  setContentHeight(std::min(420, std::max(68, int(policies.size()) * 68)));
}

SubscriptionPickerDialog::SubscriptionPickerDialog(const std::vector<NodeSubscription>& subscriptions,
                                                   std::optional<std::int64_t> selectedId,
                                                   const QObject* textContext, QWidget* parent)
    : PickerDialog(QStringLiteral("subscription-picker-dialog"),
                   viewText(textContext, "Switch subscription", "切换订阅"), 420, textContext, parent) {
  setContentHeight(320);
  if (subscriptions.empty()) {
    setEmptyText(viewText(textContext, "Import a subscription first", "请先导入订阅"));
    return;
  }
  for (const NodeSubscription& subscription : subscriptions) {
    auto* row = new PickerChoiceRow(AppTheme::icon(DashboardGlyph::subscription), true, subscription.name,
                                    nodeCountText(std::int64_t(subscription.nodeIds.size()), textContext),
                                    PickerChoiceRow::Mark::chevron);
    row->setObjectName(QStringLiteral("subscription-choice-%1").arg(subscription.id));
    row->setCheckable(true);
    row->setChecked(selectedId == subscription.id);
    addRow(row);
  }
}

SharedResult<std::optional<NodeSubscription>> showSubscriptionPicker(
    const QWidget* context, std::optional<std::int64_t> selectedId,
    std::vector<NodeSubscription> subscriptions) {
  auto* dialog = new SubscriptionPickerDialog(subscriptions, selectedId, context);
  SharedResult<std::optional<int>> chosen = dialog->open(context);
  SharedResult<std::optional<NodeSubscription>> answer;
  chosen.onDone([answer, chosen, subscriptions]() mutable {
    const std::optional<int> index = chosen.get();
    if (index && *index >= 0 && *index < int(subscriptions.size()))
      answer.complete(std::optional<NodeSubscription>(subscriptions[*index]));
    else
      answer.complete(std::optional<NodeSubscription>());
  });
  return answer;
}

}  // namespace zelk
