#include "host/floating_traffic_window.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScreen>

namespace zelk::host {

namespace {

QColor argb(QRgb value) { return QColor::fromRgba(value); }

QLinearGradient linear(QPointF from, QPointF to, QRgb a, QRgb b) {
  QLinearGradient gradient(from, to);
  gradient.setColorAt(0, argb(a));
  gradient.setColorAt(1, argb(b));
  gradient.setSpread(QGradient::RepeatSpread);
  return gradient;
}

ScreenRect screenRect(const QRect& rect) {
  return {rect.x(), rect.y(), rect.x() + rect.width(), rect.y() + rect.height()};
}

QRect workAreaAt(QPoint point) {
  QScreen* screen = QGuiApplication::screenAt(point);
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->availableGeometry() : QRect();
}

}  // namespace

class FloatingTrafficBubble final : public QWidget {
 public:
  explicit FloatingTrafficBubble(FloatingTrafficWindow& owner)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint),
        m_owner(owner) {
    setObjectName(QStringLiteral("FloatingTrafficWindow"));
    setWindowTitle(QStringLiteral("Zelk proxy traffic"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(FloatingTrafficWindow::kSide, FloatingTrafficWindow::kSide);
  }

  bool menuOpen() const { return m_menuOpen; }
  void endDrag() { m_drag.cancel(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const FloatingTrafficModel& model = m_owner.m_model;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.scale(width() / kBubbleCanvas, height() / kBubbleCanvas);
    p.setPen(Qt::NoPen);

    for (int n = 4; n >= 1; --n) {
      p.setBrush(argb(0x08000A18));
      p.drawEllipse(QRectF(8 - n, 10 - n, 108 + 2 * n, 108 + 2 * n));
    }
    p.save();
    QPainterPath circle;
    circle.addEllipse(QRectF(8, 8, 108, 108));
    p.setClipPath(circle);
    p.fillPath(circle, linear({25, 10}, {97, 112}, 0xB9394458, 0xAF0F1725));
    if (model.connected && model.hasTraffic) {
      const double split = model.split();
      p.setCompositionMode(QPainter::CompositionMode_Source);
      p.fillRect(QRectF(8, 8, 108, split - 8), linear({20, 8}, {99, 116}, 0xB9F12B53, 0xAF730523));
      p.fillRect(QRectF(8, split, 108, 116 - split), linear({20, 8}, {99, 116}, 0xB92995FF, 0xAF053191));
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    // Shading that darkens towards the rim, lit from the upper left.
    QRadialGradient shade(QPointF(62, 62), 54, QPointF(43, 34));
    shade.setColorAt(0, argb(0x00000000));
    shade.setColorAt(0.45, argb(0x00000000));
    shade.setColorAt(1, argb(0x64000414));
    p.fillPath(circle, shade);
    p.setBrush(linear({42, 10}, {62, 55}, 0x64FFFFFF, 0x00FFFFFF));
    p.drawEllipse(QRectF(21, 13, 74, 43));
    p.restore();

    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(argb(model.connected ? 0xA090C7FF : 0x64677995), 0.9));
    p.drawEllipse(QRectF(8.5, 8.5, 107, 107));

    const QColor text = argb(model.connected ? 0xFFF5F9FF : 0xEBA5B1BF);
    drawLine(p, QStringLiteral("Zelk"), 31, 13, true, text);
    drawLine(p, QString::fromStdString(model.upload), 53, 10.5, false, text);
    drawLine(p, QString::fromStdString(model.download), 72, 10.5, false, text);
  }

  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    const QPoint cursor = event->globalPosition().toPoint();
    m_drag.press({cursor.x(), cursor.y()}, {x(), y()});
  }

  void mouseMoveEvent(QMouseEvent* event) override {
    const QPoint cursor = event->globalPosition().toPoint();
    // Below the system's drag distance a press is still a click.
    const int distance = QApplication::startDragDistance();
    const std::optional<ScreenPoint> step = m_drag.step({cursor.x(), cursor.y()}, distance, distance);
    if (!step) return;
    const QPoint target(step->x, step->y);
    m_owner.m_position = FloatingTrafficWindow::clampToWorkArea(
        target, width(), workAreaAt(target + QPoint(width() / 2, height() / 2)));
    move(m_owner.m_position);
  }

  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    if (m_drag.release()) m_owner.emitEvent("showMain");
  }

  void contextMenuEvent(QContextMenuEvent* event) override {
    if (m_menuOpen) return;
    QMenu menu;
    QAction* close = menu.addAction(QString::fromStdString(m_owner.m_model.closeLabel));
    m_menuOpen = true;
    QPointer<FloatingTrafficBubble> self(this);
    QAction* chosen = menu.exec(event->globalPos());
    if (self.isNull()) return;
    m_menuOpen = false;
    if (chosen == close) m_owner.closeFromBubble();
  }

  void closeEvent(QCloseEvent* event) override {
    // Closed from outside (a window manager's close): the bubble turns off
    // but stays ready for the next "update".
    event->ignore();
    m_owner.closeFromBubble();
  }

 private:
  void drawLine(QPainter& p, const QString& line, double top, double pixels, bool bold,
                const QColor& colour) {
    QFont font(QStringLiteral("Segoe UI"));
    font.setPointSizeF(pixels * 72.0 / logicalDpiY());
    font.setBold(bold);
    p.setFont(font);
    const QRectF box(15, top, 94, 20);
    p.setPen(argb(0xB4000614));
    p.drawText(box.translated(0, 1), Qt::AlignHCenter | Qt::AlignTop, line);
    p.setPen(colour);
    p.drawText(box, Qt::AlignHCenter | Qt::AlignTop, line);
  }

  FloatingTrafficWindow& m_owner;
  bool m_menuOpen = false;
  BubbleDrag m_drag;
};

FloatingTrafficWindow::FloatingTrafficWindow() = default;
FloatingTrafficWindow::~FloatingTrafficWindow() = default;

QWidget* FloatingTrafficWindow::bubble() const { return m_bubble.get(); }

void FloatingTrafficWindow::attach(QWidget* mainWindow, EventCallback onEvent) {
  m_mainWindow = mainWindow;
  m_onEvent = std::move(onEvent);
}

bool FloatingTrafficWindow::update(const FloatingTrafficModel& model) {
  m_model = model;
  if (m_model.enabled && !m_bubble) m_bubble = std::make_unique<FloatingTrafficBubble>(*this);
  sync();
  return true;
}

void FloatingTrafficWindow::sync() {
  if (!m_bubble || m_bubble->menuOpen()) return;
  // A hidden or minimised main window still counts: the bubble stays.
  if (!m_model.enabled || m_mainWindow.isNull()) {
    m_bubble->hide();
    return;
  }
  if (!m_placed) {
    QScreen* screen = m_mainWindow->screen();
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    m_position = initialPosition(screen != nullptr ? screen->availableGeometry() : QRect());
    m_placed = true;
  }
  m_position = clampToWorkArea(m_position, kSide, workAreaAt(m_position + QPoint(kSide / 2, kSide / 2)));
  m_bubble->move(m_position);
  m_bubble->QWidget::update();
  m_bubble->show();
  m_bubble->raise();
}

void FloatingTrafficWindow::dispose() {
  m_model.enabled = false;
  if (m_bubble) m_bubble->endDrag();
  m_bubble.reset();
  m_onEvent = nullptr;
}

void FloatingTrafficWindow::emitEvent(const char* event) {
  if (m_onEvent) m_onEvent(event);
}

void FloatingTrafficWindow::closeFromBubble() {
  m_model.enabled = false;
  if (m_bubble) m_bubble->hide();
  emitEvent("close");
}

QPoint FloatingTrafficWindow::initialPosition(const QRect& workArea) {
  const ScreenPoint place = initialBubblePosition(screenRect(workArea), kDefaultDpi);
  return {place.x, place.y};
}

QPoint FloatingTrafficWindow::clampToWorkArea(QPoint position, int side, const QRect& workArea) {
  if (!workArea.isValid()) return position;
  const ScreenPoint clamped = host::clampToWorkArea({position.x(), position.y()}, side, screenRect(workArea));
  return {clamped.x, clamped.y};
}

}  // namespace zelk::host
