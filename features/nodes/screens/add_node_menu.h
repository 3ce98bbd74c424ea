#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "ui/widgets/scrolling_menu.h"
#include "core/base/shared_result.h"
#include "features/nodes/models/node_protocol.h"
#include "features/nodes/screens/node_store.h"

namespace zelk {

// The world the add-node menu reaches: the open-file dialog and the QR reader.
struct AddNodeMenuEnvironment {
  // Asks for one file: a file-type group label and its extensions; none when cancelled.
  std::function<SharedResult<std::optional<QString>>(QWidget* parent, const QString& label,
                                                     const QStringList& extensions)>
      pickFile;
  // The QR code's text of an image file's bytes.
  std::function<SharedResult<QString>(const QByteArray& bytes)> decode;
  NodeStore store;

  // QFileDialog and the real QR reader.
  static AddNodeMenuEnvironment system(NodeStore store);
};

// The "Add node" drop-down button: paste links, read a QR image, or fill in the
// form of one protocol.
class AddNodeMenu : public QWidget {
  Q_OBJECT
 public:
  // Files above this size are refused unread: no QR picture is that large.
  static constexpr qint64 kMaxImageBytes = 64LL * 1024 * 1024;

  explicit AddNodeMenu(AddNodeMenuEnvironment environment, QWidget* parent = nullptr);

  bool isBusy() const { return m_busy; }
  // Opens the menu below the button (nothing while busy).
  void openMenu();
  ScrollingMenu* menu() const { return m_menu; }
  // Runs the QR image import (nothing while one runs).
  void importQrImage();
  // The message of a failed import, by what went wrong.
  static QString failureMessage(const QObject* context, std::exception_ptr error);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QCoro::Task<> importTask();
  QString label() const;

  AddNodeMenuEnvironment m_environment;
  QPointer<ScrollingMenu> m_menu;
  bool m_busy = false;
};

}  // namespace zelk
