#pragma once

#include <functional>
#include <map>
#include <vector>

#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QWidget>

class QAbstractScrollArea;

namespace zelk {

// A column of equal-height rows inside a scrolling page. Only the rows near
// the page's viewport exist as widgets (recycled as the page scrolls), so a
// list of thousands of rules stays quick. Rows move by their grip: the list
// follows the press, moves and release itself and reports the dragged row's
// index and the gap it was dropped into, counted before the row is taken out.
class ReorderableRowList : public QWidget {
  Q_OBJECT
 public:
  struct Hooks {
    std::function<QWidget*(QWidget* parent)> create;
    // Shows the entry at `index` in a row made by `create`.
    std::function<void(QWidget* row, int index)> bind;
    std::function<void(int oldIndex, int gapIndex)> reorder;
    // The identity of the entry at `index` (optional). With it, a change of
    // the entries moves each live row with its entry instead of binding every
    // row to another one: a drop rebinds only the rows whose entry changed.
    std::function<QString(int index)> key;
  };
  // Rows kept around the viewport beyond the visible ones, above and below.
  static constexpr int kOverscan = 3;

  ReorderableRowList(int rowHeight, int spacing, Hooks hooks, QWidget* parent = nullptr);

  // A new number of entries; every live row is bound again (to the same
  // entry where the entries have keys).
  void setCount(int count);
  int count() const { return m_count; }
  // Binds every live row again (the entries changed).
  void rebindAll();
  int liveRowCount() const { return static_cast<int>(m_live.size()); }
  // The live row showing `index`, or none.
  QWidget* rowAt(int index) const;
  // Scrolls the page so that `index` is shown, then binds the rows there.
  void ensureVisible(int index);
  int pitch() const { return m_rowHeight + m_spacing; }

  // The grip's drag, in global coordinates.
  void gripPressed(QWidget* row, const QPoint& globalPos);
  void gripMoved(const QPoint& globalPos);
  void gripReleased(const QPoint& globalPos);
  int draggedIndex() const { return m_dragFrom; }
  int gapIndex() const { return m_gap; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watchScrollArea();
  void layoutRows(bool rebind);
  // Live rows whose entry is still in `first`..`last`, by their new index;
  // the others are added to `leaving`.
  std::map<int, QWidget*> rowsFollowingTheirEntries(int first, int last, std::vector<QWidget*>& leaving);
  // Puts the rows' child order back to the order shown.
  void keepChildOrder();
  // Rows one band of the viewport needs, at most the number of entries.
  int bandCapacity() const;
  // Makes the rows a band needs beyond those that exist, outside any frame.
  void prewarm();
  QRect visibleBand() const;
  int gapAt(const QPoint& globalPos) const;

  int m_rowHeight;
  int m_spacing;
  Hooks m_hooks;
  int m_count = 0;
  std::map<int, QWidget*> m_live;
  std::vector<QWidget*> m_pool;
  QHash<QWidget*, QString> m_rowKeys;
  bool m_prewarmQueued = false;
  QPointer<QAbstractScrollArea> m_scroll;
  int m_dragFrom = -1;
  int m_gap = -1;
};

// The grip handle of a row of a ReorderableRowList: pressing it starts moving
// the row at once (no long press), without the platform's drag and drop.
class DragGrip : public QLabel {
  Q_OBJECT
 public:
  explicit DragGrip(QWidget* parent = nullptr);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  ReorderableRowList* list(QWidget** row) const;
  bool m_dragging = false;
};

}  // namespace zelk
