#include "features/connections/views/connections_table.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyle>
#include <QTextOption>
#include <QVBoxLayout>

#include "core/i18n/desktop_locale_scope.h"
#include "core/mihomo/traffic_stats.h"
#include "features/connect/models/dashboard_vm.h"
#include "features/connections/services/process_path_rule.h"
#include "ui/theme/theme.h"
#include "ui/widgets/executable_icon.h"
#include "ui/widgets/plain_tooltip.h"

namespace zelk {

namespace {

const QString kTableDash = QStringLiteral("\u2014");
constexpr int kColumnWeights[] = {14, 4, 14, 13, 8, 10, 5, 7, 7, 7};
constexpr int kCloseColumnWidth = 20;
constexpr int kHeaderPadding = 8;
constexpr int kHeaderFontPixels = 11;
constexpr double kHeaderLetterSpacing = 0.5;
constexpr int kCellPadding = 8;
const QColor kTableRed(0xEF, 0x44, 0x44);
const QColor kTableGreen(0x22, 0xC5, 0x5E);
const QColor kTableBlue(0x3B, 0x82, 0xF6);
const QColor kTableGrey(0x8A, 0x94, 0xA8);
const QColor kTableMuted(0x5A, 0x64, 0x78);
const QColor kTableLight(0xE5, 0xE7, 0xEB);
constexpr char32_t kRejectedGlyph = 0xE14B;  // "block"
constexpr char32_t kCloseGlyph = 0xE5CD;     // "close"
constexpr char32_t kEmptyGlyph = 0xE1BA;     // "lan"

QString tableGlyph(char32_t code) { return QString::fromUcs4(&code, 1); }

bool isBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

namespace {

bool replacedInLine(char32_t c) {
  const QChar::Category category = QChar::category(c);
  return category == QChar::Other_Control || category == QChar::Separator_Line ||
         category == QChar::Separator_Paragraph || isBidiControl(c);
}

// Most texts are short and plain: they are shown as they are.
bool plainLine(const QString& text, int limit) {
  if (text.size() > limit) return false;
  for (const QChar c : text) {
    if (c.isSurrogate() || replacedInLine(c.unicode())) return false;
  }
  return true;
}

}  // namespace

QString singleLineText(const QString& text, int limit) {
  if (plainLine(text, limit)) return text;
  QString out;
  const QString cut = text.size() > limit ? text.left(limit) : text;
  out.reserve(cut.size() + 1);
  for (const char32_t c : cut.toUcs4()) {
    if (replacedInLine(c)) {
      out += QChar(0xFFFD);
    } else {
      out += QString::fromUcs4(&c, 1);
    }
  }
  if (text.size() > limit) out += QChar(0x2026);
  return out;
}

QString plainTooltip(const QString& text) { return plainToolTip(singleLineText(text, 2048)); }

InstalledAppLookup::InstalledAppLookup(const std::vector<InstalledApp>& apps) : m_apps(apps) {
  for (int i = 0; i < static_cast<int>(m_apps.size()); ++i) {
    const InstalledApp& app = m_apps[static_cast<std::size_t>(i)];
    if (!app.processName.isEmpty()) m_byName.insert(nameKey(app.processName), i);
    if (app.execPath.isEmpty()) continue;
    m_byPath.insert(pathKey(app.execPath), i);
    const QString reported = ProcessPathRule::reportedPath(app.execPath);
    if (!reported.isEmpty()) m_byPath.insert(pathKey(reported), i);
  }
}

QString InstalledAppLookup::pathKey(const QString& path) { return ProcessPathRule::key(path); }

QString InstalledAppLookup::nameKey(const QString& name) {
  return ConnectionsService::normalizeProcessName(name);
}

const InstalledApp* InstalledAppLookup::find(const Connection& connection) const {
  if (!connection.processPath.isEmpty()) {
    const auto it = m_byPath.constFind(pathKey(connection.processPath));
    if (it != m_byPath.constEnd()) return &m_apps[static_cast<std::size_t>(*it)];
  }
  const auto it = m_byName.constFind(nameKey(connection.process));
  if (it != m_byName.constEnd()) return &m_apps[static_cast<std::size_t>(*it)];
  return nullptr;
}

void sortedOrder(const std::vector<Connection>& connections, std::optional<TrafficColumn> column,
                 bool ascending, std::vector<std::size_t>& order) {
  order.resize(connections.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (!column) return;
  const bool byDownload = *column == TrafficColumn::download;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
    const Connection& a = connections[i];
    const Connection& b = connections[j];
    const std::int64_t x = byDownload ? a.download : a.upload;
    const std::int64_t y = byDownload ? b.download : b.upload;
    if (x == y) return a.id < b.id;
    return ascending ? x < y : x > y;
  });
}

std::vector<Connection> sortConnections(std::vector<Connection> connections,
                                        std::optional<TrafficColumn> column, bool ascending) {
  if (!column) return connections;
  std::vector<std::size_t> order;
  sortedOrder(connections, column, ascending, order);
  std::vector<Connection> sorted;
  sorted.reserve(connections.size());
  for (const std::size_t i : order) sorted.push_back(std::move(connections[i]));
  return sorted;
}

ConnectionsTableModel::ConnectionsTableModel(QObject* parent) : QAbstractTableModel(parent) {}

QString ConnectionsTableModel::text(const char* english, const char* chinese) const {
  return m_tr ? m_tr(english, chinese) : QString::fromUtf8(english);
}

bool ConnectionsTableModel::Row::sameCells(const Row& other) const {
  using std::chrono::seconds;
  return std::chrono::duration_cast<seconds>(age) == std::chrono::duration_cast<seconds>(other.age) &&
         key == other.key && iconPath == other.iconPath &&
         (source == other.source || *source == *other.source);
}

void ConnectionsTableModel::exchangeRows(ConnectionList list, std::vector<Row>& rows) {
  const int before = static_cast<int>(m_rows.size());
  const int after = static_cast<int>(rows.size());
  // Rows are only added or dropped at the end, so that the scroll position
  // and the hovered row stay where they were.
  if (after < before) {
    beginRemoveRows({}, after, before - 1);
    m_rows.resize(static_cast<std::size_t>(after));
    endRemoveRows();
  }
  int firstChanged = -1;
  int lastChanged = -1;
  for (int i = 0; i < std::min(before, after); ++i) {
    if (m_rows[static_cast<std::size_t>(i)].sameCells(rows[static_cast<std::size_t>(i)])) continue;
    if (firstChanged < 0) firstChanged = i;
    lastChanged = i;
  }
  if (after > before) beginInsertRows({}, before, after - 1);
  std::swap(m_rows, rows);
  std::swap(m_list, list);
  // The replaced rows point into the replaced list, which ends here.
  rows.clear();
  m_index.reset();
  if (after > before) endInsertRows();
  if (firstChanged >= 0) emit dataChanged(index(firstChanged, 0), index(lastChanged, close));
}

int ConnectionsTableModel::rowIndex(const QString& key) const {
  if (!m_index) {
    m_index.emplace();
    m_index->reserve(static_cast<qsizetype>(m_rows.size()));
    for (int i = 0; i < static_cast<int>(m_rows.size()); ++i)
      m_index->insert(m_rows[static_cast<std::size_t>(i)].key, i);
  }
  return m_index->value(key, -1);
}

void ConnectionsTableModel::setSort(std::optional<TrafficColumn> column, bool ascending) {
  m_sort = column;
  m_ascending = ascending;
  emit headerDataChanged(Qt::Horizontal, download, upload);
}

int ConnectionsTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int ConnectionsTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count;
}

QString ConnectionsTableModel::cellText(int rowIndex, int column) const {
  const auto tr = [this](const char* en, const char* zh) { return text(en, zh); };
  const Row& r = row(rowIndex);
  const Connection& c = r.connection();
  switch (column) {
    case process:
      return c.process.isEmpty() ? kTableDash : c.process;
    case pid:
      return c.pid < 1 ? kTableDash : QString::number(c.pid);
    case target:
      return c.targetHost();
    case targetIp:
      return c.targetIp();
    case rule:
      return c.rule.isEmpty() ? kTableDash : c.rule;
    case node:
      return c.outbound();
    case protocol:
      return c.network.toUpper();
    case download:
      return c.isRejected() ? kTableDash : TrafficStats::formatTotal(c.download);
    case upload:
      return c.isRejected() ? kTableDash : TrafficStats::formatTotal(c.upload);
    case duration:
      return c.isRejected() ? tr("Blocked", "已拦截") : formatDuration(r.age);
    case close:
      return tr("Close connection", "关闭连接");
    default:
      return {};
  }
}

QVariant ConnectionsTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Connection& c = row(index.row()).connection();
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return singleLineText(cellText(index.row(), index.column()));
    case Qt::ToolTipRole:
      if (index.column() == process) return plainTooltip(c.processPath.isEmpty() ? c.process : c.processPath);
      if (index.column() == target || index.column() == targetIp || index.column() == node) {
        return plainTooltip(cellText(index.row(), index.column()));
      }
      if (index.column() == close) return cellText(index.row(), close);
      return {};
    default:
      return {};
  }
}

QVariant ConnectionsTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  const auto tr = [this](const char* en, const char* zh) { return text(en, zh); };
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
    QString label;
    switch (section) {
      case process:
        label = tr("Process", "进程");
        break;
      case pid:
        label = QStringLiteral("PID");
        break;
      case target:
        label = tr("Target", "目标");
        break;
      case targetIp:
        label = tr("Target IP", "目标 IP");
        break;
      case rule:
        label = tr("Rule", "规则");
        break;
      case node:
        label = tr("Node", "节点");
        break;
      case protocol:
        label = tr("Protocol", "协议");
        break;
      case download:
        label = tr("Download", "下行");
        break;
      case upload:
        label = tr("Upload", "上行");
        break;
      case duration:
        label = tr("Duration", "时长");
        break;
      default:
        return {};
    }
    if (section == download || section == upload) {
      const bool active = m_sort && (*m_sort == TrafficColumn::download) == (section == download);
      label += active ? (m_ascending ? QStringLiteral(" \u2191") : QStringLiteral(" \u2193"))
                      : QStringLiteral(" \u2195");
    }
    return label;
  }
  if (role == Qt::TextAlignmentRole) {
    const bool right = section == pid || section == download || section == upload || section == duration;
    return QVariant::fromValue(Qt::Alignment((right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter));
  }
  if (role == Qt::ForegroundRole) {
    const bool active = m_sort && (section == download || section == upload) &&
                        (*m_sort == TrafficColumn::download) == (section == download);
    return active ? kTableBlue : kTableGrey;
  }
  return {};
}

ConnectionsDelegate::ConnectionsDelegate(std::function<QString()> hoveredKey, QObject* parent)
    : QStyledItemDelegate(parent), m_hoveredKey(std::move(hoveredKey)) {}

const QImage& ConnectionsDelegate::icon(const QString& path) const {
  if (const QImage* cached = m_icons.find(path)) return *cached;
  m_icons.insert(path, ExecutableIcon::loadImage(path));
  return *m_icons.find(path);
}

const ConnectionsDelegate::ShownText& ConnectionsDelegate::shown(const QString& text, QPainter& painter,
                                                                 char16_t fontKind, int width) const {
  const QFont& font = painter.font();
  const int dpi = painter.device() != nullptr ? painter.device()->logicalDpiY() : 0;
  const auto known = m_shownFonts.constFind(fontKind);
  if (known == m_shownFonts.constEnd() || *known != font || dpi != m_shownDpi) {
    // A kind's first font is only noted; another font for a kind met before
    // (or another density) makes every kept text wrong.
    if (known != m_shownFonts.constEnd() || dpi != m_shownDpi) {
      m_shown = RecentlyUsedMap<ShownText>(kShownTextCapacity);
      m_shownFonts.clear();
      m_shownDpi = dpi;
    }
    m_shownFonts.insert(fontKind, font);
  }
  const Qt::LayoutDirection direction = painter.layoutDirection();
  QString key = text;
  key += QChar(0);
  key += QChar(fontKind);
  key += direction == Qt::RightToLeft ? QLatin1Char('<') : QLatin1Char('>');
  key += QString::number(width);
  if (const ShownText* cached = m_shown.find(key)) return *cached;
  const QFontMetrics metrics(font, painter.device());
  const QString cut = metrics.elidedText(text, Qt::ElideRight, width);
  ShownText made;
  made.advance = metrics.horizontalAdvance(cut);
  // The base direction a painted text takes from the painter, as drawText gives it.
  QTextOption option;
  option.setTextDirection(direction);
  made.text.setTextOption(option);
  made.text.setTextFormat(Qt::PlainText);
  made.text.setText(cut);
  made.text.prepare(QTransform(), font);
  m_shown.insert(key, std::move(made));
  return *m_shown.find(key);
}

namespace {

// Draws laid-out text within `box` as drawText places it: aligned in the
// painter's direction and clipped where it does not fit.
void drawShownText(QPainter& painter, const QRectF& box, Qt::Alignment align,
                   const ConnectionsDelegate::ShownText& shown) {
  const QSizeF size = shown.text.size();
  const Qt::Alignment visual = QStyle::visualAlignment(painter.layoutDirection(), align);
  qreal x = box.left();
  if (visual & Qt::AlignRight) {
    x = box.left() + box.width() - size.width();
  } else if (visual & Qt::AlignHCenter) {
    x = box.left() + (box.width() - size.width()) / 2;
  }
  const qreal y = box.top() + (box.height() - size.height()) / 2;
  if (size.width() > box.width() || size.height() > box.height()) painter.setClipRect(box, Qt::IntersectClip);
  painter.drawStaticText(QPointF(x, y), shown.text);
}

}  // namespace

const QImage& ConnectionsDelegate::placeholderIcon(const QSizeF& size, qreal ratio) const {
  if (m_placeholder.isNull() || m_placeholder.devicePixelRatio() != ratio ||
      m_placeholder.deviceIndependentSize() != size) {
    QImage drawn((size * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    drawn.setDevicePixelRatio(ratio);
    drawn.fill(Qt::transparent);
    QPainter onImage(&drawn);
    ExecutableIcon::paint(onImage, QRectF(QPointF(0, 0), size), QImage());
    onImage.end();
    m_placeholder = std::move(drawn);
  }
  return m_placeholder;
}

const QImage& ConnectionsDelegate::pillImage(const QSize& size, const QColor& fill, qreal ratio) const {
  if (ratio != m_pillRatio) {
    m_pills = RecentlyUsedMap<QImage>(kPillCapacity);
    m_pillRatio = ratio;
  }
  const QString key = QString::number(size.width()) + QLatin1Char('x') + QString::number(size.height()) +
                      QLatin1Char(' ') + QString::number(fill.rgba(), 16);
  if (const QImage* known = m_pills.find(key)) return *known;
  QImage drawn(size * ratio, QImage::Format_ARGB32_Premultiplied);
  drawn.setDevicePixelRatio(ratio);
  drawn.fill(Qt::transparent);
  QPainter onImage(&drawn);
  onImage.setRenderHint(QPainter::Antialiasing);
  onImage.setPen(Qt::NoPen);
  onImage.setBrush(fill);
  onImage.drawRoundedRect(QRectF(QPointF(0, 0), size), size.height() / 2.0, size.height() / 2.0);
  onImage.end();
  m_pills.insert(key, std::move(drawn));
  return *m_pills.find(key);
}

QSize ConnectionsDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return {60, ConnectionsTableModel::kRowHeight};
}

void ConnectionsDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  const auto* model = static_cast<const ConnectionsTableModel*>(index.model());
  const ConnectionsTableModel::Row& row = model->row(index.row());
  const Connection& c = row.connection();
  const int column = index.column();
  const bool hovered = row.key == m_hoveredKey();
  const QRect cell = option.rect;

  painter->save();
  if (hovered) painter->fillRect(cell, QColor(255, 255, 255, 10));
  // The divider as a filled row of pixels: the raster engine strokes a line
  // several times slower, and every visible cell draws one per refresh.
  painter->fillRect(QRect(cell.left(), cell.bottom(), cell.width(), 1), QColor(255, 255, 255, 16));
  if (c.isRejected()) painter->setOpacity(0.55);

  const QRect inner = cell.adjusted(column == ConnectionsTableModel::close ? 0 : kCellPadding, 10,
                                    column == ConnectionsTableModel::close ? 0 : -kCellPadding, -10);
  const QString text = index.data(Qt::DisplayRole).toString();
  QFont font = option.font;
  font.setPixelSize(13);
  QColor color = kTableLight;
  Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter;
  char16_t fontKind = u't';

  switch (column) {
    case ConnectionsTableModel::process: {
      const QRectF square(inner.left(), inner.center().y() - 11, 22, 22);
      const QString path = row.iconPath;
      const QImage image = path.isEmpty() ? QImage() : icon(path);
      const qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatio() : 1.0;
      // Drawn whole only where it lands on whole pixels and at full opacity,
      // where it shows exactly as drawn in place.
      if (image.isNull() && painter->opacity() >= 1.0 && ratio == std::floor(ratio)) {
        painter->drawImage(square.topLeft(), placeholderIcon(square.size(), ratio));
      } else {
        ExecutableIcon::paint(*painter, square, image);
      }
      if (c.isRejected()) {
        const QRectF badge(square.right() - 7, square.bottom() - 7, 10, 10);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setBrush(kTableRed);
        painter->setPen(Qt::NoPen);
        painter->drawEllipse(badge);
        QFont glyph = AppTheme::iconFont(8);
        glyph.setPixelSize(8);
        painter->setFont(glyph);
        painter->setPen(Qt::white);
        painter->drawText(badge, Qt::AlignCenter, tableGlyph(kRejectedGlyph));
      }
      font.setWeight(QFont::DemiBold);
      painter->setFont(font);
      painter->setPen(kTableLight);
      const QRect label = inner.adjusted(30, 0, 0, 0);
      drawShownText(*painter, label, align, shown(text, *painter, u'p', label.width()));
      painter->restore();
      return;
    }
    case ConnectionsTableModel::rule: {
      const QColor tone = c.isRejected() ? kTableRed : c.isDirect() ? kTableGrey : kTableBlue;
      font.setPixelSize(11);
      painter->setFont(font);
      const ShownText& label = shown(text, *painter, u'r', std::max(0, inner.width() - 16));
      const QRectF pill(inner.left(), inner.center().y() - 10, std::min(inner.width(), label.advance + 16),
                        20);
      QColor fill = tone;
      fill.setAlphaF(0.12);
      painter->setRenderHint(QPainter::Antialiasing);
      const qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatio() : 1.0;
      if (ratio == std::floor(ratio)) {
        painter->drawImage(pill.topLeft(), pillImage(pill.size().toSize(), fill, ratio));
      } else {
        painter->setPen(Qt::NoPen);
        painter->setBrush(fill);
        painter->drawRoundedRect(pill, 10, 10);
      }
      painter->setPen(tone);
      drawShownText(*painter, pill, Qt::AlignCenter, label);
      painter->restore();
      return;
    }
    case ConnectionsTableModel::close: {
      if (hovered) {
        QFont glyph = AppTheme::iconFont(14);
        glyph.setPixelSize(14);
        painter->setFont(glyph);
        painter->setPen(kTableRed);
        painter->drawText(cell, Qt::AlignCenter, tableGlyph(kCloseGlyph));
      }
      painter->restore();
      return;
    }
    case ConnectionsTableModel::pid:
      align = Qt::AlignRight | Qt::AlignVCenter;
      if (c.pid < 1) color = kTableMuted;
      font = AppTheme::monoFont(12);
      fontKind = u'm';
      break;
    case ConnectionsTableModel::node:
      color = c.isRejected() ? kTableRed : c.isDirect() ? kTableGrey : kTableLight;
      break;
    case ConnectionsTableModel::protocol:
      color = kTableGrey;
      break;
    case ConnectionsTableModel::download:
      align = Qt::AlignRight | Qt::AlignVCenter;
      color = c.isRejected() ? kTableMuted : c.download > 1048576 ? kTableGreen : kTableGrey;
      font = AppTheme::monoFont(12);
      fontKind = u'm';
      break;
    case ConnectionsTableModel::upload:
    case ConnectionsTableModel::duration:
      align = Qt::AlignRight | Qt::AlignVCenter;
      color = c.isRejected() ? kTableMuted : kTableGrey;
      font = AppTheme::monoFont(12);
      fontKind = u'm';
      break;
    default:
      break;
  }
  painter->setFont(font);
  painter->setPen(color);
  drawShownText(*painter, inner, align, shown(text, *painter, fontKind, inner.width()));
  painter->restore();
}

ConnectionsTable::ConnectionsTable(Clock& clock, CloseAction close, QWidget* parent)
    : QWidget(parent),
      m_clock(clock),
      m_close(std::move(close)),
      m_model(new ConnectionsTableModel(this)),
      m_view(new QTableView(this)),
      m_empty(new QWidget(m_view->viewport())),
      m_emptyTitle(new QLabel(m_empty)),
      m_emptyText(new QLabel(m_empty)) {
  setObjectName(QStringLiteral("connections-table"));
  m_model->setTranslate([this](const char* en, const char* zh) {
    return DesktopI18nContext::tr(this, QString::fromUtf8(en), QString::fromUtf8(zh));
  });
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_view);

  m_view->setObjectName(QStringLiteral("connections-table-view"));
  m_view->setModel(m_model);
  m_view->setItemDelegate(new ConnectionsDelegate([this] { return m_hovered; }, this));
  m_view->setMouseTracking(true);
  m_view->setSelectionMode(QAbstractItemView::NoSelection);
  m_view->setFocusPolicy(Qt::NoFocus);
  m_view->setShowGrid(false);
  m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_view->setFrameShape(QFrame::NoFrame);
  m_view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  m_view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  m_view->verticalHeader()->hide();
  m_view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  m_view->verticalHeader()->setDefaultSectionSize(ConnectionsTableModel::kRowHeight);
  QHeaderView* header = m_view->horizontalHeader();
  header->setObjectName(QStringLiteral("connections-table-header"));
  header->setFixedHeight(36);
  header->setSectionResizeMode(QHeaderView::Fixed);
  // The style's minimum would widen the 20 pixel close column and make a
  // page that fits scroll sideways.
  header->setMinimumSectionSize(kCloseColumnWidth);
  header->setSectionsClickable(true);
  header->setHighlightSections(false);
  header->setStyleSheet(
      QStringLiteral(
          "QHeaderView::section { background: transparent; border: none; border-bottom: 1px solid #262C3A;"
          " padding: 0 %1px; font-size: %2px; font-weight: 600; letter-spacing: %3px; }")
          .arg(kHeaderPadding)
          .arg(kHeaderFontPixels)
          .arg(kHeaderLetterSpacing));
  m_view->setStyleSheet(QStringLiteral("QTableView { background: transparent; }"));
  connect(header, &QHeaderView::sectionClicked, this, [this](int section) {
    if (section == ConnectionsTableModel::download) sortBy(TrafficColumn::download);
    if (section == ConnectionsTableModel::upload) sortBy(TrafficColumn::upload);
  });
  m_view->viewport()->installEventFilter(this);
  m_view->installEventFilter(this);

  m_empty->setObjectName(QStringLiteral("connections-empty"));
  auto* emptyLayout = new QVBoxLayout(m_empty);
  emptyLayout->setContentsMargins(0, 32, 0, 32);
  auto* emptyIcon = new QLabel(tableGlyph(kEmptyGlyph), m_empty);
  emptyIcon->setFont(AppTheme::iconFont(36));
  emptyIcon->setStyleSheet(QStringLiteral("color: #5A6478;"));
  emptyIcon->setAlignment(Qt::AlignCenter);
  emptyLayout->addWidget(emptyIcon);
  m_emptyTitle->setAlignment(Qt::AlignCenter);
  m_emptyTitle->setStyleSheet(QStringLiteral("color: #E5E7EB; font-size: 15px; font-weight: 600;"));
  m_emptyTitle->setTextFormat(Qt::PlainText);
  m_emptyText->setAlignment(Qt::AlignCenter);
  m_emptyText->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
  m_emptyText->setTextFormat(Qt::PlainText);
  emptyLayout->addWidget(m_emptyTitle);
  emptyLayout->addWidget(m_emptyText);
  retranslate();
  rebuild();
}

void ConnectionsTable::retranslate() {
  const auto tr = [this](const char* en, const char* zh) {
    return DesktopI18nContext::tr(this, QString::fromUtf8(en), QString::fromUtf8(zh));
  };
  m_emptyTitle->setText(tr("No connections", "暂无连接"));
  m_emptyText->setText(
      tr("Live connections appear here after connecting the VPN", "连接 VPN 后实时连接会显示在这里"));
  m_view->setAccessibleName(DesktopI18nContext::trKey(this, QStringLiteral("nav.connections")));
  emit m_model->headerDataChanged(Qt::Horizontal, 0, ConnectionsTableModel::count - 1);
  // Labels of another language need other room.
  layoutColumns();
}

void ConnectionsTable::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    retranslate();
    m_view->viewport()->update();
  }
  QWidget::changeEvent(event);
}

void ConnectionsTable::setConnections(const ConnectionList& connections) {
  if (connections == m_connections) return;
  m_connections = connections;
  rebuild();
}

void ConnectionsTable::setInstalledApps(const std::vector<InstalledApp>& apps) {
  m_apps = InstalledAppLookup(apps);
  rebuild();
}

void ConnectionsTable::sortBy(TrafficColumn column) {
  if (m_sort == column) {
    m_ascending = !m_ascending;
  } else {
    m_sort = column;
    m_ascending = false;
  }
  m_model->setSort(m_sort, m_ascending);
  rebuild();
}

int ConnectionsTable::repeatsOf(const QString& id) {
  const std::size_t hash = qHash(id);
  const std::size_t mask = m_seen.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    SeenId& slot = m_seen[i];
    if (slot.id == nullptr) {
      slot = {hash, &id, 1};
      return 0;
    }
    if (slot.hash == hash && *slot.id == id) return slot.rows++;
  }
}

void ConnectionsTable::rebuild() {
  const WallTime now = m_clock.now();
  const std::vector<Connection>& connections = m_connections.items();
  sortedOrder(connections, m_sort, m_ascending, m_order);
  std::vector<ConnectionsTableModel::Row>& rows = m_spareRows;
  rows.clear();
  rows.reserve(m_order.size());
  std::size_t seenSize = 16;
  while (seenSize < m_order.size() * 2) seenSize *= 2;
  m_seen.assign(seenSize, SeenId{});
  for (const std::size_t i : m_order) {
    const Connection& c = connections[i];
    // Repeated ids each keep a row of their own.
    const int nth = repeatsOf(c.id);
    QString key = nth == 0 ? c.id : c.id + QLatin1Char('#') + QString::number(nth);
    QString iconPath = c.iconPath;
    if (iconPath.isEmpty() && !m_apps.empty()) {
      if (const InstalledApp* app = m_apps.find(c)) iconPath = app->iconPath.value_or(QString());
    }
    const auto elapsed = std::max(std::chrono::microseconds(0),
                                  std::chrono::duration_cast<std::chrono::microseconds>(now - c.start));
    rows.push_back({&c, std::move(key), std::move(iconPath), elapsed});
  }
  // The rows replaced come back into m_spareRows for the next rebuild.
  m_model->exchangeRows(m_connections, rows);
  if (!m_hovered.isEmpty() && m_model->rowIndex(m_hovered) < 0) m_hovered.clear();
  m_empty->setVisible(m_model->rowCount() == 0);
  layoutColumns();
  m_view->viewport()->update();
}

namespace {

std::vector<int> connectionColumnWidths(int width, const std::vector<int>& needed) {
  const int count = int(std::size(kColumnWeights));
  std::vector<int> widths(std::size_t(count), 0);
  std::vector<bool> held(std::size_t(count), false);
  int free = width - kCloseColumnWidth;
  // Columns take their share of the row, but never less than their header's
  // label needs: a long label (Arabic "Protocol") takes its room from the
  // other columns instead of being cut.
  for (bool changed = true; changed;) {
    changed = false;
    int weights = 0;
    for (int i = 0; i < count; ++i) {
      if (!held[std::size_t(i)]) weights += kColumnWeights[i];
    }
    for (int i = 0; i < count; ++i) {
      if (held[std::size_t(i)]) continue;
      widths[std::size_t(i)] = weights > 0 ? std::max(0, free) * kColumnWeights[i] / weights : 0;
      if (widths[std::size_t(i)] < needed[std::size_t(i)]) {
        widths[std::size_t(i)] = needed[std::size_t(i)];
        held[std::size_t(i)] = true;
        free -= needed[std::size_t(i)];
        changed = true;
        break;
      }
    }
  }
  return widths;
}

}  // namespace

int ConnectionsTable::headerLabelWidth(int column) const {
  QFont font = m_view->horizontalHeader()->font();
  font.setPixelSize(kHeaderFontPixels);
  font.setWeight(QFont::DemiBold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, kHeaderLetterSpacing);
  const QString label = m_model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
  return QFontMetrics(font).horizontalAdvance(label) + 2 * kHeaderPadding + 2;
}

void ConnectionsTable::layoutColumns() {
  const int width = std::max(m_view->viewport()->width(), kMinimumWidth);
  // Every refresh lays the columns out again; measuring a label shapes it.
  QStringList labels;
  for (int i = 0; i < ConnectionsTableModel::close; ++i)
    labels << m_model->headerData(i, Qt::Horizontal, Qt::DisplayRole).toString();
  const QFont font = m_view->horizontalHeader()->font();
  if (labels != m_measuredLabels || font != m_measuredFont || m_labelWidths.empty()) {
    m_labelWidths.clear();
    for (int i = 0; i < ConnectionsTableModel::close; ++i) m_labelWidths.push_back(headerLabelWidth(i));
    m_measuredLabels = labels;
    m_measuredFont = font;
  }
  const std::vector<int> widths = connectionColumnWidths(width, m_labelWidths);
  for (int i = 0; i < ConnectionsTableModel::close; ++i) {
    m_view->horizontalHeader()->resizeSection(i, widths[std::size_t(i)]);
  }
  m_view->horizontalHeader()->resizeSection(ConnectionsTableModel::close, kCloseColumnWidth);
  m_empty->setGeometry(0, 0, m_view->viewport()->width(), std::max(160, m_empty->sizeHint().height()));
}

void ConnectionsTable::hoverRow(int row) {
  m_hovered = row >= 0 && row < m_model->rowCount() ? m_model->row(row).key : QString();
  m_view->viewport()->update();
}

bool ConnectionsTable::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_view && event->type() == QEvent::Resize) layoutColumns();
  if (watched != m_view->viewport()) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Resize:
      layoutColumns();
      break;
    case QEvent::MouseMove: {
      const QModelIndex index = m_view->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
      const QString key = index.isValid() ? m_model->row(index.row()).key : QString();
      if (key != m_hovered) {
        m_hovered = key;
        m_view->viewport()->update();
      }
      break;
    }
    case QEvent::Leave:
      if (!m_hovered.isEmpty()) {
        m_hovered.clear();
        m_view->viewport()->update();
      }
      break;
    case QEvent::MouseButtonRelease: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      const QModelIndex index = m_view->indexAt(mouse->position().toPoint());
      if (mouse->button() == Qt::LeftButton && index.isValid() &&
          index.column() == ConnectionsTableModel::close && m_model->row(index.row()).key == m_hovered &&
          m_close) {
        const Connection connection = m_model->row(index.row()).connection();
        m_close(connection);
        return true;
      }
      break;
    }
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace zelk
