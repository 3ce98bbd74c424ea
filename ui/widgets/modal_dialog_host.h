#pragma once

#include <functional>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "core/base/shared_result.h"

namespace zelk {

// A modal dialog inside the main window: the dialog centred over a backdrop of
// black at 60 % that covers the whole window. A click on the backdrop or
// Escape dismisses the dialog like its Cancel button, unless the dialog's
// guard refuses; `close` ends it whatever the guard says. The host owns the
// dialog and deletes both when it closes.
class ModalDialogHost : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kBackdropAlpha = 153;  // 60 % of 255
  // Space kept between the dialog and the window's edges.
  static constexpr int kWindowMargin = 40;

  // Opens `dialog` in the window of `context`, in the language of `context`.
  static ModalDialogHost* open(const QWidget* context, QWidget* dialog);
  // The host of the dialog that holds `view`; none outside a dialog.
  static ModalDialogHost* enclosing(const QObject* view);
  // True when no modal dialog is open above `view`: none is open in its
  // window, or the topmost one is the dialog that holds `view`.
  static bool isTopmost(const QWidget* view);
  // The open dialogs of the window of `context`, lowest first.
  static QList<ModalDialogHost*> openIn(const QWidget* context);

  QWidget* dialog() const { return m_dialog; }
  // Completes once the dialog has closed.
  SharedResult<> closed() const { return m_closed; }

  // A guard consulted before a dismissal (backdrop, Escape, `dismiss`); false keeps the dialog open.
  void setDismissGuard(std::function<bool()> mayDismiss) { m_mayDismiss = std::move(mayDismiss); }
  // False: a click on the backdrop does nothing (Escape still asks the guard).
  void setBackdropDismisses(bool dismisses) { m_backdropDismisses = dismisses; }
  // Runs before the dialog closes in any way, once.
  void setOnClose(std::function<void()> onClose) { m_onClose = std::move(onClose); }

  // Dismisses like Cancel, if the guard allows it; true when it closed.
  bool dismiss();
  // Closes the dialog.
  void close();
  bool isClosing() const { return m_closing; }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  ModalDialogHost(QWidget* window, QWidget* dialog);
  void place();

  QPointer<QWidget> m_dialog;
  QPointer<QWidget> m_previousFocus;
  SharedResult<> m_closed;
  std::function<bool()> m_mayDismiss;
  std::function<void()> m_onClose;
  bool m_closing = false;
  bool m_backdropDismisses = true;
};

// The frame every modal dialog of the application draws: the surface colour,
// a 1 px border and rounded corners, as a style sheet for a widget of that name.
QString modalDialogStyleSheet(const QString& objectName, int radius = 16);

}  // namespace zelk
