#include "ui/widgets/modal_dialog_host.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "ui/theme/theme.h"
#include "ui/widgets/notice_host.h"
#include "core/i18n/desktop_locale_scope.h"

namespace zelk {

ModalDialogHost* ModalDialogHost::open(const QWidget* context, QWidget* dialog) {
  QWidget* window = context != nullptr ? context->window() : nullptr;
  auto* host = new ModalDialogHost(window, dialog);
  // The dialog lies beside the page in the window: it keeps the caller's language.
  DesktopLocaleScope::set(host, DesktopLocaleScope::of(context));
  host->show();
  host->raise();
  if (NoticeHost* notices = NoticeHost::of(host)) notices->keepOnTop();
  dialog->setFocus(Qt::PopupFocusReason);
  if (QWidget* first = dialog->nextInFocusChain(); first != nullptr && dialog->isAncestorOf(first)) {
    first->setFocus(Qt::TabFocusReason);
  }
  return host;
}

ModalDialogHost::ModalDialogHost(QWidget* window, QWidget* dialog) : QWidget(window), m_dialog(dialog) {
  setObjectName(QStringLiteral("modal-dialog-backdrop"));
  setAccessibleName(QStringLiteral("dialog backdrop"));
  setFocusPolicy(Qt::StrongFocus);
  m_previousFocus = QApplication::focusWidget();
  dialog->setParent(this);
  dialog->installEventFilter(this);
  dialog->show();
  if (window != nullptr) {
    window->installEventFilter(this);
    setGeometry(window->rect());
  }
  place();
}

ModalDialogHost* ModalDialogHost::enclosing(const QObject* view) {
  for (const QObject* object = view; object != nullptr; object = object->parent()) {
    if (auto* host = qobject_cast<ModalDialogHost*>(const_cast<QObject*>(object))) return host;
  }
  return nullptr;
}

QList<ModalDialogHost*> ModalDialogHost::openIn(const QWidget* context) {
  QList<ModalDialogHost*> hosts;
  if (context == nullptr) return hosts;
  const QWidget* window = context->window();
  // Children are kept in stacking order, lowest first.
  for (QObject* child : window->children()) {
    auto* host = qobject_cast<ModalDialogHost*>(child);
    if (host != nullptr && !host->m_closing) hosts.append(host);
  }
  return hosts;
}

bool ModalDialogHost::isTopmost(const QWidget* view) {
  const QList<ModalDialogHost*> hosts = openIn(view);
  return hosts.isEmpty() || hosts.last() == enclosing(view);
}

bool ModalDialogHost::dismiss() {
  if (m_closing) return true;
  if (m_mayDismiss && !m_mayDismiss()) return false;
  close();
  return true;
}

void ModalDialogHost::close() {
  if (m_closing) return;
  m_closing = true;
  if (auto onClose = std::exchange(m_onClose, {})) onClose();
  hide();
  if (m_previousFocus) m_previousFocus->setFocus(Qt::OtherFocusReason);
  deleteLater();
  m_closed.complete();
}

void ModalDialogHost::place() {
  if (!m_dialog) return;
  const QRect area = rect().adjusted(kWindowMargin, kWindowMargin, -kWindowMargin, -kWindowMargin);
  // The dialog's own wish within its limits, then within the window.
  QSize size = m_dialog->sizeHint().isValid() ? m_dialog->sizeHint() : m_dialog->size();
  size = size.expandedTo(m_dialog->minimumSizeHint()).expandedTo(m_dialog->minimumSize());
  size = size.boundedTo(m_dialog->maximumSize()).boundedTo(area.size()).expandedTo(QSize(0, 0));
  QRect geometry(QPoint(0, 0), size);
  geometry.moveCenter(rect().center());
  m_dialog->setGeometry(geometry);
}

bool ModalDialogHost::event(QEvent* event) {
  // The dialog's size wish changed (updateGeometry of the dialog posts here).
  if (event->type() == QEvent::LayoutRequest) place();
  return QWidget::event(event);
}

void ModalDialogHost::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0, 0, 0, kBackdropAlpha));
}

void ModalDialogHost::mousePressEvent(QMouseEvent* event) {
  event->accept();
  // A press on the dialog's own blank space arrives here too: only one beside it dismisses.
  if (m_dialog && m_dialog->geometry().contains(event->position().toPoint())) return;
  if (m_backdropDismisses) dismiss();
}

void ModalDialogHost::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    dismiss();
    return;
  }
  // Keys stay inside the dialog: nothing reaches the page under the backdrop.
  event->accept();
}

bool ModalDialogHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    place();
  } else if (watched == m_dialog && (event->type() == QEvent::LayoutRequest)) {
    place();
  }
  return QWidget::eventFilter(watched, event);
}

QString modalDialogStyleSheet(const QString& objectName, int radius) {
  const AppColors& colors = AppTheme::shared().colors;
  return QStringLiteral("#%1 { background-color: %2; border: 1px solid %3; border-radius: %4px; }")
      .arg(objectName, cssColor(colors.surface), cssColor(colors.divider))
      .arg(radius);
}

}  // namespace zelk
