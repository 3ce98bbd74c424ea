/*
 * Shows nodes as a table that one list view paints through a delegate, under a header that shares
 * its column spans. The list is shared and constant: a sort yields positions, and the model maps
 * rows through them, so sorting copies no node. Mouse and key events are caught by an event
 * filter, turned into a row and a zone, and end in a selection, a drag or one of the owner's
 * callbacks. Current, testing and connected state just repaint, while a new list, sort or language
 * goes through recomputeOrder, which also realigns columns and header.
 */
#include "features/nodes/views/nodes_table.h"

#include <cmath>

#include <QAccessibleWidget>
#include <QApplication>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWidgetAction>

#include "features/nodes/state/nodes_notifier.h"
#include "features/nodes/views/node_cells.h"
#include "features/nodes/views/node_link_actions.h"
#include "features/nodes/views/node_view_text.h"
#include "ui/theme/theme.h"
#include "ui/widgets/painted_direction.h"
#include "ui/widgets/accessible_rows.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/plain_tooltip.h"

namespace zelk {

namespace {

constexpr int kRowPadding = 10;
constexpr int kButtonSize = 30;
constexpr int kButtonGap = 2;
constexpr int kHandleWidth = 24;
constexpr int kPingWidth = 52;
// Holds exactly three buttons and two gaps: 3 * 30 + 2 * 2 = 94. A change to the button size or
// gap must change this too.
constexpr int kActionsWidth = 94;
constexpr int kFlagWidth = 22;
// Shown text is capped: a name of thousands of characters is cut long before
// it reaches the edge, and measuring all of it on every paint costs.
constexpr int kShownTextCap = 256;
// Tooltips show more of a text than the cell does, but they are capped as well, so a huge name
// cannot fill the screen.
constexpr int kTooltipCap = 2000;

constexpr char32_t kGripIcon = 0xE945;      // drag_indicator
constexpr char32_t kUseIcon = 0xE037;       // play_arrow
constexpr char32_t kCurrentIcon = 0xE86C;   // check_circle
constexpr char32_t kTestIcon = 0xE9E4;      // speed
constexpr char32_t kEditIcon = 0xE3C9;      // edit
constexpr char32_t kSortNoneIcon = 0xE164;  // sort
constexpr char32_t kSortUpIcon = 0xE5D8;    // arrow_upward
constexpr char32_t kSortDownIcon = 0xE5DB;  // arrow_downward
constexpr char32_t kEmptyIcon = 0xE896;     // list

const QColor kDanger(0xEF4444);
const QColor kAccent(0x3B82F6);
const QColor kActive(0x60A5FA);
const QColor kSecondary(0x8A94A8);
const QColor kMuted(0x5A6478);

// Control characters would draw as boxes or break the line.
QString shownText(const QString& text) {
  // Cut before the loop, so the work stays the same however long the text is.
  QString out = text.left(kShownTextCap);
  for (QChar& c : out) {
    if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
  }
  return out;
}

// A negative value means not measured, 0 means failed, and a positive one is milliseconds. `color`
// is written on each path and must not be null. The steps are at 100 and 200: 99 is green, 100 and
// 199 are amber, 200 is red.
QString latencyText(const QObject* context, int value, QColor* color) {
  if (value < 0) {
    *color = kMuted;
    return missingValueText();
  }
  if (value == 0) {
    *color = kDanger;
    return nodeText(context, "Timeout", "超时");
  }
  *color = value < 100 ? QColor(0x22C55E) : (value < 200 ? QColor(0xF59E0B) : kDanger);
  return QString::number(value) + QStringLiteral("ms");
}

// A latency cell as drawn in `width`: figures at their size; the failure word
// (a translated word, "Timeout" or "انتهت المهلة", in the 52 px PING column)
// shrunk to fit down to a floor, then cut with an ellipsis, the whole word then
// in the cell's tooltip.
std::pair<QString, QFont> fittedLatencyText(const QObject* context, int value, int width, QColor* color) {
  // Built once, because this function runs twice for each row on each paint.
  static const QFont figureFont = AppTheme::monoFont(12, QFont::DemiBold);
  static const QFont wordFont = AppTheme::monoTextFont(12, QFont::DemiBold);
  const QString text = latencyText(context, value, color);
  // Figures and the dash go back unmeasured; the fitting below is for the failure word alone.
  if (value != 0) return {text, figureFont};
  constexpr int kFloorPixels = 9;
  QFont font = wordFont;
  // pixelSize() is -1 for a font sized in points, and the search then starts at 12. It tries 12,
  // 11, 10 and 9, stops at the first size that fits, and leaves what is still too wide at 9 to the
  // ellipsis.
  int pixels = font.pixelSize() > 0 ? font.pixelSize() : 12;
  while (pixels > kFloorPixels && QFontMetrics(font).horizontalAdvance(text) > width) {
    font.setPixelSize(--pixels);
  }
  return {QFontMetrics(font).elidedText(text, Qt::ElideRight, qMax(0, width)), font};
}

// English shows the country code, or a dash when there is none, and Chinese shows the country's
// name.
QString regionText(const QObject* context, const Node& node) {
  const QString code = node.country.isEmpty() ? missingValueText() : node.country;
  return DesktopI18nContext::tr(context, shownText(code), countryName(node.country));
}

bool dimmed(NodeStatus status) {
  return status == NodeStatus::unreachable || status == NodeStatus::expired || status == NodeStatus::disabled;
}

// Becomes part of the header cells' object names, such as "node-sort-region"; it is not text for
// the user and must not be translated.
QString fieldName(NodeFieldSort field) {
  switch (field) {
    case NodeFieldSort::region:
      return QStringLiteral("region");
    case NodeFieldSort::protocol:
      return QStringLiteral("protocol");
    case NodeFieldSort::ipType:
      return QStringLiteral("ipType");
    case NodeFieldSort::risk:
      break;
  }
  return QStringLiteral("risk");
}

// One click goes one step round the circle none, ascending, descending, none.
NodeLatencySort nextSort(NodeLatencySort sort) {
  switch (sort) {
    case NodeLatencySort::none:
      return NodeLatencySort::ascending;
    case NodeLatencySort::ascending:
      return NodeLatencySort::descending;
    case NodeLatencySort::descending:
      break;
  }
  return NodeLatencySort::none;
}

char32_t sortIcon(NodeLatencySort sort) {
  return sort == NodeLatencySort::ascending    ? kSortUpIcon
         : sort == NodeLatencySort::descending ? kSortDownIcon
                                               : kSortNoneIcon;
}

// Leaves its pen and font set on the painter, so whoever draws text afterwards has to set both
// again.
void drawIcon(QPainter& painter, const QRect& box, char32_t icon, int size, const QColor& color) {
  painter.setPen(color);
  painter.setFont(AppTheme::iconFont(size));
  painter.drawText(box, Qt::AlignCenter, AppTheme::icon(icon));
}

// Qt counts arcs in sixteenths of a degree, counter-clockwise. Each phase turns the 270 degree arc
// 30 degrees clockwise, so phase 3 starts at -90 degrees and twelve phases make a full turn.
void drawSpinner(QPainter& painter, QPointF centre, qreal diameter, int phase, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
  const QRectF box(centre.x() - diameter / 2, centre.y() - diameter / 2, diameter, diameter);
  painter.drawArc(box, -phase * 16 * 30, 270 * 16);
  painter.restore();
}

// The one place that knows where the buttons are: painting, hit testing and keyRect all ask here,
// so a picture and its click area cannot drift apart. With the column ending at 794, the buttons
// 0, 1 and 2 start at 700, 732 and 764. The row's last pixel is left out of the centring, as the
// divider is drawn there.
QRect buttonRect(const NodesTableColumns& columns, const QRect& row, int index) {
  const auto [left, right] = columns.span(NodesTableColumn::actions);
  const int top = row.top() + (row.height() - 1 - kButtonSize) / 2;
  // Right-aligned in the column, mirrored with it.
  const int fromEnd = 2 - index;
  if (columns.direction() == Qt::RightToLeft) {
    return QRect(left + fromEnd * (kButtonSize + kButtonGap), top, kButtonSize, kButtonSize);
  }
  return QRect(right - (fromEnd + 1) * kButtonSize - fromEnd * kButtonGap, top, kButtonSize, kButtonSize);
}

}  // namespace

// ---- columns ---------------------------------------------------------------

void NodesTableColumns::layout(int width, bool manual, Qt::LayoutDirection direction) {
  // Resizes, refreshes and direction changes all call this freely, so an unchanged layout returns
  // at once.
  if (width == m_width && manual == m_manual && direction == m_direction) return;
  m_width = width;
  m_manual = manual;
  m_direction = direction;
  // A column has either a fixed width in pixels or a weight, its share of what the fixed ones
  // leave over.
  struct Share {
    NodesTableColumn column;
    int fixed;
    int weight;
  };
  const Share shares[] = {
      {NodesTableColumn::handle, manual ? kHandleWidth : 0, 0},
      {NodesTableColumn::name, 0, 26},
      {NodesTableColumn::region, 0, 6},
      {NodesTableColumn::protocol, 0, 10},
      {NodesTableColumn::server, 0, 18},
      {NodesTableColumn::ipType, 0, 16},
      {NodesTableColumn::risk, 0, 11},
      {NodesTableColumn::ping, kPingWidth, 0},
      {NodesTableColumn::connection, 0, 13},
      {NodesTableColumn::signal, 0, 6},
      {NodesTableColumn::status, 0, 9},
      {NodesTableColumn::actions, kActionsWidth, 0},
  };
  int fixedTotal = 0;
  int weightTotal = 0;
  for (const Share& share : shares) {
    fixedTotal += share.fixed;
    weightTotal += share.weight;
  }
  // Never negative: in a table narrower than its fixed columns the weighted ones shrink to
  // nothing.
  const int flexible = qMax(0, width - 2 * kInset - fixedTotal);
  int x = kInset;
  int weightSoFar = 0;
  for (const Share& share : shares) {
    int w = share.fixed;
    // Each edge is computed from the running weight, and `before` must be taken before that weight
    // grows. With 1000 px to share among weights summing to 115, the first edges are 226, 278 and
    // 365. The third column is thus 87 wide, where rounding its own share down would give 86.
    if (share.weight > 0) {
      // Cumulative rounding: the flexible columns fill the width exactly.
      const int before = flexible * weightSoFar / weightTotal;
      weightSoFar += share.weight;
      w = flexible * weightSoFar / weightTotal - before;
    }
    std::pair<int, int> span{x, x + w};
    // Mirrors the span about the middle of the table: 10..236 in a width of 800 becomes 564..790.
    // The order left before right is kept, so callers need no special case to measure a width.
    if (direction == Qt::RightToLeft) span = {width - (x + w), width - x};
    // Stored by the column's enum value and not by its place in `shares`.
    m_spans[int(share.column)] = span;
    x += w;
  }
}

// Spans are half open, so the pixel shared by two neighbours belongs to the right one. A column
// without width, such as the handle when rows cannot be dragged, is never found, and neither is
// the inset at the edges.
std::optional<NodesTableColumn> NodesTableColumns::columnAt(int x) const {
  for (int i = 0; i < int(NodesTableColumn::count); ++i) {
    const auto [left, right] = m_spans[i];
    if (right > left && x >= left && x < right) return NodesTableColumn(i);
  }
  return std::nullopt;
}

// ---- model -----------------------------------------------------------------

void NodesTableModel::reset(NodeList nodes, std::shared_ptr<const std::vector<int>> order) {
  // List and order change together inside the reset, because the order's positions are valid for
  // that one list. The id lookup is dropped with them and rebuilt by rowOf on demand. Neither
  // pointer may be null, since rows are read through both unchecked.
  beginResetModel();
  m_nodes = std::move(nodes);
  m_order = std::move(order);
  m_rows.clear();
  m_rowsReady = false;
  endResetModel();
}

int NodesTableModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a row, and rows of a flat list have no children.
  return parent.isValid() ? 0 : int(m_order->size());
}

QVariant NodesTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const Node& node = nodeAt(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return shownText(node.name);
    case Qt::AccessibleDescriptionRole: {
      // The figures the row paints in colour, for a screen reader: both
      // latencies and the status pill.
      const auto* table = static_cast<const NodesTable*>(QObject::parent());
      // A dash is no word to read out: a figure not measured says so.
      const auto said = [table](int value) {
        QColor unused;
        return value < 0 ? nodeText(table, "not tested", "未检测") : latencyText(table, value, &unused);
      };
      const QString connection = said(node.latencyMs);
      const QString ping = said(node.pingLatencyMs);
      // Without the pill's dot, which only decorates.
      const QString status =
          statusBadgeLook(table, node.displayStatus(), table->rowFlags(node).connected).text.mid(2);
      return nodeText(table, "Connection", "真连接") + QLatin1Char(' ') + connection + QStringLiteral(", ") +
             nodeText(table, "Ping", "Ping") + QLatin1Char(' ') + ping + QStringLiteral(", ") + status;
    }
    case NodeIdRole:
      return QVariant::fromValue<qint64>(node.id);
    case NodeKeyRole:
      // The same form of key that keyRect takes apart again.
      return QStringLiteral("node-row-") + QString::number(node.id);
    default:
      return {};
  }
}

int NodesTableModel::rowOf(std::int64_t id) const {
  // Built at the first lookup after a reset, so a list that is just shown never pays for it. Ids
  // are expected to be distinct: of two equal ones the later row wins. An id that is not listed
  // gives -1.
  if (!m_rowsReady) {
    m_rows.reserve(qsizetype(m_order->size()));
    for (std::size_t row = 0; row < m_order->size(); ++row) m_rows.insert(nodeAt(int(row)).id, int(row));
    m_rowsReady = true;
  }
  return m_rows.value(id, -1);
}

// ---- header ----------------------------------------------------------------

QAccessibleInterface* nodesTableSortCellAccessibleFactory(const QString&, QObject* object);

// One clickable header cell of a sortable column.
class NodesTableSortCell : public QWidget {
 public:
  NodesTableSortCell(Qt::Alignment alignment, std::function<void()> onClick, QWidget* parent)
      : QWidget(parent), m_alignment(alignment), m_onClick(std::move(onClick)) {
    // A static initialiser, so the factory is installed once, with the first cell, and not again
    // for each one.
    static const bool accessible = (QAccessible::installFactory(&nodesTableSortCellAccessibleFactory), true);
    Q_UNUSED(accessible);
    setCursor(Qt::PointingHandCursor);
    // A click on the header leaves the keyboard focus on the rows, where the Delete key is checked
    // for it.
    setFocusPolicy(Qt::NoFocus);
  }
  // The tooltip is also the accessible name, since it says what a click does. `active` changes
  // just the colour of the sort mark.
  void setLook(const QString& label, NodeLatencySort sort, bool active, const QString& tooltip) {
    m_label = label;
    m_sort = sort;
    m_active = active;
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    update();
  }
  QString label() const { return m_label; }
  NodeLatencySort sort() const { return m_sort; }
  bool isActive() const { return m_active; }
  // Lets a screen reader run the same action as a click.
  void press() {
    if (m_onClick) m_onClick();
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Acts on release and inside the cell, so a press can still be taken back by moving off it.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_onClick)
      m_onClick();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QFont font = AppTheme::shared().font(11, QFont::DemiBold);
    const QFontMetrics metrics(font);
    constexpr int mark = 14;
    const int textWidth = metrics.horizontalAdvance(m_label);
    // The sort mark takes 14 px and its gap 2. In a cell of 56 px that leaves 40, so a label 80 px
    // wide is drawn at half size, and label, gap and mark fill the 56 px together.
    const int available = qMax(1, width() - mark - 2);
    // Shrunk to fit instead of wrapping.
    const qreal scale = textWidth > available ? qreal(available) / textWidth : 1.0;
    const int shown = int(textWidth * scale) + 2 + mark;
    int x = 0;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // Turns a leading or trailing alignment into the actual side for the layout direction.
    const Qt::Alignment horizontal =
        QStyle::visualAlignment(layoutDirection(), m_alignment) & Qt::AlignHorizontal_Mask;
    if (horizontal & Qt::AlignHCenter) x = (width() - shown) / 2;
    if (horizontal & Qt::AlignRight) x = width() - shown;
    painter.save();
    painter.setPen(AppTheme::shared().colors.secondaryText);
    painter.setFont(font);
    // Right to left, the mark comes first from the left and the label follows it.
    const int labelX = rtl ? x + mark + 2 : x;
    // The origin moves to the middle of the cell's height before scaling, so a shrunk label stays
    // centred. The height of the text box is divided by the scale to come out at the full cell
    // height afterwards.
    painter.translate(labelX, height() / 2.0);
    painter.scale(scale, scale);
    painter.drawText(QRectF(0, -height() / 2.0 / scale, textWidth + 1, height() / scale),
                     Qt::AlignLeft | Qt::AlignVCenter, m_label);
    painter.restore();
    const int markX = rtl ? x : x + int(textWidth * scale) + 2;
    drawIcon(painter, QRect(markX, 0, mark, height()), sortIcon(m_sort), 12, m_active ? kAccent : kSecondary);
  }

 private:
  Qt::Alignment m_alignment;
  std::function<void()> m_onClick;
  QString m_label;
  NodeLatencySort m_sort = NodeLatencySort::none;
  bool m_active = false;
};

// To a screen reader a sort cell is a button that sorts by its column; its
// description says which way the column sorts now.
class NodesTableSortCellAccessible final : public QAccessibleWidget {
 public:
  explicit NodesTableSortCellAccessible(NodesTableSortCell* cell)
      : QAccessibleWidget(cell, QAccessible::Button) {}

  QString text(QAccessible::Text t) const override {
    // Name and the other texts come from the widget; just the description is computed, from the
    // cell's present state, so it need not be pushed on each change.
    if (t != QAccessible::Description) return QAccessibleWidget::text(t);
    const auto* cell = static_cast<const NodesTableSortCell*>(widget());
    switch (cell->sort()) {
      case NodeLatencySort::ascending:
        return nodeText(cell, "sorted ascending", "升序");
      case NodeLatencySort::descending:
        return nodeText(cell, "sorted descending", "降序");
      case NodeLatencySort::none:
        break;
    }
    return cell->isActive() ? nodeText(cell, "sorted", "已排序") : QString();
  }
  QStringList actionNames() const override { return {pressAction()}; }
  // The cell takes no focus, so there is no key to announce.
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
  void doAction(const QString& name) override {
    if (name == pressAction()) static_cast<NodesTableSortCell*>(widget())->press();
  }
};

// Qt asks a factory about objects of other kinds too, and a null result passes the question on.
// The cell class has no Q_OBJECT and therefore no class name of its own to compare, hence the
// dynamic_cast.
QAccessibleInterface* nodesTableSortCellAccessibleFactory(const QString&, QObject* object) {
  auto* cell = dynamic_cast<NodesTableSortCell*>(object);
  return cell != nullptr ? new NodesTableSortCellAccessible(cell) : nullptr;
}

// Holds the labels and sort cells as child widgets without a layout: place() sets them by the
// table's column spans. A click goes to the table, which reorders its rows and calls refresh()
// here, so the header keeps no sort state of its own.
class NodesTableHeader : public QWidget {
 public:
  NodesTableHeader(NodesTable* table, QWidget* parent) : QWidget(parent), m_table(table) {
    setObjectName(QStringLiteral("node-table-header"));
    setFixedHeight(NodesTable::kHeaderHeight);
    setAutoFillBackground(false);
    const auto plain = [this](const char* name) {
      auto* cell = new OverflowTooltipText(QString(), this);
      cell->setObjectName(QString::fromUtf8(name));
      cell->setColor(AppTheme::shared().colors.secondaryText);
      cell->setFont(AppTheme::shared().font(11, QFont::DemiBold));
      return cell;
    };
    m_name = plain("node-header-name");
    m_server = plain("node-header-server");
    m_signal = plain("node-header-signal");
    m_signal->setAlignment(Qt::AlignCenter);
    m_status = plain("node-header-status");
    for (NodeFieldSort field :
         {NodeFieldSort::region, NodeFieldSort::protocol, NodeFieldSort::ipType, NodeFieldSort::risk}) {
      const Qt::Alignment alignment =
          field == NodeFieldSort::ipType || field == NodeFieldSort::risk ? Qt::AlignHCenter : Qt::AlignLeft;
      auto* cell = new NodesTableSortCell(
          alignment, [this, field] { m_table->cycleFieldSort(field); }, this);
      cell->setObjectName(QStringLiteral("node-sort-") + fieldName(field));
      m_fields[int(field)] = cell;
    }
    m_legend = new NodeIPRiskLegendHelp(this);
    m_ping = new NodesTableSortCell(
        Qt::AlignHCenter, [this] { m_table->cycleSort(NodeLatencyMetric::ping); }, this);
    m_ping->setObjectName(QStringLiteral("node-sort-ping"));
    m_connection = new NodesTableSortCell(
        Qt::AlignRight, [this] { m_table->cycleSort(NodeLatencyMetric::connection); }, this);
    m_connection->setObjectName(QStringLiteral("node-sort-connection"));
    // Reads sorts and columns from the table, which is still in its constructor at this point; the
    // table must have set these before it creates the header.
    refresh();
  }

  NodesTableSortCell* fieldCell(NodeFieldSort field) const { return m_fields[int(field)]; }

  void refresh() {
    m_name->setText(nodeText(this, "Name", "节点名称"));
    m_server->setText(nodeText(this, "Server", "服务器"));
    m_signal->setText(nodeText(this, "Signal", "信号"));
    m_status->setText(nodeText(this, "Status", "状态"));
    const QString sortWord = nodeText(this, "Sort", "排序");
    // In the order of the NodeFieldSort values, as the loop below uses one index for the label,
    // the cell and the field.
    const std::pair<const char*, const char*> labels[] = {
        {"Region", "地区"}, {"Protocol", "协议"}, {"IP type", "IP类型"}, {"Risk", "风险等级"}};
    for (int i = 0; i < 4; ++i) {
      const QString label = nodeText(this, labels[i].first, labels[i].second);
      // fieldSort() is empty without a field sort and then equals none of the fields, so at most
      // one cell shows a direction.
      const bool sorted = m_table->fieldSort() == NodeFieldSort(i);
      const NodeLatencySort direction = sorted ? m_table->fieldSortDirection() : NodeLatencySort::none;
      m_fields[i]->setLook(label, direction, sorted && direction != NodeLatencySort::none,
                           sortWord + QStringLiteral(": ") + label);
    }
    // Passed as not active: the two latency cells keep the grey mark, and the arrow alone tells
    // the direction.
    m_ping->setLook(QStringLiteral("PING"), m_table->pingSort(), false,
                    nodeText(this, "Sort by ping latency", "按 Ping 延迟排序"));
    m_connection->setLook(nodeText(this, "Connection", "真连接"), m_table->connectionSort(), false,
                          nodeText(this, "Sort by connection latency", "按真连接延迟排序"));
    // The texts are new but the spans may be as well, since the table calls refresh() after laying
    // out its columns.
    place();
  }

  // Reads the table's current spans, so the table has to lay out its columns before it calls this.
  void place() {
    const NodesTableColumns& columns = m_table->columns();
    const auto put = [&](QWidget* widget, NodesTableColumn column) {
      const auto [left, right] = columns.span(column);
      widget->setGeometry(left, 0, qMax(0, right - left - 4), height());
      widget->setLayoutDirection(layoutDirection());
    };
    put(m_name, NodesTableColumn::name);
    put(m_server, NodesTableColumn::server);
    put(m_signal, NodesTableColumn::signal);
    put(m_status, NodesTableColumn::status);
    put(m_fields[int(NodeFieldSort::region)], NodesTableColumn::region);
    put(m_fields[int(NodeFieldSort::protocol)], NodesTableColumn::protocol);
    put(m_fields[int(NodeFieldSort::ipType)], NodesTableColumn::ipType);
    put(m_ping, NodesTableColumn::ping);
    put(m_connection, NodesTableColumn::connection);
    // The Risk label, then the legend badge beside it.
    const auto [left, right] = columns.span(NodesTableColumn::risk);
    // A span of 100 px gives the label 78 px, and the badge starts at pixel 78, right after it. In
    // a right-to-left table the badge stands at the left edge and the label after it.
    const int legendWidth = 20;
    const int labelWidth = qMax(0, right - left - legendWidth - 2);
    if (columns.direction() == Qt::RightToLeft) {
      m_fields[int(NodeFieldSort::risk)]->setGeometry(left + legendWidth, 0, labelWidth, height());
      m_legend->move(left + 1, (height() - 18) / 2);
    } else {
      m_fields[int(NodeFieldSort::risk)]->setGeometry(left, 0, labelWidth, height());
      m_legend->move(left + labelWidth, (height() - 18) / 2);
    }
    m_fields[int(NodeFieldSort::risk)]->setLayoutDirection(layoutDirection());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 0x33));
  }
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  NodesTable* m_table;
  OverflowTooltipText* m_name;
  OverflowTooltipText* m_server;
  OverflowTooltipText* m_signal;
  OverflowTooltipText* m_status;
  NodesTableSortCell* m_fields[4] = {};
  NodeIPRiskLegendHelp* m_legend;
  NodesTableSortCell* m_ping;
  NodesTableSortCell* m_connection;
};

// ---- delegate --------------------------------------------------------------

// The cells that look the same on many rows (protocol and status pills, risk
// dots, signal bars) painted once into a pixmap and then copied: a frame of
// rows draws them many times, and gradients and shaped text cost far more
// than a copy. Few looks exist, so the cache stays small; every table of
// the application shares it, and it ends with the application.
class NodesTableStamps : public QObject {
 public:
  using QObject::QObject;
  // Owned by the application object, so the pixmaps go while the application is still being taken
  // down and not later with the statics. The QPointer turns null then, and a later call would make
  // a new cache instead of using a dead one.
  static NodesTableStamps& shared() {
    static QPointer<NodesTableStamps> instance;
    if (!instance) instance = new NodesTableStamps(QCoreApplication::instance());
    return *instance;
  }

  // Paints with `draw` (given a painter whose origin is the stamp's top left)
  // once per key, then copies the stamp to `topLeft`.
  void paint(QPainter& painter, QPoint topLeft, QSize size, const QString& key,
             const std::function<void(QPainter&)>& draw) {
    // A column squeezed to nothing gives an empty size, and a pixmap without size cannot be
    // painted on.
    if (size.isEmpty()) return;
    const qreal dpr = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
    // Size and pixel ratio are added here, so one look has a stamp for each screen scale. Whatever
    // else `draw` depends on, such as text, colour or weight, must be in the caller's key, or a
    // stamp of another look is copied.
    const QString fullKey = key + QLatin1Char('|') + QString::number(size.width()) + QLatin1Char('x') +
                            QString::number(size.height()) + QLatin1Char('@') + QString::number(dpr);
    auto found = m_stamps.constFind(fullKey);
    if (found == m_stamps.constEnd()) {
      // Unusual texts (pills wrapped at odd widths) could grow it without end.
      if (m_stamps.size() >= kMaxStamps) m_stamps.clear();
      // Allocated in device pixels and then given the ratio, so `draw` works in the same logical
      // units as the table and the copy stays sharp.
      QPixmap stamp(size * dpr);
      stamp.setDevicePixelRatio(dpr);
      stamp.fill(Qt::transparent);
      QPainter stampPainter(&stamp);
      draw(stampPainter);
      // The painter has to let go of the pixmap before the cache takes a copy of it.
      stampPainter.end();
      found = m_stamps.insert(fullKey, stamp);
    }
    painter.drawPixmap(topLeft, found.value());
  }

 private:
  static constexpr int kMaxStamps = 256;
  QHash<QString, QPixmap> m_stamps;
};

// Paints a whole row, buttons included, from the node and the table's flags; no cell is a widget.
// What can be clicked is decided elsewhere by the same spans and buttonRect, so geometry changed
// here alone would part the picture from the clicks.
class NodesTableDelegate : public QStyledItemDelegate {
 public:
  explicit NodesTableDelegate(NodesTable* table) : QStyledItemDelegate(table), m_table(table) {}

  // The width does not matter, as a vertical list gives its rows the full width. The height is the
  // same for each row, which setUniformItemSizes on the view relies on.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return {0, NodesTable::kRowHeight};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // Unchecked cast: the delegate works with a NodesTableModel set directly on the view, with no
    // proxy in between.
    const auto* model = static_cast<const NodesTableModel*>(index.model());
    const Node& node = model->nodeAt(index.row());
    const NodesTable::RowFlags flags = m_table->rowFlags(node);
    const NodesTableColumns& columns = m_table->columns();
    const QRect row = option.rect;
    const AppTheme& theme = AppTheme::shared();
    painter->save();

    // One tint at most: a selected row hides that it is current, and a current one hides the
    // hover.
    if (flags.selected) {
      painter->fillRect(row, QColor(0x3B, 0x82, 0xF6, 0x26));
    } else if (flags.current) {
      painter->fillRect(row, QColor(0x3B, 0x82, 0xF6, 0x1A));
    } else if (flags.hovered || flags.dragged) {
      painter->fillRect(row, QColor(255, 255, 255, 0x0F));
    }
    painter->fillRect(QRect(row.left(), row.bottom(), row.width(), 1), theme.colors.divider);
    // A drop position is a gap: n means above row n. The gap after the last row has no row below
    // it, so the last row draws it at its own bottom. With 5 rows, gap 2 is the top edge of row 2
    // and gap 5 the bottom edge of row 4.
    if (m_table->dropIndicatorRow() == index.row()) {
      painter->fillRect(QRect(row.left(), row.top(), row.width(), 2), kAccent);
    } else if (m_table->dropIndicatorRow() == index.row() + 1 &&
               index.row() + 1 == index.model()->rowCount()) {
      painter->fillRect(QRect(row.left(), row.bottom() - 1, row.width(), 2), kAccent);
    }

    // One more pixel comes off at the bottom, for the divider.
    const QRect content = row.adjusted(0, kRowPadding, 0, -kRowPadding - 1);
    const bool rtl = columns.direction() == Qt::RightToLeft;
    // A cell keeps 4 px from the next one, at its trailing end.
    const auto cell = [&](NodesTableColumn column) {
      const auto [left, right] = columns.span(column);
      const int width = qMax(0, right - left - 4);
      return QRect(rtl ? right - width : left, content.top(), width, content.height());
    };
    // The cells are placed for the columns' direction already: the painter
    // (which takes the application's) must not turn their text once more.
    const Qt::Alignment start = leadingAlignment(columns.direction(), {});
    const Qt::Alignment end = trailingAlignment(columns.direction(), {});

    if (columns.manual()) {
      const auto [left, right] = columns.span(NodesTableColumn::handle);
      drawIcon(*painter, QRect(left, row.top() + (row.height() - 30) / 2, right - left, 30), kGripIcon, 16,
               kSecondary);
    }

    const NodeStatus status = node.displayStatus();
    // Holds for the cells from here to the status pill. The background and the drag handle are
    // already drawn at full strength, and the buttons set their own opacity.
    painter->setOpacity(dimmed(status) ? 0.5 : 1.0);

    // Name: flag, gap, name.
    {
      const QRect box = cell(NodesTableColumn::name);
      // 22 * 0.75 is 16.5, rounded to 17.
      const int flagHeight = qRound(kFlagWidth * 0.75);
      const QRect flag(rtl ? box.right() - kFlagWidth + 1 : box.left(), box.center().y() - flagHeight / 2,
                       kFlagWidth, flagHeight);
      paintCountryFlag(*painter, flag, node.country);
      const QRect text =
          rtl ? box.adjusted(0, 0, -(kFlagWidth + 8), 0) : box.adjusted(kFlagWidth + 8, 0, 0, 0);
      painter->setFont(m_nameFont);
      painter->setPen(theme.colors.primaryText);
      const QFontMetrics metrics(m_nameFont);
      painter->drawText(text, start | Qt::AlignVCenter | Qt::TextSingleLine,
                        metrics.elidedText(shownText(node.name), Qt::ElideRight, text.width()));
    }
    // Region.
    {
      const QRect box = cell(NodesTableColumn::region);
      painter->setFont(m_bodyFont);
      painter->setPen(theme.colors.secondaryText);
      painter->drawText(
          box, start | Qt::AlignVCenter | Qt::TextSingleLine,
          QFontMetrics(m_bodyFont).elidedText(regionText(m_table, node), Qt::ElideRight, box.width()));
    }
    // Protocol pill, at the start of its cell.
    {
      const QRect box = cell(NodesTableColumn::protocol);
      const QString text = label(node.protocol);
      const QSize size = nodePillSize(text, true);
      // A pill wider than its cell is limited to the cell. The limited width is part of the
      // stamp's size and so of its key, which keeps the narrow and the full pill apart.
      const int width = qMin(size.width(), box.width());
      const int x = rtl ? box.right() + 1 - width : box.left();
      const QColor color = protocolBadgeColor(node.protocol);
      NodesTableStamps::shared().paint(
          *painter, QPoint(x, box.center().y() - size.height() / 2), QSize(width, size.height()),
          QStringLiteral("protocol|") + text + QLatin1Char('|') + color.name(QColor::HexArgb),
          [&](QPainter& stamp) { paintNodePill(stamp, QPoint(0, 0), width, text, color, false, true); });
    }
    // Server, left to right in every language.
    {
      const QRect box = cell(NodesTableColumn::server);
      painter->setFont(m_monoFont);
      painter->setPen(theme.colors.secondaryText);
      // Keeps the parts of an address from being reordered by right-to-left text rules. The
      // setting lasts for the cells drawn after this one, until restore().
      painter->setLayoutDirection(Qt::LeftToRight);
      painter->drawText(
          box, start | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextForceLeftToRight,
          QFontMetrics(m_monoFont).elidedText(shownText(node.server), Qt::ElideRight, box.width()));
    }
    // IP type.
    {
      const QRect box = cell(NodesTableColumn::ipType);
      painter->setFont(m_bodyFont);
      painter->setPen(theme.colors.secondaryText);
      painter->drawText(box, Qt::AlignCenter | Qt::TextSingleLine,
                        QFontMetrics(m_bodyFont)
                            .elidedText(nodeIPTypeLabel(m_table, node.ipType), Qt::ElideRight, box.width()));
    }
    // Risk dot, with its glow, on a stamp around its centre; the centre may
    // fall between pixels, so the stamp keeps the fraction.
    {
      // A centre at 100.5, 20 gives the whole point 100, 20 and the fraction 0.5, 0. Rows with the
      // same fraction share one stamp, so scrolling by whole pixels adds none.
      const QPointF centre = QRectF(cell(NodesTableColumn::risk)).center();
      const std::optional<NodeIPRisk> risk = nodeIPRiskForScore(node.riskScore);
      constexpr int kHalf = 12;
      const QPoint whole(int(std::floor(centre.x())), int(std::floor(centre.y())));
      const QPointF fraction = centre - QPointF(whole);
      NodesTableStamps::shared().paint(
          *painter, whole - QPoint(kHalf, kHalf), QSize(2 * kHalf + 1, 2 * kHalf + 1),
          QStringLiteral("risk|%1|%2|%3").arg(risk ? int(*risk) : -1).arg(fraction.x()).arg(fraction.y()),
          [&](QPainter& stamp) { paintNodeIPRiskDot(stamp, QPointF(kHalf, kHalf) + fraction, risk); });
    }
    // Latencies, left to right in every language.
    for (const auto& [column, value] : {std::pair{NodesTableColumn::ping, node.pingLatencyMs},
                                        std::pair{NodesTableColumn::connection, node.latencyMs}}) {
      QColor color;
      const QRect box = cell(column);
      const auto [text, font] = fittedLatencyText(m_table, value, box.width(), &color);
      painter->setPen(color);
      // Figures stay left to right; the failure word is a translated word and keeps its shaping.
      const bool word = value == 0;
      painter->setFont(font);
      painter->drawText(
          box, int(end | Qt::AlignVCenter | Qt::TextSingleLine) | (word ? 0 : int(Qt::TextForceLeftToRight)),
          text);
    }
    // Signal bars.
    {
      const QRect box = cell(NodesTableColumn::signal);
      // Judged by the connection latency, not by the ping.
      const int level = signalLevelForLatency(node.latencyMs);
      // Four bars, 18 wide and up to 10 high, standing on their bottom left corner.
      const QPoint bottomLeft(box.center().x() - 9, box.center().y() + 5);
      NodesTableStamps::shared().paint(
          *painter, bottomLeft - QPoint(0, 10), QSize(18, 10), QStringLiteral("signal|%1").arg(level),
          [&](QPainter& stamp) { paintSignalBars(stamp, QPointF(0, 10), level); });
    }
    // Status pill.
    {
      const QRect box = cell(NodesTableColumn::status);
      const StatusBadgeLook look = statusBadgeLook(m_table, status, flags.connected);
      // Takes the cell's width as a limit, so the height returned may differ from pill to pill;
      // the stamp is centred by that height.
      const QSize size = nodePillSize(look.text, false, box.width());
      const int width = size.width();
      const int x = rtl ? box.right() + 1 - width : box.left();
      NodesTableStamps::shared().paint(
          *painter, QPoint(x, box.center().y() - size.height() / 2), size,
          QStringLiteral("status|") + look.text + QLatin1Char('|') + look.color.name(QColor::HexArgb) +
              (look.strong ? QStringLiteral("|strong") : QString()),
          [&](QPainter& stamp) {
            paintNodePill(stamp, QPoint(0, 0), width, look.text, look.color, look.strong, false);
          });
    }

    painter->setOpacity(1.0);
    // Action buttons: use, test, edit or delete.
    const auto button = [&](int i, char32_t icon, const QColor& color) {
      const QRect box = buttonRect(columns, row, i);
      painter->setOpacity(m_table->actionButtonEnabled(node, i) ? 1.0 : 0.38);
      drawIcon(*painter, box, icon, 14, color);
      painter->setOpacity(1.0);
    };
    if (flags.current) {
      button(0, kCurrentIcon, kActive);
    } else {
      button(0, kUseIcon, kSecondary);
    }
    // A test that runs puts the spinner where the test button was; that button is disabled for as
    // long.
    if (flags.testing) {
      drawSpinner(*painter, QRectF(buttonRect(columns, row, 1)).center(), 13, m_table->spinnerPhase(),
                  kActive);
    } else {
      button(1, kTestIcon, kSecondary);
    }
    // The third place is edit when the owner handles editing and delete otherwise; pressButton
    // makes the same choice.
    if (m_table->hasEditAction()) {
      button(2, kEditIcon, kSecondary);
    } else {
      button(2, MaterialIcon::deleteOutline, kDanger);
    }
    painter->restore();
  }

 private:
  NodesTable* m_table;
  QFont m_nameFont = AppTheme::shared().font(13, QFont::DemiBold);
  QFont m_bodyFont = AppTheme::shared().font(12);
  QFont m_monoFont = AppTheme::monoFont(11);
};

// The menu's delete entry, drawn in the danger red: menu items of a style
// sheet take one colour for all, so this entry draws itself.
class NodesTableDangerEntry : public QWidget {
 public:
  NodesTableDangerEntry(QAction* action, QMenu* menu) : QWidget(menu), m_action(action), m_menu(menu) {
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    setAccessibleName(action->text());
    setFont(menu->font());
  }
  // 16 px at each side and 8 above and below; the side margins are the ones paintEvent takes off
  // again.
  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(m_action->text()) + 32, metrics.height() + 16};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const bool enabled = m_action->isEnabled();
    if (enabled && underMouse()) painter.fillRect(rect(), QColor(0xEF, 0x44, 0x44, 0x1F));
    painter.setPen(enabled ? kDanger : AppTheme::shared().colors.disabled);
    painter.drawText(rect().adjusted(16, 0, -16, 0), Qt::AlignVCenter | Qt::AlignLeading | Qt::TextSingleLine,
                     m_action->text());
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // The widget covers its menu item, so it has to do what a menu does on a click: close, then
    // trigger. The menu deletes itself on closing, but deferred to the event loop, so the action
    // is still there to be triggered.
    if (event->button() != Qt::LeftButton || !m_action->isEnabled()) return;
    m_menu->close();
    m_action->trigger();
  }

 private:
  QAction* m_action;
  QMenu* m_menu;
};

// ---- empty state -----------------------------------------------------------

namespace {

QWidget* makeEmptyState(QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("node-table-empty"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 32, 0, 32);
  column->setSpacing(8);
  auto* icon = new QLabel(AppTheme::icon(kEmptyIcon), box);
  icon->setFont(AppTheme::iconFont(32));
  icon->setAlignment(Qt::AlignCenter);
  icon->setStyleSheet(QStringLiteral("color: %1;").arg(kMuted.name()));
  auto* title = new QLabel(box);
  title->setObjectName(QStringLiteral("node-table-empty-title"));
  title->setAlignment(Qt::AlignCenter);
  title->setFont(AppTheme::shared().font(14, QFont::DemiBold));
  title->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(AppTheme::shared().colors.primaryText)));
  auto* hint = new QLabel(box);
  hint->setObjectName(QStringLiteral("node-table-empty-hint"));
  hint->setAlignment(Qt::AlignCenter);
  hint->setWordWrap(true);
  hint->setStyleSheet(QStringLiteral("color: %1;").arg(kMuted.name()));
  // Runs once now and again at each change of language. The labels it captures are children of the
  // box it is registered with.
  const auto retranslate = [title, hint] {
    title->setText(nodeText(title, "No nodes", "暂无节点"));
    hint->setText(
        nodeText(hint, "Add a node or import a subscription to begin", "点击「添加节点」或「导入订阅」开始"));
  };
  retranslate();
  DesktopLocaleScope::onLanguageChange(box, retranslate);
  column->addStretch(1);
  column->addWidget(icon);
  column->addWidget(title);
  column->addWidget(hint);
  column->addStretch(1);
  return box;
}

}  // namespace

// ---- table -----------------------------------------------------------------

NodesTable::NodesTable(NodeList nodes, NodesTableActions actions, NodesTableOptions options, QWidget* parent)
    : QFrame(parent),
      m_nodes(nodes ? std::move(nodes) : std::make_shared<const std::vector<Node>>()),
      m_actions(std::move(actions)),
      m_options(options) {
  setObjectName(QStringLiteral("nodes-table"));
  // Just the starting order; a click on the header goes on from ascending to descending.
  if (m_options.sortByConnectionLatency) m_connectionSort = NodeLatencySort::ascending;
  // An embedded table that does not expand draws no frame of its own.
  if (!m_options.embedded || m_options.expand) {
    setStyleSheet(QStringLiteral("#nodes-table { border: 1px solid %1; border-radius: 12px; }")
                      .arg(cssColor(AppTheme::shared().colors.divider)));
  }
  // Must precede the header, whose constructor already places its cells by these spans.
  m_columns.layout(width(), manual(), layoutDirection());

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(0);
  m_header = new NodesTableHeader(this, this);
  column->addWidget(m_header);
  auto* divider = new QFrame(this);
  divider->setFixedHeight(1);
  divider->setStyleSheet(
      QStringLiteral("background-color: %1; border: none;").arg(cssColor(AppTheme::shared().colors.divider)));
  column->addWidget(divider);

  m_model = new NodesTableModel(this);
  m_delegate = new NodesTableDelegate(this);
  m_view = new QListView(this);
  // The painted buttons and the context menu, also for a screen reader.
  auto* accessible = new AccessibleRows(m_view, QAccessible::List, QAccessible::ListItem);
  accessible->actionsOf = [](int) {
    return QStringList{QAccessibleActionInterface::toggleAction(),
                       QAccessibleActionInterface::showMenuAction()};
  };
  // Toggle acts like a click with Ctrl, so a screen reader can build up a selection row by row.
  // The other action opens the menu at the middle of the row, as there is no pointer position to
  // use.
  accessible->doAction = [this](int row, const QString& action) {
    const Node node = m_model->nodeAt(row);
    if (action == QAccessibleActionInterface::toggleAction()) {
      select(node, Qt::ControlModifier);
    } else {
      const QRect rect = m_view->visualRect(m_model->index(row));
      openContextMenu(node, m_view->viewport()->mapToGlobal(rect.center()));
    }
  };
  // The position in this list is the button's index in pressButton below and in actionButton, so
  // the order use, test, edit or delete must not change. The keys are used to look up each
  // button's rectangle.
  accessible->buttonsOf = [this](int row) {
    const Node& node = m_model->nodeAt(row);
    static const char* const kKeys[] = {"node-use-", "node-test-", nullptr};
    QList<AccessibleRows::Button> buttons;
    for (int i = 0; i < 3; ++i) {
      const ActionButton button = actionButton(node, i);
      const QString key = kKeys[i] != nullptr ? QString::fromLatin1(kKeys[i])
                          : hasEditAction()   ? QStringLiteral("node-edit-")
                                              : QStringLiteral("node-delete-");
      buttons.append({button.tip, keyRect(key + QString::number(node.id)), button.enabled});
    }
    return buttons;
  };
  // Tells which row the open menu belongs to; for other rows, and once the menu is gone, there is
  // none.
  accessible->popupOf = [this](int row) -> QWidget* {
    return m_menu && m_model->nodeAt(row).id == m_menuNodeId ? m_menu.data() : nullptr;
  };
  accessible->pressButton = [this](int row, int button) {
    pressButton(row, button == 0 ? Zone::use : (button == 1 ? Zone::test : Zone::edit));
  };
  m_view->setObjectName(QStringLiteral("node-table-rows"));
  m_view->setAccessibleName(QStringLiteral("nodes"));
  m_view->setModel(m_model);
  m_view->setItemDelegate(m_delegate);
  // The list measures one row and takes the others as equal, which keeps long lists fast.
  m_view->setUniformItemSizes(true);
  m_view->setFrameShape(QFrame::NoFrame);
  // The view must be able to hold several selected rows, because mirrorSelection copies the
  // table's selection into it. Clicks do not reach the view's own selection: the event filter
  // takes them.
  m_view->setSelectionMode(QAbstractItemView::MultiSelection);
  m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_view->setMouseTracking(true);
  m_view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_view->setFocusPolicy(Qt::ClickFocus);
  m_view->setStyleSheet(QStringLiteral("QListView { background: transparent; outline: none; }"));
  m_view->viewport()->setAutoFillBackground(false);
  // Mouse, tooltip and resize events arrive at the viewport, while keys arrive at the view itself,
  // so both are watched.
  m_view->viewport()->installEventFilter(this);
  m_view->installEventFilter(this);
  m_view->viewport()->setCursor(Qt::PointingHandCursor);

  m_empty = makeEmptyState(this);
  auto* bodyHost = new QWidget(this);
  m_body = new QStackedLayout(bodyHost);
  m_body->addWidget(m_view);
  m_body->addWidget(m_empty);
  column->addWidget(bodyHost, 1);

  m_spinner = new QTimer(this);
  // Twelve phases of 80 ms, a full turn in just under a second.
  m_spinner->setInterval(80);
  connect(m_spinner, &QTimer::timeout, this, [this] {
    m_spinnerPhase = (m_spinnerPhase + 1) % 12;
    m_view->viewport()->update();
  });

  // The first call finds no cached order, so it also fills the model and picks the rows or the
  // empty state.
  recomputeOrder();
  applySizing();
}

// Menu entries hold a weak reference to this flag, so an entry triggered late finds the table gone
// and does nothing.
NodesTable::~NodesTable() {
  *m_alive = false;
  if (m_menu) m_menu->deleteLater();
}

bool NodesTable::chineseOrder() const { return DesktopLocaleScope::of(this) == QLatin1String("zh"); }

// Brings order, model, visible page, columns and header up to date after a change of list, sort or
// language. It may be called without a change: the order is then taken from the cache and the
// model is not reset, which spares the scroll position and the view's selection.
void NodesTable::recomputeOrder() {
  const bool chinese = chineseOrder();
  const bool fresh = m_cache.order && m_cache.list == m_nodes.get() && m_cache.ping == m_pingSort &&
                     m_cache.connection == m_connectionSort && m_cache.field == m_fieldSort &&
                     m_cache.direction == m_fieldDirection && m_cache.chinese == chinese;
  if (!fresh) {
    std::vector<int> order;
    // A field sort goes before ping, and ping before connection; the cycle functions clear the
    // others, so one at most is set. With none set, the last branch returns the list's own order.
    if (m_fieldSort && m_fieldDirection != NodeLatencySort::none) {
      // The keys do not depend on the direction, so going from ascending to descending on one
      // column reuses them and repeats just the integer sort.
      if (m_fieldKeys.list != m_nodes || m_fieldKeys.field != *m_fieldSort ||
          m_fieldKeys.chinese != chinese) {
        m_fieldKeys = {m_nodes, *m_fieldSort, chinese, nodeFieldKeys(*m_nodes, *m_fieldSort, chinese)};
      }
      order = nodeOrderByKeys(m_fieldKeys.keys, m_fieldDirection);
    } else if (m_pingSort != NodeLatencySort::none) {
      order = nodeOrderByLatency(*m_nodes, m_pingSort, NodeLatencyMetric::ping);
    } else {
      order = nodeOrderByLatency(*m_nodes, m_connectionSort, NodeLatencyMetric::connection);
    }
    ++m_sortComputations;
    m_cache = {m_nodes.get(),
               m_pingSort,
               m_connectionSort,
               m_fieldSort,
               m_fieldDirection,
               chinese,
               std::make_shared<const std::vector<int>>(std::move(order))};
    // Resetting the model clears the selection in the view, so it has to be copied in again
    // afterwards, by the new row numbers.
    m_model->reset(m_nodes, m_cache.order);
    mirrorSelection();
  }
  // Done even when the order is still good, because the width, the direction or the texts may have
  // changed without it.
  m_body->setCurrentWidget(m_nodes->empty() ? m_empty : static_cast<QWidget*>(m_view));
  m_columns.layout(rowAreaWidth(), manual(), layoutDirection());
  m_header->refresh();
}

int NodesTable::rowAreaWidth() const {
  // A hidden list (the empty state shows in its place) gets no resize events
  // and keeps a stale width, at first its default of about a hundred pixels:
  // the header would squeeze every column into it. The body it sits in is
  // laid out whichever of the two shows.
  if (!m_view->isHidden() && m_view->viewport()->width() > 0) return m_view->viewport()->width();
  const QWidget* body = m_body->parentWidget();
  // The 2 stands for the layout's margins of 1 px at each side.
  return body->width() > 0 ? body->width() : width() - 2;
}

// Chooses among three ways to be sized: expanding with its own scroll bar, embedded at a given or
// bounded height, or as tall as its rows. It depends on the row count, so it runs again after each
// new list.
void NodesTable::applySizing() {
  const int count = int(m_nodes->size());
  QWidget* body = m_body->parentWidget();
  // The limits of an earlier call are lifted first; a fixed height left behind would otherwise
  // hold when the mode no longer sets one.
  body->setMinimumHeight(0);
  body->setMaximumHeight(QWIDGETSIZE_MAX);
  m_view->setMinimumHeight(0);
  m_view->setMaximumHeight(QWIDGETSIZE_MAX);
  const auto fix = [&](int height) {
    body->setFixedHeight(height);
    m_view->setFixedHeight(height);
  };
  if (m_options.expand) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    m_view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    return;
  }
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  if (count == 0) {
    if (m_options.embedded && m_options.height) {
      body->setFixedHeight(int(*m_options.height));
    } else {
      body->setFixedHeight(m_empty->sizeHint().height());
    }
    return;
  }
  if (m_options.embedded) {
    // Without a given height the rows decide, but no less than 72 px and no more than 480, beyond
    // which the list scrolls.
    const int height = m_options.height ? int(*m_options.height) : qBound(72, kRowHeight * count, 480);
    m_view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    fix(height);
    return;
  }
  // Natural height: the enclosing page scrolls.
  m_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Qt accepts no widget height above QWIDGETSIZE_MAX, which a very long list could pass.
  fix(qMin(kRowHeight * count, QWIDGETSIZE_MAX));
}

void NodesTable::setBodyHeight(std::optional<double> height) {
  if (m_options.height == height) return;
  m_options.height = height;
  applySizing();
}

// Repaints the rows from the current state and starts or stops the spinner. It does not touch
// order or header, which are for recomputeOrder.
void NodesTable::refresh() {
  m_view->viewport()->update();
  updateSpinner();
}

void NodesTable::setNodes(NodeList nodes) {
  // An empty list stands in for null, so the rest of the class can read *m_nodes without a test.
  if (!nodes) nodes = std::make_shared<const std::vector<Node>>();
  // Compares the pointer and not the contents. The list is constant, so changed nodes have to come
  // as a new list to be noticed.
  if (nodes == m_nodes) return;
  m_nodes = std::move(nodes);
  // The keys of another list are of no use any more.
  m_fieldKeys = {};
  // The selection keeps only ids still listed; with none there is nothing to look up.
  if (!m_selected.isEmpty() || m_anchor) {
    // Gathering the ids in a set first keeps this linear in the number of nodes, even when most of
    // them are selected.
    QSet<std::int64_t> present;
    present.reserve(qsizetype(m_nodes->size()));
    for (const Node& node : *m_nodes) present.insert(node.id);
    QList<std::int64_t> kept;
    for (std::int64_t id : m_selected) {
      if (present.contains(id)) kept.append(id);
    }
    m_selected = kept;
    // m_selected keeps the order of selecting and m_selectedSet answers lookups while painting.
    // They hold the same ids, so whatever changes one must change the other.
    m_selectedSet = QSet<std::int64_t>(kept.begin(), kept.end());
    if (m_anchor && !present.contains(*m_anchor)) m_anchor.reset();
  }
  // After the selection is pruned, because this copies the selection into the view.
  recomputeOrder();
  applySizing();
  refresh();
}

// The spinner starts with the first id and stops with the last, through refresh().
void NodesTable::setTestingNodeIds(std::set<std::int64_t> ids) {
  m_testing = std::move(ids);
  refresh();
}

void NodesTable::setCurrentNodeId(std::optional<std::int64_t> id) {
  m_currentId = id;
  refresh();
}

void NodesTable::setCoreConnected(bool connected) {
  m_connected = connected;
  refresh();
}

void NodesTable::setTestRunning(bool running) {
  m_testRunning = running;
  refresh();
}

std::vector<Node> NodesTable::displayedNodes() const {
  std::vector<Node> out;
  out.reserve(m_cache.order->size());
  for (int index : *m_cache.order) out.push_back((*m_nodes)[std::size_t(index)]);
  return out;
}

// In the order of the rows on screen and not in the order of selecting, so copied links come out
// as the user sees them.
std::vector<Node> NodesTable::selectedNodes() const {
  std::vector<Node> out;
  if (m_selectedSet.isEmpty()) return out;
  for (int index : *m_cache.order) {
    const Node& node = (*m_nodes)[std::size_t(index)];
    if (m_selectedSet.contains(node.id)) out.push_back(node);
  }
  return out;
}

// Called for each row on each paint, so it is made of lookups. Hover, current and selection go by
// id and therefore stay with their node when the rows are sorted anew.
NodesTable::RowFlags NodesTable::rowFlags(const Node& node) const {
  RowFlags flags;
  flags.selected = m_selectedSet.contains(node.id);
  flags.current = m_currentId && *m_currentId == node.id;
  flags.connected = flags.current && m_connected;
  flags.hovered = m_hovered && *m_hovered == node.id;
  flags.testing = m_testing.count(node.id) > 0;
  // The row lookup is reached just during a drag; otherwise the first test ends it.
  flags.dragged = m_dragRow >= 0 && m_model->rowOf(node.id) == m_dragRow;
  return flags;
}

// Moves one latency column a step on and clears the other sorts, so two columns never claim the
// order at once.
void NodesTable::cycleSort(NodeLatencyMetric metric) {
  m_fieldSort.reset();
  m_fieldDirection = NodeLatencySort::none;
  if (metric == NodeLatencyMetric::ping) {
    m_pingSort = nextSort(m_pingSort);
    m_connectionSort = NodeLatencySort::none;
  } else {
    m_connectionSort = nextSort(m_connectionSort);
    m_pingSort = NodeLatencySort::none;
  }
  recomputeOrder();
  refresh();
}

void NodesTable::cycleFieldSort(NodeFieldSort field) {
  // A column that is not the sorted one counts as unsorted, so it starts ascending whatever the
  // previous column did. The third click on one column leads back to the list's own order.
  const NodeLatencySort current = m_fieldSort == field ? m_fieldDirection : NodeLatencySort::none;
  const NodeLatencySort next = nextSort(current);
  m_fieldDirection = next;
  if (next == NodeLatencySort::none) {
    m_fieldSort.reset();
  } else {
    m_fieldSort = field;
  }
  m_pingSort = NodeLatencySort::none;
  m_connectionSort = NodeLatencySort::none;
  recomputeOrder();
  refresh();
}

std::pair<QString, QColor> NodesTable::latencyCell(const QObject* context, int value) {
  QColor color;
  const QString text = latencyText(context, value, &color);
  return {text, color};
}

// The text and font a cell of this width would use. `font` may be null when just the text is
// wanted.
QString NodesTable::latencyCellShown(const QObject* context, int value, int width, QFont* font) {
  QColor unused;
  auto [text, used] = fittedLatencyText(context, value, width, &unused);
  if (font) *font = used;
  return text;
}

QString NodesTable::regionCell(const QObject* context, const Node& node) { return regionText(context, node); }

QWidget* NodesTable::rowViewport() const { return m_view->viewport(); }

// Splits a key at its last dash: "node-use-42" asks for the use button of node 42. The rectangle
// is in viewport coordinates, and empty for an unknown kind, an id that is not listed or a part
// the table does not have now.
QRect NodesTable::keyRect(const QString& key) const {
  const qsizetype dash = key.lastIndexOf(QLatin1Char('-'));
  if (dash < 0) return {};
  bool ok = false;
  const std::int64_t id = key.mid(dash + 1).toLongLong(&ok);
  if (!ok) return {};
  const QString kind = key.left(dash + 1);
  const int row = m_model->rowOf(id);
  if (row < 0) return {};
  const QRect rowRect = m_view->visualRect(m_model->index(row));
  if (!rowRect.isValid()) return {};
  const auto columnRect = [&](NodesTableColumn column) {
    const auto [left, right] = m_columns.span(column);
    return QRect(left, rowRect.top(), right - left, rowRect.height() - 1);
  };
  if (kind == QLatin1String("node-row-")) return rowRect;
  if (kind == QLatin1String("node-selection-")) {
    // In a right-to-left table the name column lies to the right of the status column, so the
    // outer edges are found by comparing instead of assuming an order.
    const auto [nameLeft, nameRight] = m_columns.span(NodesTableColumn::name);
    const auto [statusLeft, statusRight] = m_columns.span(NodesTableColumn::status);
    const int left = qMin(nameLeft, statusLeft);
    const int right = qMax(nameRight, statusRight);
    return QRect(left, rowRect.top(), right - left, rowRect.height() - 1);
  }
  if (kind == QLatin1String("node-drag-")) return manual() ? columnRect(NodesTableColumn::handle) : QRect();
  if (kind == QLatin1String("node-ip-type-")) return columnRect(NodesTableColumn::ipType);
  if (kind == QLatin1String("node-ip-risk-")) return columnRect(NodesTableColumn::risk);
  if (kind == QLatin1String("node-use-")) return buttonRect(m_columns, rowRect, 0);
  if (kind == QLatin1String("node-test-")) return buttonRect(m_columns, rowRect, 1);
  if (kind == QLatin1String("node-edit-"))
    return hasEditAction() ? buttonRect(m_columns, rowRect, 2) : QRect();
  if (kind == QLatin1String("node-delete-"))
    return hasEditAction() ? QRect() : buttonRect(m_columns, rowRect, 2);
  return {};
}

// Takes viewport coordinates. Buttons are tested first; what remains of the actions column, such
// as the gaps between them, gives a row with no zone, so a near miss neither presses nor selects.
NodesTable::Hit NodesTable::hitTest(QPoint position) const {
  Hit hit;
  const QModelIndex index = m_view->indexAt(position);
  if (!index.isValid()) return hit;
  hit.row = index.row();
  const QRect rowRect = m_view->visualRect(index);
  for (int i = 0; i < 3; ++i) {
    if (buttonRect(m_columns, rowRect, i).contains(position)) {
      hit.zone = i == 0 ? Zone::use : (i == 1 ? Zone::test : Zone::edit);
      return hit;
    }
  }
  const std::optional<NodesTableColumn> column = m_columns.columnAt(position.x());
  if (!column || *column == NodesTableColumn::actions) return hit;
  hit.zone = *column == NodesTableColumn::handle ? Zone::handle : Zone::cells;
  return hit;
}

// A plain click selects one row, Ctrl or Meta toggles it, and Shift selects from the anchor to the
// row; with both, the range is added to what is selected. A Shift click leaves the anchor in
// place: with the anchor at row 2, one on row 5 selects 2 to 5 and a next one on row 0 selects 0
// to 2.
void NodesTable::select(const Node& node, Qt::KeyboardModifiers modifiers) {
  m_view->setFocus(Qt::MouseFocusReason);
  const bool shift = modifiers & Qt::ShiftModifier;
  const bool toggle = modifiers & (Qt::ControlModifier | Qt::MetaModifier);
  // The anchor is kept as an id and its row looked up now, since sorting may have moved it.
  // Without an anchor a Shift click falls through to the cases below.
  const int anchorRow = m_anchor ? m_model->rowOf(*m_anchor) : -1;
  if (shift && anchorRow >= 0) {
    if (!toggle) {
      m_selected.clear();
      m_selectedSet.clear();
    }
    const int clicked = m_model->rowOf(node.id);
    for (int row = qMin(anchorRow, clicked); row <= qMax(anchorRow, clicked); ++row) {
      const std::int64_t id = m_model->nodeAt(row).id;
      if (!m_selectedSet.contains(id)) {
        m_selected.append(id);
        m_selectedSet.insert(id);
      }
    }
  } else if (toggle) {
    if (m_selectedSet.remove(node.id)) {
      m_selected.removeAll(node.id);
    } else {
      m_selected.append(node.id);
      m_selectedSet.insert(node.id);
    }
    // The anchor moves here even when the click took the row out of the selection.
    m_anchor = node.id;
  } else {
    m_selected = {node.id};
    m_selectedSet = {node.id};
    m_anchor = node.id;
  }
  mirrorSelection();
  refresh();
}

void NodesTable::mirrorSelection() {
  // Assistive technology reads the selection from the view's own model.
  QItemSelection selection;
  for (std::int64_t id : m_selected) {
    const int row = m_model->rowOf(id);
    if (row >= 0) selection.select(m_model->index(row), m_model->index(row));
  }
  // Handed over as one selection that replaces the old one, so the view reports one change and not
  // one for each row.
  m_view->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

void NodesTable::setHovered(std::optional<std::int64_t> id) {
  // The pointer moves many times within one row, and each repaint would cost a full frame.
  if (id == m_hovered) return;
  m_hovered = id;
  m_view->viewport()->update();
}

// A row outside the selection becomes the selection, while one inside leaves it alone, so the menu
// can act on several nodes. The entries work on copies of the nodes taken now, as the list may be
// replaced while the menu is open.
void NodesTable::openContextMenu(const Node& node, QPoint globalPosition) {
  m_view->setFocus(Qt::MouseFocusReason);
  if (!m_selectedSet.contains(node.id)) {
    m_selected = {node.id};
    m_selectedSet = {node.id};
    m_anchor = node.id;
    mirrorSelection();
    refresh();
  }
  const std::vector<Node> targets = selectedNodes();
  // Enabling and editing act on one node, and not on one whose test is running.
  const bool single = targets.size() == 1 && m_testing.count(targets.front().id) == 0;
  bool links = !targets.empty();
  // One blank link disables both link entries, matching copyNodeLinks, which copies nothing in
  // that case.
  for (const Node& target : targets) links = links && !target.link.trimmed().isEmpty();
  const bool any = !targets.empty();

  if (m_menu) m_menu->close();
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("node-context-menu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // Adds one entry whose effect runs just while the table exists.
  const auto entry = [&](const char* key, const QString& text, bool enabled, std::function<void()> effect) {
    QAction* action = menu->addAction(text);
    action->setObjectName(QString::fromUtf8(key));
    action->setEnabled(enabled);
    std::weak_ptr<bool> alive = m_alive;
    connect(action, &QAction::triggered, this, [alive, effect = std::move(effect)] {
      if (alive.lock() && *alive.lock()) effect();
    });
    return action;
  };
  const Node first = targets.empty() ? node : targets.front();
  entry("node-menu-enable", nodeText(this, "Enable", "启用"), single && canUseNode(first),
        [this, first] { m_actions.onUseNode(first); });
  // Without an edit callback the entry is left out, not merely disabled.
  if (m_actions.onEditNode) {
    entry("node-menu-edit", nodeText(this, "Edit", "编辑"), single,
          [this, first] { m_actions.onEditNode(first); });
  }
  menu->addSeparator();
  entry("node-menu-copy", nodeText(this, "Copy links", "复制链接"), links,
        [this, targets] { copyNodeLinks(this, targets); });
  entry("node-menu-share", nodeText(this, "Share QR code", "分享二维码"), links && targets.size() == 1,
        [this, first] { showNodeLinkQr(this, first); });
  menu->addSeparator();
  entry("node-menu-ping", nodeText(this, "Ping test", "Ping 检测"), any,
        [this, targets] { m_actions.onPingNodes(targets); });
  entry("node-menu-connection-test", nodeText(this, "Connection test", "真连接检测"), any,
        [this, targets] { m_actions.onConnectionNodes(targets); });
  menu->addSeparator();
  // Built apart from the other entries, because it brings its own widget to be drawn in red; that
  // widget closes the menu and triggers the action itself.
  auto* danger = new QWidgetAction(menu);
  danger->setText(nodeText(this, "Delete selected nodes", "删除所选节点"));
  danger->setObjectName(QStringLiteral("node-menu-delete"));
  danger->setEnabled(any);
  danger->setDefaultWidget(new NodesTableDangerEntry(danger, menu));
  menu->addAction(danger);
  {
    std::weak_ptr<bool> alive = m_alive;
    connect(danger, &QAction::triggered, this, [this, alive, targets] {
      if (alive.lock() && *alive.lock()) m_actions.onDeleteNodes(targets);
    });
  }
  // An entry pressed by a screen reader is triggered without the menu's own
  // click handling, which is what closes it after a click.
  connect(menu, &QMenu::triggered, menu, &QMenu::close);
  m_menu = menu;
  // Remembered so the accessible row of this node can report the menu as its popup. popup()
  // returns at once, so the menu is still open when this function ends.
  m_menuNodeId = node.id;
  menu->popup(globalPosition);
}

// True means the key is used up; on false the event filter passes it to the parent widget. Repeats
// of a held key are not handled, so holding Delete asks once.
bool NodesTable::handleKey(QKeyEvent* event) {
  if (event->isAutoRepeat()) return false;
  const Qt::KeyboardModifiers modifiers = event->modifiers();
  const bool command = modifiers & (Qt::ControlModifier | Qt::MetaModifier);
  if (event->key() == Qt::Key_Delete) {
    // Deleting needs the bare key, the focus in the rows, no dialog above the table and something
    // selected. When one of these is missing the key is passed on.
    const bool plain =
        !(modifiers & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier | Qt::ShiftModifier));
    const std::vector<Node> selected = selectedNodes();
    if (m_view->hasFocus() && ModalDialogHost::isTopmost(this) && plain && !selected.empty()) {
      m_actions.onDeleteNodes(selected);
      return true;
    }
  }
  if (event->key() == Qt::Key_Escape) {
    // The anchor is kept, so a Shift click after Escape still selects from it.
    m_selected.clear();
    m_selectedSet.clear();
    mirrorSelection();
    refresh();
    return true;
  }
  if (command && event->key() == Qt::Key_A) {
    // Goes by the order on screen and adds just what is missing, so rows selected earlier keep
    // their place in m_selected.
    for (int index : *m_cache.order) {
      const std::int64_t id = (*m_nodes)[std::size_t(index)].id;
      if (!m_selectedSet.contains(id)) {
        m_selected.append(id);
        m_selectedSet.insert(id);
      }
    }
    mirrorSelection();
    refresh();
    return true;
  }
  if (command && event->key() == Qt::Key_C) {
    copyNodeLinks(this, selectedNodes());
    return true;
  }
  return false;
}

// A missing callback disables its button as well, which is what allows pressButton to call
// onUseNode and onTestNode without a test. The node in use cannot be chosen again, and a running
// test blocks all three buttons of its row.
bool NodesTable::actionButtonEnabled(const Node& node, int index) const {
  const RowFlags flags = rowFlags(node);
  switch (index) {
    case 0:
      return !flags.current && !flags.testing && canUseNode(node) && static_cast<bool>(m_actions.onUseNode);
    case 1:
      return !flags.testing && testButtonsEnabled() && static_cast<bool>(m_actions.onTestNode);
    default:
      return !flags.testing && (hasEditAction() || static_cast<bool>(m_actions.onDeleteNode));
  }
}

NodesTable::ActionButton NodesTable::actionButton(const Node& node, int index) const {
  const bool enabled = actionButtonEnabled(node, index);
  switch (index) {
    case 0:
      if (m_currentId && *m_currentId == node.id)
        return {nodeText(this, "Current node", "当前节点"), enabled};
      return {nodeText(this, "Use this node", "使用此节点"), enabled};
    case 1:
      return {nodeText(this, "Test node", "检测节点"), enabled};
    default:
      if (hasEditAction()) return {nodeText(this, "Edit", "编辑"), enabled};
      return {nodeText(this, "Delete", "删除"), enabled};
  }
}

// Clicks and screen readers both end here. The state is asked again, because it may have changed
// since the button was shown or pressed.
void NodesTable::pressButton(int row, Zone zone) {
  // A copy and not a reference: the callback may hand the table a new list, and the old one could
  // go with it.
  const Node node = m_model->nodeAt(row);
  const int index = zone == Zone::use ? 0 : (zone == Zone::test ? 1 : 2);
  if ((zone != Zone::use && zone != Zone::test && zone != Zone::edit) || !actionButton(node, index).enabled)
    return;
  switch (zone) {
    case Zone::use:
      m_actions.onUseNode(node);
      break;
    case Zone::test:
      m_actions.onTestNode(node);
      break;
    case Zone::edit:
      if (m_actions.onEditNode) {
        m_actions.onEditNode(node);
      } else if (m_actions.onDeleteNode) {
        m_actions.onDeleteNode(node);
      }
      break;
    default:
      break;
  }
}

// dropRow is a gap between rows, from 0 to the row count. The drag state is cleared first, so each
// way out leaves no row marked as dragged.
void NodesTable::finishDrag(int dropRow) {
  const int from = m_dragRow;
  m_dragRow = -1;
  m_dropRow = -1;
  if (from < 0 || dropRow < 0 || !m_actions.onReorder) {
    refresh();
    return;
  }
  std::vector<std::int64_t> ids;
  ids.reserve(m_cache.order->size());
  for (int index : *m_cache.order) ids.push_back((*m_nodes)[std::size_t(index)].id);
  const std::int64_t moved = ids[std::size_t(from)];
  ids.erase(ids.begin() + from);
  // Taking the row out moves the gaps behind it up by one. From A B C D, dragging B (1) to gap 3
  // leaves A C D and inserts at 2, which gives A C B D. The gaps 1 and 2 both put B back where it
  // was.
  const int to = from < dropRow ? dropRow - 1 : dropRow;
  ids.insert(ids.begin() + qBound(0, to, int(ids.size())), moved);
  // The sorts are switched off, as a sorted table would not show the order just made. The rows go
  // back to the list's own order until the owner supplies a reordered list.
  m_pingSort = NodeLatencySort::none;
  m_connectionSort = NodeLatencySort::none;
  m_fieldDirection = NodeLatencySort::none;
  m_fieldSort.reset();
  recomputeOrder();
  refresh();
  // Last, because the owner may answer with setNodes, which replaces the list and order used
  // above.
  m_actions.onReorder(ids);
}

// Runs just while a test is going on in a visible table, so an idle or hidden one does not repaint
// twelve times a turn.
void NodesTable::updateSpinner() {
  const bool spin = !m_testing.empty() && isVisible();
  if (spin && !m_spinner->isActive()) m_spinner->start();
  if (!spin) m_spinner->stop();
}

bool NodesTable::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_view && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (handleKey(key)) return true;
    // Anything else passes on to the enclosing views, not to the list's own keys.
    if (parentWidget() != nullptr) QCoreApplication::sendEvent(parentWidget(), key);
    return true;
  }
  if (watched != m_view->viewport()) return QFrame::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      const Hit hit = hitTest(mouse->position().toPoint());
      // Presses are used up here, even beside the rows, so the list view does not change its
      // selection on its own.
      if (hit.row < 0) return true;
      // Copied, as what follows may replace the list.
      const Node node = m_model->nodeAt(hit.row);
      if (mouse->button() == Qt::RightButton) {
        openContextMenu(node, mouse->globalPosition().toPoint());
        return true;
      }
      if (mouse->button() != Qt::LeftButton) return true;
      if (hit.zone == Zone::cells) {
        select(node, mouse->modifiers());
      } else if (hit.zone == Zone::handle && manual()) {
        m_view->setFocus(Qt::MouseFocusReason);
        // Starts the drag. Moving then updates the drop gap, and the release finishes it.
        m_dragRow = hit.row;
        m_dropRow = hit.row;
        refresh();
      } else if (hit.zone == Zone::use || hit.zone == Zone::test || hit.zone == Zone::edit) {
        // Only remembered here; the button acts on release, when the pointer is still on the same
        // one.
        m_pressedRow = hit.row;
        m_pressedZone = hit.zone;
      }
      return true;
    }
    case QEvent::MouseMove: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      const QPoint position = mouse->position().toPoint();
      const Hit hit = hitTest(position);
      // Kept as an id and not as a row, so the highlight does not jump to another node when the
      // order changes.
      setHovered(hit.row >= 0 ? std::optional<std::int64_t>(m_model->nodeAt(hit.row).id) : std::nullopt);
      if (m_dragRow >= 0) {
        // The gap nearest the pointer: before a row's middle, its index.
        const QModelIndex index = m_view->indexAt(position);
        // Below the last row no index is found and the gap after the last row stands. For a row
        // from 100 to 139 the middle is 119: a pointer at 110 takes the gap before it, one at 130
        // the gap after.
        int drop = m_model->rowCount();
        if (index.isValid()) {
          const QRect rect = m_view->visualRect(index);
          drop = position.y() < rect.center().y() ? index.row() : index.row() + 1;
        } else if (position.y() < 0) {
          drop = 0;
        }
        if (drop != m_dropRow) {
          m_dropRow = drop;
          refresh();
        }
      }
      m_view->viewport()->setCursor(hit.zone == Zone::handle ? Qt::OpenHandCursor : Qt::PointingHandCursor);
      // Not used up, so the view still sees the movement.
      return false;
    }
    case QEvent::MouseButtonRelease: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton) return true;
      if (m_dragRow >= 0) {
        finishDrag(m_dropRow);
        return true;
      }
      const Hit hit = hitTest(mouse->position().toPoint());
      // Both row and zone must match the press, so sliding from one button to another presses
      // neither.
      if (m_pressedRow >= 0 && hit.row == m_pressedRow && hit.zone == m_pressedZone)
        pressButton(hit.row, hit.zone);
      m_pressedRow = -1;
      m_pressedZone = Zone::none;
      return true;
    }
    case QEvent::MouseButtonDblClick: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      const Hit hit = hitTest(mouse->position().toPoint());
      // Qt sends the second of two quick clicks as this event and not as a press, so a double
      // click on a button does not press it twice.
      if (mouse->button() != Qt::LeftButton || hit.row < 0 || hit.zone != Zone::cells) return true;
      const Node node = m_model->nodeAt(hit.row);
      if (rowFlags(node).testing) return true;
      // Editing comes first; a table without it puts the node to use instead. A node under test
      // does neither.
      if (m_actions.onEditNode) {
        m_actions.onEditNode(node);
      } else if (canUseNode(node) && m_actions.onUseNode) {
        m_actions.onUseNode(node);
      }
      return true;
    }
    case QEvent::Leave:
      setHovered(std::nullopt);
      return false;
    // The viewport also changes width without the table doing so, for example when the scroll bar
    // appears; the header has to follow the rows then.
    case QEvent::Resize:
      m_columns.layout(rowAreaWidth(), manual(), layoutDirection());
      m_header->place();
      return false;
    case QEvent::ToolTip: {
      auto* help = static_cast<QHelpEvent*>(event);
      const Hit hit = hitTest(help->pos());
      if (hit.row < 0) {
        QToolTip::hideText();
        return true;
      }
      const Node& node = m_model->nodeAt(hit.row);
      QString tip;
      const std::optional<NodesTableColumn> column = m_columns.columnAt(help->pos().x());
      if (hit.zone == Zone::use || hit.zone == Zone::test || hit.zone == Zone::edit) {
        tip = actionButton(node, hit.zone == Zone::use ? 0 : (hit.zone == Zone::test ? 1 : 2)).tip;
      } else if (column == NodesTableColumn::risk) {
        tip = nodeIPRiskLabel(this, nodeIPRiskForScore(node.riskScore));
      } else if (column == NodesTableColumn::ping || column == NodesTableColumn::connection) {
        const int value = *column == NodesTableColumn::ping ? node.pingLatencyMs : node.latencyMs;
        const auto [left, right] = m_columns.span(*column);
        QColor unused;
        const QString full = latencyText(this, value, &unused);
        // Compares the text as drawn with the full one. A word that was shrunk but is whole gets
        // no tooltip.
        if (fittedLatencyText(this, value, right - left - 4, &unused).first != full) tip = full;
      } else if (column == NodesTableColumn::name || column == NodesTableColumn::server ||
                 column == NodesTableColumn::ipType) {
        // Only a cut text offers its whole self.
        const auto [left, right] = m_columns.span(*column);
        const QString full = *column == NodesTableColumn::name     ? node.name
                             : *column == NodesTableColumn::server ? node.server
                                                                   : nodeIPTypeLabel(this, node.ipType);
        // These must be the fonts the delegate draws with, or the measurement below would judge a
        // cut wrongly.
        const QFont font = *column == NodesTableColumn::name ? AppTheme::shared().font(13, QFont::DemiBold)
                           : *column == NodesTableColumn::server ? AppTheme::monoFont(11)
                                                                 : AppTheme::shared().font(12);
        // The room the delegate leaves for the text: the column less 4 px, and for a name less the
        // flag and its gap. A name column of 226 px leaves 226 - 4 - 30 = 192.
        int room = right - left - 4;
        if (*column == NodesTableColumn::name) room -= kFlagWidth + 8;
        // A text over the cap is cut on screen whatever the width, so it gets its tooltip without
        // being measured.
        if (full.size() > kShownTextCap || QFontMetrics(font).horizontalAdvance(full) > room) {
          tip = full.left(kTooltipCap);
        }
      }
      if (tip.isEmpty()) {
        // Removes the tooltip of the cell the pointer came from.
        QToolTip::hideText();
      } else {
        showPlainToolTip(help->globalPos(), tip, m_view->viewport());
      }
      return true;
    }
    default:
      return false;
  }
}

void NodesTable::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LayoutDirectionChange) {
    m_columns.layout(rowAreaWidth(), manual(), layoutDirection());
    // A language change can alter the order, since regions sort by code in one language and by
    // name in the other. It also refreshes the header's texts, even when the order is taken from
    // the cache.
    recomputeOrder();
    refresh();
  }
}

void NodesTable::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  // Header and rows share one column layout of the row area's width.
  m_columns.layout(rowAreaWidth(), manual(), layoutDirection());
  m_header->place();
  refresh();
}

}  // namespace zelk
