#pragma once

#include <QAbstractListModel>
#include <QFrame>
#include <QList>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include "core/base/shared_result.h"
#include "features/nodes/screens/node_store.h"
#include "features/nodes/services/node_link_parser.h"

class QLabel;
class QLineEdit;
class QListView;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace zelk {

class ModalDialogHost;

// The preview rows of the read links.
class ParsedLinksModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;
  void setLinks(QList<ParsedNodeLink> links);
  const ParsedNodeLink& linkAt(int row) const { return m_links.at(row); }
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  QList<ParsedNodeLink> m_links;
};

// "Import links": pasted share links, read as they are typed, previewed and
// imported as new nodes.
class AddNodeDialog : public QFrame {
  Q_OBJECT
 public:
  AddNodeDialog(NodeStore store, QWidget* parent = nullptr);

  // Puts the initial links in the field once the dialog is in its window.
  void setInitialLinks(const QString& links);
  void attach(ModalDialogHost* host);

  const QList<ParsedNodeLink>& parsed() const { return m_parsed; }
  QString errorText() const;
  bool isSubmitting() const { return m_submitting; }
  void submit();
  QSize sizeHint() const override;

 private:
  void onLinkChanged();
  void retranslate();
  void refreshState();
  QCoro::Task<> submitTask();

  NodeStore m_store;
  QPointer<ModalDialogHost> m_host;
  QList<ParsedNodeLink> m_parsed;
  std::optional<QString> m_error;
  bool m_submitting = false;
  // Set once the user types a name of their own: from then on a changed
  // link no longer renames.
  bool m_nameTyped = false;

  QWidget* m_body;
  QLabel* m_title;
  QToolButton* m_close;
  QLabel* m_caption;
  QPlainTextEdit* m_links;
  QLabel* m_errorLabel;
  QWidget* m_preview;
  QLabel* m_previewCaption;
  QLabel* m_count;
  QListView* m_list;
  ParsedLinksModel* m_model;
  QLabel* m_nameCaption;
  QLineEdit* m_name;
  QPushButton* m_cancel;
  QPushButton* m_import;
};

// Opens the dialog over the window of `context`; completes when it closes.
SharedResult<> showAddNodeDialog(const QWidget* context, NodeStore store, const QString& initialLinks = {});

}  // namespace zelk
