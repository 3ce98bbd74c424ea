#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QFrame>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include "core/base/shared_result.h"
#include "features/nodes/models/node.h"
#include "features/nodes/models/node_parameter_codec.h"
#include "features/nodes/models/node_parameter_field.h"
#include "features/nodes/screens/node_store.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QGridLayout;

namespace zelk {

class ModalDialogHost;
class NodeParameterFieldBox;

// The form through which one node is created or edited field by field; the
// fields, defaults, visibility and checks all come from the parameter schema
// and codec. The protocol is fixed for the dialog's life.
class NodeParameterDialog : public QFrame {
  Q_OBJECT
 public:
  static constexpr int kWidth = 760;
  static constexpr int kTwoColumnWidth = 550;

  NodeParameterDialog(NodeProtocol protocol, std::optional<Node> node, NodeStore store,
                      QWidget* parent = nullptr);
  ~NodeParameterDialog() override;

  void attach(ModalDialogHost* host);

  // The shown label of a field key in the dialog's language.
  QString fieldLabel(const std::string& key) const;
  const NodeEditorValues& values() const { return m_values; }
  const std::map<std::string, QString>& fieldErrors() const { return m_fieldErrors; }
  std::optional<QString> formError() const { return m_formError; }
  bool readFailed() const { return m_readFailed; }
  bool advancedOpen() const { return m_advancedOpen; }
  bool isSaving() const { return m_saving; }
  // Whether the form lays its fields out two to a row.
  bool twoColumns() const { return m_twoColumns; }

  // An edit of one control: stores the text, drops that field's error.
  void change(const std::string& key, const QString& text);
  void toggleAdvanced();
  void save();

  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend class NodeParameterFieldBox;
  QCoro::Task<> saveTask();
  void rebuild();
  void reflow();
  void retranslate();
  bool portLocked() const;

  NodeProtocol m_protocol;
  std::optional<Node> m_node;
  NodeStore m_store;
  QPointer<ModalDialogHost> m_host;
  std::vector<NodeParameterField> m_fields;
  NodeEditorValues m_values;
  std::set<std::string> m_revealed;
  std::map<std::string, QString> m_fieldErrors;
  std::optional<QString> m_formError;
  bool m_saving = false;
  bool m_readFailed = false;
  bool m_advancedOpen = false;
  bool m_twoColumns = true;
  std::vector<std::string> m_laidOut;

  QLabel* m_title;
  QToolButton* m_close;
  QScrollArea* m_scroll;
  QWidget* m_body;
  QGridLayout* m_grid;
  std::map<std::string, NodeParameterFieldBox*> m_boxes;
  std::map<std::string, QLabel*> m_sectionTitles;
  QPushButton* m_advancedToggle;
  QLabel* m_formErrorLabel;
  QPushButton* m_cancel;
  QPushButton* m_save;
};

// Opens the form for an existing node, with the protocol its link reads as
// (the stored one when the link does not read); completes when it closes.
SharedResult<> showEditNodeDialog(const QWidget* context, NodeStore store, const Node& node);
// Opens the form for a new node of `protocol`.
SharedResult<> showNewNodeDialog(const QWidget* context, NodeStore store, NodeProtocol protocol);

}  // namespace zelk
