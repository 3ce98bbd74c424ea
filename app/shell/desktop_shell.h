#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include "core/base/service_container.h"

class QStackedLayout;
class QVariantAnimation;

namespace zelk {

class Router;
class Sidebar;
class WindowFacility;

// A title-bar button: 46 x 32, a 14 px grey icon; under the pointer a faint
// light fill (minimize) or red with a white icon (close), over 80 ms. A
// button to assistive tools too (its name set by the title bar, its press
// action clicking it); like a native title bar it takes no keyboard focus.
class WindowButton : public QAbstractButton {
  Q_OBJECT
 public:
  WindowButton(char32_t icon, bool danger, QWidget* parent = nullptr);
  qreal hoverProgress() const { return m_hover; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void animateTo(qreal target);

  char32_t m_icon;
  bool m_danger;
  qreal m_hover = 0;
  QVariantAnimation* m_animation;
};

// The program's own title bar: the drag area with icon and title, then the
// minimize and close buttons.
class DesktopTitleBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 32;
  explicit DesktopTitleBar(QWidget* parent = nullptr);

  WindowButton* minimizeButton() const { return m_minimize; }
  WindowButton* closeButton() const { return m_close; }

 signals:
  void dragStarted();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void retranslate();

  WindowButton* m_minimize;
  WindowButton* m_close;
  bool m_pressed = false;
  QPoint m_pressPoint;
};

// The frame around every page: title bar, sidebar and the current page. Page
// changes fade the old page out, then the new one in.
class DesktopShell : public QWidget {
  Q_OBJECT
 public:
  DesktopShell(ServiceContainer& services, Router& router, QWidget* parent = nullptr);

  Sidebar* sidebar() const { return m_sidebar; }
  DesktopTitleBar* titleBar() const { return m_titleBar; }
  QWidget* currentPage() const { return m_page; }
  // The matched path the shell shows (the location without query).
  QString location() const { return m_location; }

  // Hides to the tray when that is possible and wanted, else asks the window
  // to close (which the lifecycle turns into the shut-down).
  void handleClose();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void showLocation();
  void finishTransition();

  std::shared_ptr<const bool> m_alive;
  ServiceContainer* m_services;
  QPointer<Router> m_router;
  DesktopTitleBar* m_titleBar;
  Sidebar* m_sidebar;
  QWidget* m_pageArea;
  QStackedLayout* m_pages;
  QPointer<QWidget> m_page;
  QPointer<QWidget> m_leaving;
  QVariantAnimation* m_transition;
  QString m_location;
};

}  // namespace zelk
