/*
 * Shows a long list with few widgets by recycling rows around the visible part of the enclosing
 * scroll area. Scrolling, resizing, showing and changes of the entries all lead to layoutRows(),
 * which works out the index range in view, keeps the rows already there and fills the rest from
 * rows leaving the range, then the hidden pool, then the create hook. Each row is either in
 * m_live, by index, or in m_pool. A DragGrip inside a row passes its mouse events to the list,
 * which tracks the dragged index and the gap and calls the reorder hook on release.
 */
#include "ui/widgets/reorderable_row_list.h"

#include <algorithm>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include "ui/theme/theme.h"

namespace zelk {

ReorderableRowList::ReorderableRowList(int rowHeight, int spacing, Hooks hooks, QWidget* parent)
    : QWidget(parent), m_rowHeight(rowHeight), m_spacing(spacing), m_hooks(std::move(hooks)) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize ReorderableRowList::sizeHint() const {
  // No spacing follows the last row: three rows of 40 with a spacing of 8 take 3 * 48 - 8 = 136.
  const int height = m_count == 0 ? 0 : m_count * pitch() - m_spacing;
  return {200, height};
}

void ReorderableRowList::setCount(int count) {
  count = std::max(0, count);
  if (count != m_count) {
    m_count = count;
    // A drag whose row no longer exists is dropped, so a later release reports nothing.
    if (m_dragFrom >= m_count) m_dragFrom = m_gap = -1;
    setFixedHeight(sizeHint().height());
    updateGeometry();
  }
  // Runs for an unchanged count too, because the entries behind the same indexes may differ.
  layoutRows(true);
}

void ReorderableRowList::rebindAll() { layoutRows(true); }

QWidget* ReorderableRowList::rowAt(int index) const {
  const auto it = m_live.find(index);
  return it == m_live.end() ? nullptr : it->second;
}

void ReorderableRowList::ensureVisible(int index) {
  if (index < 0 || index >= m_count) return;
  watchScrollArea();
  if (m_scroll != nullptr) {
    QWidget* viewport = m_scroll->viewport();
    // The row's top as the viewport sees it. At -30 the bar moves back by 30; at 380 in a viewport
    // 400 high, a row of 40 sticks out by 20 and the bar moves on by 20.
    const int top = mapTo(viewport, QPoint(0, index * pitch())).y();
    QScrollBar* bar = m_scroll->verticalScrollBar();
    if (top < 0) {
      bar->setValue(bar->value() + top);
    } else if (top + m_rowHeight > viewport->height()) {
      bar->setValue(bar->value() + top + m_rowHeight - viewport->height());
    }
  }
  // The bar lays the rows out only when its value changes; this covers a row that was in view
  // already.
  layoutRows(false);
}

void ReorderableRowList::watchScrollArea() {
  // Looked up at use rather than in the constructor, as the list may be put into its page later.
  // Once found, it is connected a single time; m_scroll turns null if the area is destroyed, and
  // the search starts again.
  if (m_scroll != nullptr) return;
  for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
      m_scroll = area;
      break;
    }
  }
  if (m_scroll == nullptr) return;
  connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { layoutRows(false); });
  m_scroll->viewport()->installEventFilter(this);
}

QRect ReorderableRowList::visibleBand() const {
  if (m_scroll == nullptr) return rect();
  QWidget* viewport = m_scroll->viewport();
  // mapFrom() needs the viewport to be an ancestor, which may no longer hold after the list is
  // moved to another parent.
  if (!viewport->isAncestorOf(this)) return rect();
  return QRect(mapFrom(viewport, QPoint(0, 0)), viewport->size());
}

void ReorderableRowList::layoutRows(bool rebind) {
  watchScrollArea();
  int first = 0;
  // With no entries the range stays empty, so every live row leaves it and ends up hidden.
  int last = -1;
  if (m_count > 0) {
    const QRect band = visibleBand();
    // With a pitch of 48 and a band from 480 to 879, rows 10 to 18 are in view and rows 7 to 21
    // are kept.
    first = std::max(0, band.top() / pitch() - kOverscan);
    last = std::min(m_count - 1, band.bottom() / pitch() + kOverscan);
    if (band.bottom() < 0 || band.top() >= height()) {
      // Nothing of the list is in view; keep the first rows so focus and
      // measuring still find something.
      first = 0;
      last = std::min(m_count - 1, 2 * kOverscan);
    }
  }
  // Rows leaving the band are handed straight to the entries coming into
  // it: hiding and showing them again would lay each one out anew.
  std::vector<QWidget*> leaving;
  // With keys, rows are matched to entries by identity. Without them, or on a plain scroll, an
  // index keeps its row as long as it stays in range.
  if (rebind && m_hooks.key) {
    m_live = rowsFollowingTheirEntries(first, last, leaving);
  } else {
    for (auto it = m_live.begin(); it != m_live.end();) {
      if (it->first < first || it->first > last) {
        leaving.push_back(it->second);
        it = m_live.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int index = first; index <= last; ++index) {
    auto it = m_live.find(index);
    QWidget* row = nullptr;
    bool fresh = false;
    if (it == m_live.end()) {
      if (!leaving.empty()) {
        row = leaving.back();
        leaving.pop_back();
      } else if (!m_pool.empty()) {
        row = m_pool.back();
        m_pool.pop_back();
      } else {
        row = m_hooks.create(this);
      }
      m_live.emplace(index, row);
      fresh = true;
    } else {
      row = it->second;
    }
    // Rows that stay in range during a scroll are not bound again; this is what keeps scrolling
    // cheap.
    if (fresh || rebind) {
      // A row that keeps the focus while it shows another entry would take
      // the typing of the one before; the focus goes first.
      QWidget* focused = QApplication::focusWidget();
      if (fresh && focused != nullptr && row->isAncestorOf(focused)) focused->clearFocus();
      // gripPressed() reads this property to learn which entry is dragged, so it must be renewed
      // whenever a row gets another index.
      row->setProperty("rowIndex", index);
      // The key is stored because at the next rebind the hook already answers for the changed
      // entries; only this copy tells what the row showed before.
      if (m_hooks.key) m_rowKeys.insert(row, m_hooks.key(index));
      m_hooks.bind(row, index);
    }
    // Set for rows that stay as well, since the list's width or the row's index may have changed.
    row->setGeometry(0, index * pitch(), width(), m_rowHeight);
    if (!row->isVisible()) row->show();
  }
  for (QWidget* row : leaving) {
    // Hiding a row that holds the focus would pass the focus on, and the
    // scroll area would scroll back to wherever it lands.
    QWidget* focused = QApplication::focusWidget();
    if (focused != nullptr && row->isAncestorOf(focused)) focused->clearFocus();
    row->hide();
    m_pool.push_back(row);
  }
  // The pool only holds what one band needs again. A row may be handing
  // over its own grip's drop right now: it goes once that event is over.
  const std::size_t kept = std::max<std::size_t>(8, std::max(0, bandCapacity() - int(m_live.size())));
  while (m_pool.size() > kept) {
    // The key goes with the row, or a new widget at the same address could be taken for this one.
    m_rowKeys.remove(m_pool.back());
    m_pool.back()->deleteLater();
    m_pool.pop_back();
  }
  if (rebind && m_hooks.key) keepChildOrder();
  // One queued call is enough, as prewarm() loops until the band is covered. With `this` as
  // context the call is dropped if the list is destroyed first.
  if (!m_prewarmQueued && int(m_live.size() + m_pool.size()) < bandCapacity()) {
    m_prewarmQueued = true;
    QTimer::singleShot(0, this, [this] { prewarm(); });
  }
}

std::map<int, QWidget*> ReorderableRowList::rowsFollowingTheirEntries(int first, int last,
                                                                      std::vector<QWidget*>& leaving) {
  QHash<QString, QWidget*> byKey;
  for (const auto& [index, row] : m_live) {
    const auto known = m_rowKeys.constFind(row);
    // Of several rows with the same key only the lowest index can follow its entry; the others go
    // to `leaving` to be reused. Every live row ends up either in the result or in `leaving`, so
    // none is lost when the caller replaces m_live.
    if (known == m_rowKeys.cend() || byKey.contains(known.value())) {
      leaving.push_back(row);
    } else {
      byKey.insert(known.value(), row);
    }
  }
  std::map<int, QWidget*> kept;
  if (!byKey.isEmpty()) {
    for (int index = first; index <= last; ++index) {
      // When A, B, C become C, A, B, the row of C moves to index 0 and those of A and B to 1 and
      // 2; no row has to change its entry.
      const auto it = byKey.find(m_hooks.key(index));
      if (it == byKey.end()) continue;
      kept.emplace(index, it.value());
      // Taken out once used, so a key that occurs twice among the new entries cannot claim one row
      // for two indexes.
      byKey.erase(it);
    }
  }
  for (QWidget* row : std::as_const(byKey)) leaving.push_back(row);
  return kept;
}

void ReorderableRowList::keepChildOrder() {
  // Screen readers and assistive tools walk the rows in child order: rows
  // that followed their entries are put back in the order shown, with the
  // hidden pooled rows after them.
  std::vector<QWidget*> wanted;
  for (const auto& [index, row] : m_live) wanted.push_back(row);
  wanted.insert(wanted.end(), m_pool.begin(), m_pool.end());
  std::vector<QWidget*> present;
  for (QObject* child : children()) {
    auto* widget = qobject_cast<QWidget*>(child);
    if (widget != nullptr && std::find(wanted.begin(), wanted.end(), widget) != wanted.end())
      present.push_back(widget);
  }
  if (present == wanted) return;
  // raise() moves a widget to the end of its parent's children, so raising the rows one by one
  // leaves them in this order.
  for (QWidget* row : wanted) row->raise();
}

int ReorderableRowList::bandCapacity() const {
  const int viewportRows =
      m_scroll != nullptr ? m_scroll->viewport()->height() / std::max(1, pitch()) + 2 : 2 * kOverscan + 1;
  return std::min(m_count, viewportRows + 2 * kOverscan);
}

void ReorderableRowList::prewarm() {
  // Cleared first, so a later layoutRows() can queue another round.
  m_prewarmQueued = false;
  // A scroll that brings new entries into view would otherwise build and
  // polish rows inside its frame; they are made now, ready in the pool.
  while (int(m_live.size() + m_pool.size()) < bandCapacity()) {
    QWidget* row = m_hooks.create(this);
    row->hide();
    row->setGeometry(0, 0, width(), m_rowHeight);
    row->ensurePolished();
    if (QLayout* layout = row->layout()) layout->activate();
    m_pool.push_back(row);
  }
}

void ReorderableRowList::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  layoutRows(false);
}

void ReorderableRowList::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutRows(false);
}

bool ReorderableRowList::eventFilter(QObject* watched, QEvent* event) {
  // A viewport can grow without the scroll bar's value changing, which would leave the new space
  // without rows.
  if (m_scroll != nullptr && watched == m_scroll->viewport() && event->type() == QEvent::Resize)
    layoutRows(false);
  return QWidget::eventFilter(watched, event);
}

int ReorderableRowList::gapAt(const QPoint& globalPos) const {
  const int y = mapFromGlobal(globalPos).y();
  // Adding half a pitch picks the nearest gap: at a pitch of 48, y = 20 gives gap 0 and y = 30
  // gives gap 1. Gap m_count lies after the last row.
  return std::clamp((y + pitch() / 2) / std::max(1, pitch()), 0, m_count);
}

void ReorderableRowList::gripPressed(QWidget* row, const QPoint& globalPos) {
  const QVariant index = row != nullptr ? row->property("rowIndex") : QVariant();
  // A row that was never bound has no index and starts no drag.
  if (!index.isValid()) return;
  m_dragFrom = index.toInt();
  m_gap = gapAt(globalPos);
  update();
}

void ReorderableRowList::gripMoved(const QPoint& globalPos) {
  if (m_dragFrom < 0) return;
  const int gap = gapAt(globalPos);
  if (gap != m_gap) {
    m_gap = gap;
    update();
  }
}

void ReorderableRowList::gripReleased(const QPoint& globalPos) {
  if (m_dragFrom < 0) return;
  const int from = m_dragFrom;
  const int gap = gapAt(globalPos);
  // The drag ends before the hook runs, because the hook may well call setCount() or rebindAll()
  // on this list.
  m_dragFrom = m_gap = -1;
  update();
  // Dropping into either gap beside the row leaves the order as it is.
  if (gap == from || gap == from + 1) return;
  // In A, B, C, D, dropping A between C and D reports (0, 3).
  if (m_hooks.reorder) m_hooks.reorder(from, gap);
}

void ReorderableRowList::paintEvent(QPaintEvent*) {
  if (m_dragFrom < 0 || m_gap < 0) return;
  QPainter painter(this);
  const QColor accent = AppTheme::shared().colors.primary;
  QColor shade = accent;
  shade.setAlpha(40);
  painter.fillRect(QRect(0, m_dragFrom * pitch(), width(), m_rowHeight), shade);
  // Centres the two-pixel line in the spacing above the gap's row: at a pitch of 48 and a spacing
  // of 8, gap 2 gives y = 91 within 88 to 95. The clamp keeps the first and last gap's line inside
  // the widget.
  const int y = std::clamp(m_gap * pitch() - m_spacing / 2 - 1, 0, std::max(0, height() - 2));
  painter.fillRect(QRect(0, y, width(), 2), accent);
}

DragGrip::DragGrip(QWidget* parent) : QLabel(parent) {
  setText(AppTheme::icon(0xE945));
  setFont(AppTheme::iconFont(18));
  setAlignment(Qt::AlignCenter);
  setCursor(Qt::OpenHandCursor);
  setFixedSize(20, 28);
  setStyleSheet(QStringLiteral("color: #5A6478;"));
}

ReorderableRowList* DragGrip::list(QWidget** row) const {
  QWidget* child = const_cast<DragGrip*>(this);
  // `child` trails one step behind `w`, so when the list is found it is the list's direct child:
  // the row that carries the index, however deep the grip sits in it.
  for (QWidget* w = parentWidget(); w != nullptr; child = w, w = w->parentWidget()) {
    if (auto* found = qobject_cast<ReorderableRowList*>(w)) {
      if (row != nullptr) *row = child;
      return found;
    }
  }
  return nullptr;
}

void DragGrip::mousePressEvent(QMouseEvent* event) {
  QWidget* row = nullptr;
  ReorderableRowList* owner = list(&row);
  // Other buttons, and a grip outside any list, get the label's usual handling.
  if (owner == nullptr || event->button() != Qt::LeftButton) return QLabel::mousePressEvent(event);
  m_dragging = true;
  setCursor(Qt::ClosedHandCursor);
  owner->gripPressed(row, event->globalPosition().toPoint());
  event->accept();
}

void DragGrip::mouseMoveEvent(QMouseEvent* event) {
  // Qt keeps sending moves to the widget that was pressed, so the drag goes on when the pointer is
  // outside the grip.
  if (!m_dragging) return QLabel::mouseMoveEvent(event);
  if (ReorderableRowList* owner = list(nullptr)) owner->gripMoved(event->globalPosition().toPoint());
  event->accept();
}

void DragGrip::mouseReleaseEvent(QMouseEvent* event) {
  if (!m_dragging) return QLabel::mouseReleaseEvent(event);
  m_dragging = false;
  setCursor(Qt::OpenHandCursor);
  // The list may rebind this very row while it takes the drop.
  if (ReorderableRowList* owner = list(nullptr)) owner->gripReleased(event->globalPosition().toPoint());
  event->accept();
}

}  // namespace zelk
