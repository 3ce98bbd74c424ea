#include "app/shell/desktop_shell.h"

#include <QCoreApplication>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/shell/page_transition.h"
#include "app/shell/router.h"
#include "app/shell/shell_icons.h"
#include "app/shell/sidebar.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/storage/storage_providers.h"
#include "ui/services/app_assets.h"
#include "ui/services/neighbour_services.h"
#include "ui/theme/theme.h"
#include "ui/window/main_window.h"

namespace zelk {

namespace {

const QColor kBackground(0xFF05070D);
const QColor kTitleBar(0xFF0A0D14);

// The title-bar icon: the asset when the program ships it, else a drawn mark.
QPixmap titleIcon() {
  const QString path = appAssetPath(QStringLiteral("assets/icon/icon.png"));
  QPixmap source;
  if (!path.isEmpty() && QFile::exists(path)) source.load(path);
  QPixmap icon(32, 32);
  icon.setDevicePixelRatio(2);
  icon.fill(Qt::transparent);
  QPainter p(&icon);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath rounded;
  rounded.addRoundedRect(QRectF(0, 0, 16, 16), 4, 4);
  p.setClipPath(rounded);
  if (!source.isNull()) {
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(QRectF(0, 0, 16, 16), source, source.rect());
  } else {
    QLinearGradient fill(0, 0, 16, 16);
    fill.setColorAt(0, QColor(0xFF60A5FA));
    fill.setColorAt(1, QColor(0xFF2563EB));
    p.fillRect(QRectF(0, 0, 16, 16), fill);
    QFont f = AppTheme::shared().font(11, QFont::Black);
    f.setPixelSize(11);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 0, 16, 16), Qt::AlignCenter, QStringLiteral("Z"));
  }
  return icon;
}

}  // namespace

// --- WindowButton ---

WindowButton::WindowButton(char32_t icon, bool danger, QWidget* parent)
    : QAbstractButton(parent), m_icon(icon), m_danger(danger), m_animation(new QVariantAnimation(this)) {
  setFixedSize(46, 32);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  m_animation->setDuration(80);
  connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    m_hover = value.toReal();
    update();
  });
}

void WindowButton::animateTo(qreal target) {
  m_animation->stop();
  m_animation->setStartValue(m_hover);
  m_animation->setEndValue(target);
  m_animation->start();
}

void WindowButton::enterEvent(QEnterEvent*) { animateTo(1); }
void WindowButton::leaveEvent(QEvent*) { animateTo(0); }

void WindowButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor fill = m_danger ? QColor(0xFFC42B1C) : QColor(255, 255, 255, 0x14);
  fill.setAlphaF(fill.alphaF() * m_hover);
  p.fillRect(rect(), fill);
  const QColor grey(0xFF8A94A8);
  QColor icon = grey;
  if (m_danger) {
    icon = QColor::fromRgbF(grey.redF() + (1 - grey.redF()) * m_hover,
                            grey.greenF() + (1 - grey.greenF()) * m_hover,
                            grey.blueF() + (1 - grey.blueF()) * m_hover);
  }
  p.setPen(icon);
  p.setFont(AppTheme::iconFont(14));
  p.drawText(rect(), Qt::AlignCenter, AppTheme::icon(m_icon));
}

// --- DesktopTitleBar ---

DesktopTitleBar::DesktopTitleBar(QWidget* parent)
    : QWidget(parent),
      m_minimize(new WindowButton(ShellIcon::minimize, false, this)),
      m_close(new WindowButton(ShellIcon::close, true, this)) {
  setObjectName(QStringLiteral("titleBar"));
  setFixedHeight(kHeight);
  m_minimize->setObjectName(QStringLiteral("minimizeButton"));
  m_close->setObjectName(QStringLiteral("closeButton"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 0, 0, 0);
  row->setSpacing(0);
  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("titleIcon"));
  icon->setPixmap(titleIcon());
  // A screen reader says which program the window is, not "image".
  icon->setAccessibleName(QStringLiteral("Zelk"));
  icon->setFixedSize(16, 16);
  icon->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(icon);
  row->addSpacing(8);
  auto* title = new QLabel(QStringLiteral("Zelk"), this);
  title->setObjectName(QStringLiteral("titleText"));
  QFont f = AppTheme::shared().font(12, QFont::Bold);
  f.setPixelSize(12);
  title->setFont(f);
  title->setStyleSheet(QStringLiteral("color: #C4CBD8;"));
  title->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(title);
  row->addStretch(1);
  row->addWidget(m_minimize);
  row->addWidget(m_close);
  retranslate();
}

void DesktopTitleBar::retranslate() {
  const QString minimize =
      DesktopI18nContext::tr(this, QStringLiteral("Minimize"), QString::fromUtf8("最小化"));
  const QString close = DesktopI18nContext::tr(this, QStringLiteral("Close"), QString::fromUtf8("关闭"));
  m_minimize->setToolTip(minimize);
  m_minimize->setAccessibleName(minimize);
  m_close->setToolTip(close);
  m_close->setAccessibleName(close);
}

void DesktopTitleBar::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

void DesktopTitleBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), kTitleBar);
  p.fillRect(QRect(0, height() - 1, width(), 1), QColor(255, 255, 255, 0x0F));
}

void DesktopTitleBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    m_pressed = true;
    m_pressPoint = event->position().toPoint();
  }
}

void DesktopTitleBar::mouseMoveEvent(QMouseEvent* event) {
  // Pressing and moving in the drag area hands the move to the window system.
  if (m_pressed && (event->position().toPoint() - m_pressPoint).manhattanLength() >= 2) {
    m_pressed = false;
    emit dragStarted();
  }
}

void DesktopTitleBar::mouseReleaseEvent(QMouseEvent*) { m_pressed = false; }

// --- DesktopShell ---

DesktopShell::DesktopShell(ServiceContainer& services, Router& router, QWidget* parent)
    : QWidget(parent),
      m_alive(services.liveness()),
      m_services(&services),
      m_router(&router),
      m_titleBar(new DesktopTitleBar(this)),
      m_sidebar(new Sidebar(services, router, this)),
      m_pageArea(new QWidget(this)),
      m_pages(new QStackedLayout(m_pageArea)),
      m_transition(new QVariantAnimation(this)) {
  setObjectName(QStringLiteral("desktopShell"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(m_titleBar);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(m_sidebar);
  m_pageArea->setObjectName(QStringLiteral("pageArea"));
  m_pages->setStackingMode(QStackedLayout::StackAll);
  row->addWidget(m_pageArea, 1);
  column->addLayout(row, 1);

  connect(m_titleBar->minimizeButton(), &WindowButton::clicked, this, [] { minimizeMainWindow(); });
  connect(m_titleBar->closeButton(), &WindowButton::clicked, this, &DesktopShell::handleClose);
  connect(m_titleBar, &DesktopTitleBar::dragStarted, this, [] {
    if (WindowFacility* window = mainWindowEnvironment().window) window->startDragging();
  });

  m_transition->setDuration(kPageTransitionMs);
  m_transition->setStartValue(0.0);
  m_transition->setEndValue(1.0);
  connect(m_transition, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    const double t = value.toDouble();
    const auto fade = [](QWidget* page, double opacity) {
      if (page == nullptr) return;
      if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(page->graphicsEffect()))
        effect->setOpacity(opacity);
    };
    fade(m_page, desktopSequentialPageTransition(t, 0));
    fade(m_leaving, desktopSequentialPageTransition(1, t));
  });
  connect(m_transition, &QVariantAnimation::finished, this, &DesktopShell::finishTransition);
  connect(&router, &Router::locationChanged, this, &DesktopShell::showLocation);
  showLocation();
  // The first page shows at once: there is nothing to fade from.
  m_transition->stop();
  finishTransition();
}

void DesktopShell::showLocation() {
  if (m_router.isNull()) return;
  const RouteLocation location = m_router->location();
  m_location = location.path;
  m_sidebar->setLocation(m_location);
  if (m_transition->state() == QAbstractAnimation::Running) {
    m_transition->stop();
    finishTransition();
  }
  // The new page first: until it exists the old one stays as it was.
  QWidget* page = m_router->buildPage(location, m_pageArea);
  m_leaving = m_page;
  if (m_leaving) {
    // An opacity effect starts at 0.7: the leaving page starts whole.
    auto* leavingFade = new QGraphicsOpacityEffect(m_leaving);
    leavingFade->setOpacity(1);
    m_leaving->setGraphicsEffect(leavingFade);
  }
  auto* fade = new QGraphicsOpacityEffect(page);
  fade->setOpacity(0);
  page->setGraphicsEffect(fade);
  m_pages->addWidget(page);
  m_page = page;
  if (m_leaving) m_pages->setCurrentWidget(m_leaving);
  m_transition->start();
}

void DesktopShell::finishTransition() {
  if (m_leaving) {
    m_pages->removeWidget(m_leaving);
    m_leaving->deleteLater();
    m_leaving = nullptr;
  }
  if (m_page) {
    // No effect once settled: a page draws straight to the window.
    m_page->setGraphicsEffect(nullptr);
    m_pages->setCurrentWidget(m_page);
  }
}

void DesktopShell::handleClose() {
  if (!*m_alive) return;
  bool toTray = false;
  try {
    toTray = appStorageProvider(*m_services).closeToTray() && m_services->get<app::TrayService>().isReady();
  } catch (...) {
    toTray = false;
  }
  if (toTray) {
    hideMainWindowToTray();
  } else if (WindowFacility* window = mainWindowEnvironment().window) {
    window->close();
  }
}

void DesktopShell::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), kBackground);
}

}  // namespace zelk
