#include "ui/widgets/file_choice.h"

#include <QCoreApplication>
#include <QFileDialog>

namespace zelk {

SharedResult<std::optional<QString>> chooseFile(QWidget* parent, const FileChoice& choice) {
  SharedResult<std::optional<QString>> chosen;
  auto* dialog = new QFileDialog(parent, QString(), choice.suggested, choice.filter);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  if (choice.mode == FileChoice::Mode::Save) {
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
  } else {
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
  }
  if (choice.entries) dialog->setFilter(*choice.entries);
  // Answered by the dialog's end, else (deleted with its parent first) by its
  // going; a result completes once, so the later of the two changes nothing.
  // Its going answers in a later turn: deleted with its parent, the dialog
  // goes inside the parent's destructor, where a waiter's QPointer to that
  // parent still holds (Qt clears it in ~QObject) and the waiter would
  // touch a half-destroyed widget.
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, chosen](int result) mutable {
    const QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty() && !files.front().isEmpty()) {
      chosen.complete(std::optional<QString>(files.front()));
    } else {
      chosen.complete(std::optional<QString>());
    }
  });
  QObject::connect(dialog, &QObject::destroyed, [chosen]() {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [chosen]() mutable { chosen.complete(std::optional<QString>()); },
        Qt::QueuedConnection);
  });
  dialog->open();
  return chosen;
}

}  // namespace zelk
