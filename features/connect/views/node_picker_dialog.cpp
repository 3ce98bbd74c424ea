#include "features/connect/views/node_picker_dialog.h"

#include <QAction>
#include <QEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "ui/widgets/painted_direction.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/search_field.h"
#include "ui/widgets/dashboard_icons.h"
#include "ui/widgets/plain_tooltip.h"
#include "features/connect/views/view_text.h"
#include "features/nodes/models/node_protocol.h"
#include "features/nodes/views/node_cells.h"

namespace zelk {

namespace {

constexpr int kPickerHeaderHeight = 34;
constexpr int kPickerNodeHeight = 54;
constexpr int kPickerFlagSize = 28;

QString pickerDetail(const Node& node) {
  return label(node.protocol) + QStringLiteral(" \u00B7 ") + node.server;
}

// Paints the rows; a name or detail cut by the width offers its whole text as tooltip.
class NodePickerDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {option.rect.width(),
            index.data(NodePickerModel::HeaderRole).toBool() ? kPickerHeaderHeight : kPickerNodeHeight};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const AppTheme& theme = AppTheme::shared();
    const AppColors& colors = theme.colors;
    const QRect r = option.rect;
    // Parts are laid out from the leading edge and placed in the view's direction.
    const auto placed = [&](const QRect& logical) {
      return placedInReadingDirection(option.direction, r, logical);
    };
    const Qt::Alignment leading = leadingAlignment(option.direction);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (option.state & QStyle::State_MouseOver) painter->fillRect(r, colors.raisedFill);
    painter->setPen(colors.divider);
    painter->drawLine(r.bottomLeft(), r.bottomRight());
    if (index.data(NodePickerModel::HeaderRole).toBool()) {
      painter->setFont(AppTheme::iconFont(16));
      painter->setPen(colors.secondaryText);
      const char32_t glyph = index.data(NodePickerModel::CountryRole).toString() == QStringLiteral("mine")
                                 ? DashboardGlyph::person
                                 : DashboardGlyph::subscription;
      painter->drawText(placed(QRect(r.left() + 12, r.top(), 20, r.height())), Qt::AlignCenter,
                        AppTheme::icon(glyph));
      const QString count = index.data(NodePickerModel::CountRole).toString();
      painter->setFont(theme.font(12));
      const int countWidth = painter->fontMetrics().horizontalAdvance(count) + 16;
      painter->drawText(placed(QRect(r.right() - countWidth, r.top(), countWidth - 12, r.height())),
                        trailingAlignment(option.direction), count);
      painter->setFont(theme.font(12, QFont::DemiBold));
      const QRect title(r.left() + 40, r.top(), r.width() - 52 - countWidth, r.height());
      painter->drawText(placed(title), leading,
                        painter->fontMetrics().elidedText(index.data(NodePickerModel::TitleRole).toString(),
                                                          Qt::ElideRight, title.width()));
      painter->restore();
      return;
    }
    const QRect flag = placed(QRect(r.left() + 12, r.top() + (r.height() - 21) / 2, kPickerFlagSize, 21));
    paintCountryFlag(*painter, flag, index.data(NodePickerModel::CountryRole).toString());
    const bool selected = index.data(NodePickerModel::SelectedRole).toBool();
    painter->setFont(AppTheme::iconFont(20));
    painter->setPen(selected ? colors.primary : colors.disabled);
    painter->drawText(placed(QRect(r.right() - 36, r.top(), 24, r.height())), Qt::AlignCenter,
                      AppTheme::icon(selected ? DashboardGlyph::check : DashboardGlyph::unchecked));
    const QRect name = placed(nameRect(r));
    const QRect detail = placed(detailRect(r));
    painter->setFont(theme.font(13, QFont::Medium));
    painter->setPen(colors.primaryText);
    painter->drawText(
        name, leading,
        painter->fontMetrics().elidedText(firstLine(index.data(NodePickerModel::TitleRole).toString()),
                                          Qt::ElideRight, name.width()));
    painter->setFont(theme.font(11));
    painter->setPen(colors.secondaryText);
    painter->drawText(
        detail, leading,
        painter->fontMetrics().elidedText(firstLine(index.data(NodePickerModel::DetailRole).toString()),
                                          Qt::ElideRight, detail.width()));
    painter->restore();
  }

  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    if (event->type() != QEvent::ToolTip || index.data(NodePickerModel::HeaderRole).toBool())
      return QStyledItemDelegate::helpEvent(event, view, option, index);
    const AppTheme& theme = AppTheme::shared();
    const QString name = index.data(NodePickerModel::TitleRole).toString();
    const QString detail = index.data(NodePickerModel::DetailRole).toString();
    const bool onName = event->pos().y() < option.rect.top() + option.rect.height() / 2;
    const QString text = onName ? name : detail;
    const QFontMetrics metrics(onName ? theme.font(13, QFont::Medium) : theme.font(11));
    const int room = (onName ? nameRect(option.rect) : detailRect(option.rect)).width();
    if (text.contains(QLatin1Char('\n')) || metrics.horizontalAdvance(text) > room) {
      showPlainToolTip(event->globalPos(), text, view);
    } else {
      QToolTip::hideText();
    }
    return true;
  }

 private:
  static QString firstLine(const QString& text) {
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return line;
  }
  static QRect nameRect(const QRect& r) {
    return {r.left() + 52, r.top() + 7, r.width() - 52 - 48, r.height() / 2 - 5};
  }
  static QRect detailRect(const QRect& r) {
    return {r.left() + 52, r.top() + r.height() / 2 + 1, r.width() - 52 - 48, r.height() / 2 - 7};
  }
};

}  // namespace

NodePickerIndex::NodePickerIndex(const std::vector<Node>& nodes,
                                 const std::vector<NodeSubscription>& subscriptions, const QObject* context) {
  const QString mine = viewText(context, "My nodes", "我的节点");
  const QString subscribed = viewText(context, "Subscriptions", "订阅节点");
  for (NodeGroupMemberSection& group :
       nodeGroupMemberSections(nodes, subscriptions, NodeGroupMemberSort::original)) {
    Section section;
    section.own = !group.subscription.has_value();
    section.title = section.own ? mine : subscribed + QStringLiteral(" \u00B7 ") + group.subscription->name;
    section.viewId = QStringLiteral("node-picker-source-") +
                     (section.own ? QStringLiteral("mine") : QString::number(group.subscription->id));
    section.nodes = std::move(group.members);
    section.searchTexts.reserve(section.nodes.size());
    for (const Node& node : section.nodes) {
      section.searchTexts.push_back(QStringList{node.name, node.server, QString::number(node.port),
                                                key(node.protocol), label(node.protocol), node.country,
                                                section.title}
                                        .join(QLatin1Char(' '))
                                        .toLower());
    }
    m_sections.push_back(std::move(section));
  }
}

QStringList NodePickerIndex::terms(const QString& query) {
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  const QString trimmed = query.toLower().trimmed();
  if (trimmed.isEmpty()) return {QString()};
  return trimmed.split(blanks, Qt::SkipEmptyParts);
}

std::vector<NodePickerIndex::Row> NodePickerIndex::filter(const QString& query) const {
  const QStringList wanted = terms(query);
  std::vector<Row> rows;
  for (int s = 0; s < int(m_sections.size()); ++s) {
    const Section& section = m_sections[s];
    const std::size_t header = rows.size();
    rows.push_back({s, -1, 0});
    for (int n = 0; n < int(section.nodes.size()); ++n) {
      const QString& text = section.searchTexts[n];
      bool all = true;
      for (const QString& term : wanted) {
        if (!text.contains(term)) {
          all = false;
          break;
        }
      }
      if (all) rows.push_back({s, n, 0});
    }
    rows[header].matches = int(rows.size() - header - 1);
    if (rows[header].matches == 0) rows.resize(header);
  }
  return rows;
}

std::optional<NodePickerIndex::Row> NodePickerIndex::single(const std::vector<Row>& rows) {
  if (rows.size() == 2 && rows[0].isHeader() && rows[0].matches == 1) return rows[1];
  return std::nullopt;
}

NodePickerModel::NodePickerModel(const NodePickerIndex& index, std::optional<std::int64_t> selectedId,
                                 QObject* parent)
    : QAbstractListModel(parent), m_index(index), m_selected(selectedId), m_rows(index.filter(QString())) {}

void NodePickerModel::setQuery(const QString& query) {
  beginResetModel();
  m_rows = m_index.filter(query);
  endResetModel();
}

int NodePickerModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(m_rows.size());
}

Qt::ItemFlags NodePickerModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return m_rows[index.row()].isHeader() ? Qt::ItemIsEnabled : Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QVariant NodePickerModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(m_rows.size())) return {};
  const NodePickerIndex::Row& row = m_rows[index.row()];
  const NodePickerIndex::Section& section = m_index.sections()[row.section];
  if (row.isHeader()) {
    switch (role) {
      case HeaderRole:
        return true;
      case ViewIdRole:
        return section.viewId;
      case Qt::DisplayRole:
      case Qt::AccessibleTextRole:
      case TitleRole:
        return section.title;
      case CountRole:
        return QString::number(row.matches);
      case CountryRole:
        return section.own ? QStringLiteral("mine") : QString();
      default:
        return {};
    }
  }
  const Node& node = section.nodes[row.node];
  switch (role) {
    case HeaderRole:
      return false;
    case ViewIdRole:
      return QStringLiteral("node-picker-node-%1").arg(node.id);
    case Qt::DisplayRole:
    case TitleRole:
      return node.name;
    case Qt::AccessibleTextRole:
      return node.name + QStringLiteral(", ") + pickerDetail(node);
    case DetailRole:
      return pickerDetail(node);
    case CountryRole:
      return node.country;
    case SelectedRole:
      return m_selected.has_value() && *m_selected == node.id;
    default:
      return {};
  }
}

NodePickerDialog::NodePickerDialog(std::vector<Node> nodes,
                                   const std::vector<NodeSubscription>& subscriptions,
                                   std::optional<std::int64_t> selectedId, bool frontProxyMode,
                                   const QObject* textContext, QWidget* parent)
    : QFrame(parent),
      m_frontProxyMode(frontProxyMode),
      m_offeredEmpty(nodes.empty()),
      m_indexData(nodes, subscriptions, textContext) {
  const auto tr = [textContext](const char* en, const char* zh) { return viewText(textContext, en, zh); };
  const AppTheme& theme = AppTheme::shared();
  const AppColors& colors = theme.colors;
  const QString name = QStringLiteral("node-picker-dialog");
  setObjectName(name);
  setStyleSheet(modalDialogStyleSheet(name));
  const QString titleText =
      frontProxyMode ? tr("Set front proxy", "设置前置代理") : tr("Select node", "切换节点");
  setAccessibleName(titleText);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(12);
  auto* title = new QLabel(titleText, this);
  title->setTextFormat(Qt::PlainText);
  title->setFont(theme.font(theme.text.titleMedium));
  column->addWidget(title);

  auto* content = new QWidget(this);
  content->setFixedSize(440, 420);
  auto* inner = new QVBoxLayout(content);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(8);
  m_search = new QLineEdit(content);
  m_search->setObjectName(QStringLiteral("node-picker-search"));
  m_search->setAccessibleName(tr("Search name, IP, or protocol...", "搜索节点名称、IP、协议..."));
  m_search->setPlaceholderText(m_search->accessibleName());
  addSearchGlyph(m_search, glyphIcon(DashboardGlyph::search, colors.secondaryText, 16));
  m_search->setClearButtonEnabled(true);
  m_search->setMinimumHeight(36);
  // The toolkit's own clear button (its tooltip is the toolkit's localized text).
  if (auto* clear = m_search->findChild<QAction*>(QStringLiteral("_q_qlineeditclearaction"))) {
    for (QObject* shown : clear->associatedObjects()) {
      if (auto* button = qobject_cast<QToolButton*>(shown)) {
        button->setObjectName(QStringLiteral("node-picker-clear-search"));
        button->setAccessibleName(button->toolTip().isEmpty() ? clear->text() : button->toolTip());
      }
    }
    connect(clear, &QAction::triggered, this, [this] { m_search->setFocus(Qt::OtherFocusReason); });
  }
  inner->addWidget(m_search);
  if (frontProxyMode) {
    m_clearRow = new QPushButton(content);
    m_clearRow->setObjectName(QStringLiteral("node-picker-clear-front-proxy"));
    const QString text = tr("No front proxy", "不使用前置代理");
    m_clearRow->setText(text);
    m_clearRow->setAccessibleName(text);
    m_clearRow->setIcon(glyphIcon(DashboardGlyph::noProxy, colors.secondaryText, 18));
    m_clearRow->setCheckable(true);
    m_clearRow->setChecked(!selectedId.has_value());
    m_clearRow->setCursor(Qt::PointingHandCursor);
    m_clearRow->setMinimumHeight(44);
    m_clearRow->setStyleSheet(
        QStringLiteral("QPushButton { text-align: left; padding: 0 12px; border: none; "
                       "border-bottom: 1px solid %1; background: transparent; color: %2; }"
                       "QPushButton:checked { color: %3; }")
            .arg(cssColor(colors.divider), cssColor(colors.primaryText), cssColor(colors.primary)));
    connect(m_clearRow, &QPushButton::clicked, this, [this] { finish(NodePickerAction::clearFrontProxy); });
    inner->addWidget(m_clearRow);
  }
  m_stack = new QStackedWidget(content);
  m_list = new QListView(m_stack);
  m_list->setObjectName(QStringLiteral("node-picker-list"));
  m_list->setAccessibleName(titleText);
  m_list->setUniformItemSizes(false);
  m_list->setMouseTracking(true);
  m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  m_list->setFrameShape(QFrame::NoFrame);
  m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
  m_model = new NodePickerModel(m_indexData, selectedId, this);
  m_list->setModel(m_model);
  m_list->setItemDelegate(new NodePickerDelegate(m_list));
  connect(m_list, &QListView::clicked, this, [this](const QModelIndex& index) { chooseRow(index.row()); });
  connect(m_list, &QListView::activated, this, [this](const QModelIndex& index) { chooseRow(index.row()); });
  m_empty = new QLabel(m_stack);
  m_empty->setObjectName(QStringLiteral("node-picker-empty"));
  m_empty->setAlignment(Qt::AlignCenter);
  m_empty->setWordWrap(true);
  m_empty->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.disabled)));
  m_empty->setText(frontProxyMode && m_offeredEmpty
                       ? tr("No other node is available as a front proxy.", "没有可作为前置代理的其他节点")
                       : tr("No matches", "没有匹配项"));
  m_stack->addWidget(m_list);
  m_stack->addWidget(m_empty);
  inner->addWidget(m_stack, 1);
  column->addWidget(content);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  m_cancel = new QPushButton(tr("Cancel", "取消"), this);
  m_cancel->setObjectName(QStringLiteral("node-picker-cancel"));
  m_cancel->setAccessibleName(m_cancel->text());
  m_cancel->setFlat(true);
  m_cancel->setCursor(Qt::PointingHandCursor);
  connect(m_cancel, &QPushButton::clicked, this, [this] { finish(std::monostate{}); });
  buttons->addWidget(m_cancel);
  column->addLayout(buttons);

  connect(m_search, &QLineEdit::textChanged, this, &NodePickerDialog::onTextChanged);
  connect(m_search, &QLineEdit::returnPressed, this, &NodePickerDialog::onSubmit);
  refreshEmpty();
}

SharedResult<NodePickerResult> NodePickerDialog::open(const QWidget* context, std::vector<Node> nodes,
                                                      const std::vector<NodeSubscription>& subscriptions,
                                                      std::optional<std::int64_t> selectedId,
                                                      bool frontProxyMode) {
  auto* dialog = new NodePickerDialog(std::move(nodes), subscriptions, selectedId, frontProxyMode, context);
  ModalDialogHost* host = ModalDialogHost::open(context, dialog);
  dialog->m_search->setFocus(Qt::OtherFocusReason);
  SharedResult<NodePickerResult> answer;
  QPointer<NodePickerDialog> guard(dialog);
  auto result = std::make_shared<NodePickerResult>();
  host->setOnClose([guard, result] {
    if (guard) *result = guard->m_result;
  });
  host->closed().onDone([answer, result]() mutable { answer.complete(*result); });
  return answer;
}

bool NodePickerDialog::showsList() const { return m_stack->currentWidget() == m_list; }

void NodePickerDialog::onTextChanged(const QString& text) {
  if (m_list->isVisible()) m_list->scrollToTop();
  m_model->setQuery(text);
  refreshEmpty();
}

void NodePickerDialog::onSubmit() {
  if (const auto row = NodePickerIndex::single(m_model->rows())) finish(m_indexData.node(*row));
}

void NodePickerDialog::chooseRow(int row) {
  if (row < 0 || row >= int(m_model->rows().size()) || m_model->rows()[row].isHeader()) return;
  finish(m_indexData.node(m_model->rows()[row]));
}

void NodePickerDialog::finish(NodePickerResult result) {
  m_result = std::move(result);
  if (ModalDialogHost* host = ModalDialogHost::enclosing(this)) host->close();
}

void NodePickerDialog::refreshEmpty() {
  m_stack->setCurrentWidget(m_model->rows().empty() ? static_cast<QWidget*>(m_empty) : m_list);
}

}  // namespace zelk
