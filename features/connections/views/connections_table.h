#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <QAbstractTableModel>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QStaticText>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QWidget>

#include "core/base/clock.h"
#include "features/connections/models/connection.h"
#include "features/connections/services/connections_service.h"
#include "features/process_rules/scanner/process_scanner.h"

namespace zelk {

enum class TrafficColumn { download, upload };

// The installed application of a connection's process: by executable path,
// else by process name.
class InstalledAppLookup {
 public:
  explicit InstalledAppLookup(const std::vector<InstalledApp>& apps = {});
  const InstalledApp* find(const Connection& connection) const;
  bool empty() const { return m_apps.empty(); }

  static QString pathKey(const QString& path);
  static QString nameKey(const QString& name);

 private:
  std::vector<InstalledApp> m_apps;
  QHash<QString, int> m_byName;
  QHash<QString, int> m_byPath;
};

// Download or upload, larger first (smaller first when ascending); equal
// counts by id ascending in both directions. No column: the core's order.
std::vector<Connection> sortConnections(std::vector<Connection> connections,
                                        std::optional<TrafficColumn> column, bool ascending);
// The same order as places in `connections`, into `order`.
void sortedOrder(const std::vector<Connection>& connections, std::optional<TrafficColumn> column,
                 bool ascending, std::vector<std::size_t>& order);

// One line of outside text as shown: control and direction-formatting
// characters replaced, long texts cut.
QString singleLineText(const QString& text, int limit = 512);
// A tooltip that shows the text literally, never as markup.
QString plainTooltip(const QString& text);

// The rows of the table; each row is known by its connection id (and its
// place among connections that repeat that id).
class ConnectionsTableModel final : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column {
    process,
    pid,
    target,
    targetIp,
    rule,
    node,
    protocol,
    download,
    upload,
    duration,
    close,
    count
  };
  static constexpr int kRowHeight = 42;

  struct Row {
    const Connection* source = nullptr;  // in the list the model holds with the rows
    QString key;
    QString iconPath;                  // the connection's own, else the matched application's
    std::chrono::microseconds age{0};  // since the start, taken when the row was built

    const Connection& connection() const { return *source; }
    // Whether the row shows the same as `other`: its duration shows whole seconds.
    bool sameCells(const Row& other) const;
  };

  explicit ConnectionsTableModel(QObject* parent = nullptr);
  // Shows `rows`, which point into `list`. Rows are kept by place: those
  // added or dropped go at the end, and only the span from the first to the
  // last row that shows something new is reported as changed. The replaced
  // rows come back through `rows`, emptied, for their storage to be reused.
  void exchangeRows(ConnectionList list, std::vector<Row>& rows);
  const Row& row(int index) const { return m_rows[static_cast<std::size_t>(index)]; }
  int rowIndex(const QString& key) const;

  void setSort(std::optional<TrafficColumn> column, bool ascending);
  void setTranslate(std::function<QString(const char*, const char*)> tr) { m_tr = std::move(tr); }
  QString text(const char* english, const char* chinese) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  QString cellText(int rowIndex, int column) const;

 private:
  ConnectionList m_list;  // what the rows point into
  std::vector<Row> m_rows;
  // Built when first asked after a change: most snapshots never ask.
  mutable std::optional<QHash<QString, int>> m_index;
  std::optional<TrafficColumn> m_sort;
  bool m_ascending = false;
  std::function<QString(const char*, const char*)> m_tr;
};

// Paints the cells of the visible rows; no widget per row.
class ConnectionsDelegate final : public QStyledItemDelegate {
  Q_OBJECT
 public:
  ConnectionsDelegate(std::function<QString()> hoveredKey, QObject* parent = nullptr);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // A cell's text as painted: cut with an ellipsis to the cell and laid out.
  struct ShownText {
    QStaticText text;
    int advance = 0;  // the width of the cut text
  };
  // `text` cut to `width` in the painter's current font and laid out for it;
  // `fontKind` tells the cell's fonts apart in the cache.
  const ShownText& shown(const QString& text, QPainter& painter, char16_t fontKind, int width) const;
  int shownTextCount() const { return m_shown.size(); }

 private:
  const QImage& icon(const QString& path) const;
  // The icon of a process without one, drawn once for the cell's size and
  // pixel ratio: most rows show it, and drawing it clips to a rounded path
  // and shapes its glyph.
  const QImage& placeholderIcon(const QSizeF& size, qreal ratio) const;
  // A rule's pill, drawn once for its size, colour and pixel ratio.
  const QImage& pillImage(const QSize& size, const QColor& fill, qreal ratio) const;

  std::function<QString()> m_hoveredKey;
  mutable RecentlyUsedMap<QImage> m_icons{256};
  mutable QImage m_placeholder;
  // Pills differ only in width (with their rule's text) and in their three colours.
  static constexpr int kPillCapacity = 64;
  mutable RecentlyUsedMap<QImage> m_pills{kPillCapacity};
  mutable qreal m_pillRatio = 0;
  // Every refresh paints the visible rows again, most of them with the same
  // texts at the same widths: measuring a text for its ellipsis and shaping
  // it cost more than drawing its glyphs. Kept for the fonts the cells were
  // last painted in; another font (a theme or a screen of another density)
  // starts them afresh.
  static constexpr int kShownTextCapacity = 2048;
  mutable RecentlyUsedMap<ShownText> m_shown{kShownTextCapacity};
  mutable QHash<char16_t, QFont> m_shownFonts;
  mutable int m_shownDpi = 0;
};

// The live connections: a header of eleven columns, one painted row per
// connection, sorting by download or upload, a close button on the hovered row
// and an empty state.
class ConnectionsTable final : public QWidget {
  Q_OBJECT
 public:
  using CloseAction = std::function<void(const Connection&)>;
  static constexpr int kMinimumWidth = 800;

  ConnectionsTable(Clock& clock, CloseAction close, QWidget* parent = nullptr);

  // A list equal to the one shown changes nothing.
  void setConnections(const ConnectionList& connections);
  void setInstalledApps(const std::vector<InstalledApp>& apps);
  void sortBy(TrafficColumn column);

  std::optional<TrafficColumn> sortColumn() const { return m_sort; }
  bool ascending() const { return m_ascending; }
  const QString& hoveredKey() const { return m_hovered; }
  QTableView* view() const { return m_view; }
  ConnectionsTableModel* model() const { return m_model; }
  QWidget* emptyState() const { return m_empty; }
  // Hovers the row at `row` as the pointer would (tests and screenshots).
  void hoverRow(int row);
  // The room the header label of `column` needs, padding included.
  int headerLabelWidth(int column) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  // How many rows before this one in the current rebuild showed `id`.
  int repeatsOf(const QString& id);
  void layoutColumns();
  void retranslate();

  Clock& m_clock;
  CloseAction m_close;
  ConnectionList m_connections;  // shared with the holders, never copied
  // Storage kept between rebuilds: a refresh of thousands of rows would
  // otherwise take fresh memory every second.
  std::vector<std::size_t> m_order;
  std::vector<ConnectionsTableModel::Row> m_spareRows;
  // The ids of one rebuild, open-addressed by hash: a hash table of
  // thousands of fresh nodes a second cost more than the rows themselves.
  struct SeenId {
    std::size_t hash = 0;
    const QString* id = nullptr;  // in m_connections
    int rows = 0;
  };
  std::vector<SeenId> m_seen;
  // The header labels last measured, their font and the room each needs.
  QStringList m_measuredLabels;
  QFont m_measuredFont;
  std::vector<int> m_labelWidths;
  InstalledAppLookup m_apps;
  std::optional<TrafficColumn> m_sort;
  bool m_ascending = false;
  QString m_hovered;
  ConnectionsTableModel* m_model;
  QTableView* m_view;
  QWidget* m_empty;
  QLabel* m_emptyTitle;
  QLabel* m_emptyText;
};

}  // namespace zelk
