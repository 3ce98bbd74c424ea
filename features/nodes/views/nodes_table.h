#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QAbstractListModel>
#include <QFrame>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QStyledItemDelegate>

#include "features/nodes/models/node.h"
#include "features/nodes/views/node_ordering.h"

class QListView;
#include <QMenu>
class QStackedLayout;
class QTimer;

namespace zelk {

// The list a table shows. The owner hands an immutable list and a new object
// whenever the data changes, so the table knows a changed list by identity.
using NodeList = std::shared_ptr<const std::vector<Node>>;

// What the owner does for the table; the table calls and never waits.
struct NodesTableActions {
  std::function<void(const Node&)> onUseNode;
  std::function<void(const Node&)> onTestNode;
  std::function<void(const Node&)> onDeleteNode;
  std::function<void(const Node&)> onEditNode;  // optional
  std::function<void(const std::vector<Node>&)> onPingNodes;
  std::function<void(const std::vector<Node>&)> onConnectionNodes;
  std::function<void(const std::vector<Node>&)> onDeleteNodes;
  std::function<void(const std::vector<std::int64_t>&)> onReorder;  // optional: manual mode
};

struct NodesTableOptions {
  bool embedded = false;
  std::optional<double> height;
  bool expand = true;
  bool sortByConnectionLatency = false;
};

// The columns of header and rows, left to right before mirroring.
enum class NodesTableColumn {
  handle,
  name,
  region,
  protocol,
  server,
  ipType,
  risk,
  ping,
  connection,
  signal,
  status,
  actions,
  count
};

// Column positions for a width, shared by the header and the delegate so
// that they line up; mirrored for right-to-left.
class NodesTableColumns {
 public:
  static constexpr int kInset = 12;
  void layout(int width, bool manual, Qt::LayoutDirection direction);
  // The column's horizontal range; an empty range when the column is absent.
  std::pair<int, int> span(NodesTableColumn column) const { return m_spans[int(column)]; }
  int width() const { return m_width; }
  bool manual() const { return m_manual; }
  Qt::LayoutDirection direction() const { return m_direction; }
  // The column under x, if any.
  std::optional<NodesTableColumn> columnAt(int x) const;

 private:
  std::pair<int, int> m_spans[int(NodesTableColumn::count)] = {};
  int m_width = -1;
  bool m_manual = false;
  Qt::LayoutDirection m_direction = Qt::LeftToRight;
};

// The rows of a table: the display order over the owner's list.
class NodesTableModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { NodeIdRole = Qt::UserRole + 1, NodeKeyRole };
  using QAbstractListModel::QAbstractListModel;

  void reset(NodeList nodes, std::shared_ptr<const std::vector<int>> order);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  const Node& nodeAt(int row) const { return (*m_nodes)[std::size_t((*m_order)[std::size_t(row)])]; }
  int rowOf(std::int64_t id) const;

 private:
  NodeList m_nodes = std::make_shared<const std::vector<Node>>();
  std::shared_ptr<const std::vector<int>> m_order = std::make_shared<const std::vector<int>>();
  // Row of each id, made when first asked: a reset or a sort without a
  // selection, a drag or a key rectangle to look up never needs it.
  mutable QHash<std::int64_t, int> m_rows;
  mutable bool m_rowsReady = false;
};

class NodesTableHeader;
class NodesTableDelegate;

// The table of nodes: sorting, selection, keys, context menu and the manual
// reorder, over a list view whose delegate paints the rows.
class NodesTable : public QFrame {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 54;  // row and its divider
  static constexpr int kHeaderHeight = 36;

  NodesTable(NodeList nodes, NodesTableActions actions, NodesTableOptions options = {},
             QWidget* parent = nullptr);
  ~NodesTable() override;

  // The owner's new list: the selection keeps only ids still listed.
  void setNodes(NodeList nodes);
  void setTestingNodeIds(std::set<std::int64_t> ids);
  // The observed values: current node, connected core, a test of many nodes.
  void setCurrentNodeId(std::optional<std::int64_t> id);
  void setCoreConnected(bool connected);
  void setTestRunning(bool running);
  // The rows' height of an embedded table (the owner shares its space among tables).
  void setBodyHeight(std::optional<double> height);

  // State, for the owner and tests.
  std::vector<Node> displayedNodes() const;
  std::vector<Node> selectedNodes() const;  // in display order
  QList<std::int64_t> selectedIds() const { return m_selected; }
  std::optional<std::int64_t> anchorId() const { return m_anchor; }
  std::optional<std::int64_t> hoveredId() const { return m_hovered; }
  NodeLatencySort pingSort() const { return m_pingSort; }
  NodeLatencySort connectionSort() const { return m_connectionSort; }
  std::optional<NodeFieldSort> fieldSort() const { return m_fieldSort; }
  NodeLatencySort fieldSortDirection() const { return m_fieldDirection; }
  int sortComputations() const { return m_sortComputations; }

  // The text and colour of a latency cell (100 and 200 ms are the limits).
  static std::pair<QString, QColor> latencyCell(const QObject* context, int value);
  // A latency cell's text as drawn in `width` px, and its font: the failure
  // word shrunk and, past a floor, cut with an ellipsis.
  static QString latencyCellShown(const QObject* context, int value, int width, QFont* font = nullptr);
  // The Region cell: the code in English ("—" for none), the name in Chinese.
  static QString regionCell(const QObject* context, const Node& node);

  // Sort cycling, as the header cells do it.
  void cycleSort(NodeLatencyMetric metric);
  void cycleFieldSort(NodeFieldSort field);

  // The rectangle of an element key in the row viewport's coordinates
  // ("node-row-", "node-selection-", "node-drag-", "node-ip-type-",
  // "node-ip-risk-", "node-use-", "node-test-", "node-edit-", "node-delete-"
  // followed by the id); empty when the row is not shown.
  QRect keyRect(const QString& key) const;
  QWidget* rowViewport() const;
  QListView* rowView() const { return m_view; }
  NodesTableHeader* header() const { return m_header; }
  // The context menu while it is open.
  QMenu* openMenu() const { return m_menu; }
  const NodesTableColumns& columns() const { return m_columns; }

  // Row painting inputs, for the delegate.
  struct RowFlags {
    bool selected = false;
    bool current = false;
    bool connected = false;
    bool hovered = false;
    bool testing = false;
    bool dragged = false;
  };
  RowFlags rowFlags(const Node& node) const;
  bool manual() const { return static_cast<bool>(m_actions.onReorder); }
  // The width the columns are laid out over.
  int rowAreaWidth() const;
  bool hasEditAction() const { return static_cast<bool>(m_actions.onEditNode); }
  bool testButtonsEnabled() const { return !m_testRunning && m_testing.empty(); }
  // One of a row's three buttons (use, test, edit or delete) as it is drawn:
  // its tooltip, which is also its name for a screen reader, and whether it
  // answers.
  struct ActionButton {
    QString tip;
    bool enabled = false;
  };
  ActionButton actionButton(const Node& node, int index) const;
  // The same answer without the tooltip, for painting every row.
  bool actionButtonEnabled(const Node& node, int index) const;
  int spinnerPhase() const { return m_spinnerPhase; }
  // The drop position of a running drag (a row index), or -1.
  int dropIndicatorRow() const { return m_dragRow >= 0 ? m_dropRow : -1; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  enum class Zone { none, handle, cells, use, test, edit };
  struct Hit {
    int row = -1;
    Zone zone = Zone::none;
  };
  Hit hitTest(QPoint position) const;
  void recomputeOrder();
  void applySizing();
  void refresh();
  void select(const Node& node, Qt::KeyboardModifiers modifiers);
  void openContextMenu(const Node& node, QPoint globalPosition);
  bool handleKey(QKeyEvent* event);
  void finishDrag(int dropRow);
  void mirrorSelection();
  void setHovered(std::optional<std::int64_t> id);
  void pressButton(int row, Zone zone);
  bool chineseOrder() const;
  void updateSpinner();

  NodeList m_nodes;
  NodesTableActions m_actions;
  NodesTableOptions m_options;
  NodesTableColumns m_columns;

  NodeLatencySort m_pingSort = NodeLatencySort::none;
  NodeLatencySort m_connectionSort = NodeLatencySort::none;
  std::optional<NodeFieldSort> m_fieldSort;
  NodeLatencySort m_fieldDirection = NodeLatencySort::none;
  QList<std::int64_t> m_selected;
  QSet<std::int64_t> m_selectedSet;
  std::optional<std::int64_t> m_anchor;
  std::optional<std::int64_t> m_hovered;
  std::set<std::int64_t> m_testing;
  std::optional<std::int64_t> m_currentId;
  bool m_connected = false;
  bool m_testRunning = false;

  struct OrderCache {
    const std::vector<Node>* list = nullptr;
    NodeLatencySort ping = NodeLatencySort::none;
    NodeLatencySort connection = NodeLatencySort::none;
    std::optional<NodeFieldSort> field;
    NodeLatencySort direction = NodeLatencySort::none;
    bool chinese = false;
    std::shared_ptr<const std::vector<int>> order;
  } m_cache;
  // The keys of the last field column sorted, for the list they were made
  // from: cycling a column's direction sorts again without making them anew.
  struct FieldKeysCache {
    NodeList list;
    NodeFieldSort field = NodeFieldSort::region;
    bool chinese = false;
    NodeFieldKeys keys;
  } m_fieldKeys;
  int m_sortComputations = 0;

  NodesTableHeader* m_header;
  QListView* m_view;
  NodesTableModel* m_model;
  NodesTableDelegate* m_delegate;
  QWidget* m_empty;
  QStackedLayout* m_body;
  QPointer<QMenu> m_menu;
  std::int64_t m_menuNodeId = -1;  // the row the menu was opened from
  QTimer* m_spinner;
  int m_spinnerPhase = 0;
  int m_dragRow = -1;
  int m_dropRow = -1;
  int m_pressedRow = -1;
  Zone m_pressedZone = Zone::none;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
