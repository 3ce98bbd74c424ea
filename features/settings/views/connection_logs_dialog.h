#pragma once

#include <functional>

#include <QFrame>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "features/settings/views/settings_page_context.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace zelk {

class ModalDialogHost;

// The connection log live: newest first, optionally only errors and warnings,
// with Copy, Export and Clear. One action runs at a time.
class ConnectionLogsDialog : public QFrame {
  Q_OBJECT
 public:
  static constexpr int kWidth = 860;
  static constexpr double kHeightShare = 0.65;

  explicit ConnectionLogsDialog(SettingsPageContext context, QWidget* parent = nullptr);

  // Opens the dialog modally in the window of `context`.
  static ModalDialogHost* open(const QWidget* context, SettingsPageContext page);

  // The lines shown for `entries` (oldest first): newest first, and with
  // `errorsOnly` only those containing "[ERROR]" or "[WARNING]".
  static QStringList shownLines(const QStringList& entries, bool errorsOnly);
  // The export's suggested file name for `time`.
  static QString exportFileName(WallTime time);

  bool isBusy() const { return m_busy; }
  bool errorsOnly() const { return m_errorsOnly; }
  void setErrorsOnly(bool errorsOnly);
  // The text the list shows, newest line first.
  QString shownText() const;

  void copy();
  void exportLogs();
  void clear();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  using Step = std::function<QCoro::Task<>()>;
  void runAction(Step step);
  static QCoro::Task<> actionTask(QPointer<ConnectionLogsDialog> self, Step step);
  QCoro::Task<> exportTask();
  void refresh();
  void retranslate();
  void refreshBusy();

  SettingsPageContext m_context;
  bool m_busy = false;
  bool m_errorsOnly = false;
  QLabel* m_title;
  QPushButton* m_chip;
  QPushButton* m_copy;
  QPushButton* m_export;
  QPushButton* m_clear;
  QLabel* m_saveError;
  QPlainTextEdit* m_list;
  QLabel* m_empty;
  QPushButton* m_close;
  QString m_shown;
};

}  // namespace zelk
