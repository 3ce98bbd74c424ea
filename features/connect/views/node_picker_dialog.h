#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <QAbstractListModel>
#include <QFrame>
#include <QHash>
#include <QPixmap>

#include "core/base/shared_result.h"
#include "features/nodes/models/node.h"
#include "features/nodes/models/node_group.h"

class QLabel;
class QLineEdit;
class QListView;
class QStackedWidget;
class QPushButton;

namespace zelk {

enum class NodePickerAction { clearFrontProxy };
// A node, the clear choice of front-proxy mode, or nothing (cancelled).
using NodePickerResult = std::variant<std::monostate, Node, NodePickerAction>;

// The offered nodes by source (own nodes, then each subscription) with their
// search texts, filtered by a query of blank-separated terms.
class NodePickerIndex {
 public:
  struct Section {
    QString viewId;  // "node-picker-source-mine" or "node-picker-source-" + subscription id
    QString title;
    bool own = false;
    std::vector<Node> nodes;
    std::vector<QString> searchTexts;
  };
  struct Row {
    int section = 0;
    int node = -1;    // -1: the section's header
    int matches = 0;  // for a header: the section's matching nodes
    bool isHeader() const { return node < 0; }
  };

  // Section titles in the language of `context`.
  NodePickerIndex(const std::vector<Node>& nodes, const std::vector<NodeSubscription>& subscriptions,
                  const QObject* context = nullptr);

  // Lower-cased, trimmed, split at runs of blanks; an empty query is one empty term.
  static QStringList terms(const QString& query);
  std::vector<Row> filter(const QString& query) const;
  // The one node left when one section with one match remains.
  static std::optional<Row> single(const std::vector<Row>& rows);

  const std::vector<Section>& sections() const { return m_sections; }
  const Node& node(const Row& row) const { return m_sections[row.section].nodes[row.node]; }

 private:
  std::vector<Section> m_sections;
};

// The filtered rows for the list view.
class NodePickerModel final : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role {
    ViewIdRole = Qt::UserRole + 1,
    HeaderRole,
    TitleRole,
    DetailRole,
    CountryRole,
    SelectedRole,
    CountRole
  };

  NodePickerModel(const NodePickerIndex& index, std::optional<std::int64_t> selectedId,
                  QObject* parent = nullptr);
  void setQuery(const QString& query);
  const std::vector<NodePickerIndex::Row>& rows() const { return m_rows; }
  const NodePickerIndex& pickerIndex() const { return m_index; }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  const NodePickerIndex& m_index;
  std::optional<std::int64_t> m_selected;
  std::vector<NodePickerIndex::Row> m_rows;
};

// The searchable dialog that picks one node (or, in front-proxy mode, no
// front proxy). Its lists are those given at opening.
class NodePickerDialog final : public QFrame {
  Q_OBJECT
 public:
  NodePickerDialog(std::vector<Node> nodes, const std::vector<NodeSubscription>& subscriptions,
                   std::optional<std::int64_t> selectedId, bool frontProxyMode,
                   const QObject* textContext = nullptr, QWidget* parent = nullptr);

  // Opens the dialog over the window of `context`; completes with the choice.
  static SharedResult<NodePickerResult> open(const QWidget* context, std::vector<Node> nodes,
                                             const std::vector<NodeSubscription>& subscriptions,
                                             std::optional<std::int64_t> selectedId, bool frontProxyMode);

  QLineEdit* search() const { return m_search; }
  QListView* list() const { return m_list; }
  NodePickerModel* model() const { return m_model; }
  QLabel* emptyText() const { return m_empty; }
  QPushButton* clearFrontProxyRow() const { return m_clearRow; }
  QPushButton* cancelButton() const { return m_cancel; }
  bool showsList() const;
  // Closes with the row's node (a node row) as a tap does.
  void chooseRow(int row);
  const NodePickerResult& result() const { return m_result; }

 private:
  void onTextChanged(const QString& text);
  void onSubmit();
  void finish(NodePickerResult result);
  void refreshEmpty();

  bool m_frontProxyMode;
  bool m_offeredEmpty;
  NodePickerIndex m_indexData;
  NodePickerModel* m_model = nullptr;
  QLineEdit* m_search = nullptr;
  QListView* m_list = nullptr;
  QLabel* m_empty = nullptr;
  QStackedWidget* m_stack = nullptr;
  QPushButton* m_clearRow = nullptr;
  QPushButton* m_cancel = nullptr;
  NodePickerResult m_result;
};

}  // namespace zelk
