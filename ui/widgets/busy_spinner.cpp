/*
 * Draws a turning arc driven by a timer and swaps it in for a button's text during work. The first
 * busy call creates the spinner as a named child of the button; later calls find it by that name
 * and only show or hide it. Its hidden flag also records whether the button was busy before the
 * call.
 */
#include "ui/widgets/busy_spinner.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>

namespace zelk {
namespace {

const char* const kSpinnerName = "button-busy-indicator";
// The button's own minimum width from before it turned busy.
const char* const kRestWidth = "zelkRestMinimumWidth";

}  // namespace

BusySpinner::BusySpinner(int size, QWidget* parent, QColor color)
    : QWidget(parent), m_size(size), m_color(color), m_timer(new QTimer(this)) {
  setFixedSize(size, size);
  setAccessibleName(QStringLiteral("busy"));
  m_timer->setInterval(80);
  QObject::connect(m_timer, &QTimer::timeout, this, [this] {
    // Twelve steps of 30 degrees make a full turn, in 12 * 80 = 960 ms.
    m_phase = (m_phase + 1) % 12;
    update();
  });
}

void BusySpinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  m_timer->start();
}

void BusySpinner::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  m_timer->stop();
}

void BusySpinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(m_color, 2);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  // Qt counts angles in sixteenths of a degree, counterclockwise, so the minus sign turns the arc
  // clockwise. Phase 3 starts at -90 degrees.
  painter.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), -m_phase * 30 * 16, 270 * 16);
}

BusySpinner* buttonBusySpinner(const QAbstractButton* button) {
  return button->findChild<BusySpinner*>(QString::fromLatin1(kSpinnerName), Qt::FindDirectChildrenOnly);
}

void setButtonBusy(QAbstractButton* button, bool busy, const QString& label) {
  BusySpinner* spinner = buttonBusySpinner(button);
  if (busy && spinner == nullptr) {
    spinner = new BusySpinner(14, button, Qt::white);
    spinner->setObjectName(QString::fromLatin1(kSpinnerName));
    // Laid out on the button, so it stays centred whatever the button's size.
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(spinner, 0, Qt::AlignCenter);
  }
  // Saves the width only on the change to busy. With a minimum of 80 and a width of 120, a
  // repeated busy call would otherwise save the raised 120 and lose the 80.
  if (busy && spinner->isHidden()) {
    button->setProperty(kRestWidth, button->minimumWidth());
    if (button->isVisible()) button->setMinimumWidth(qMax(button->minimumWidth(), button->width()));
  } else if (!busy && spinner != nullptr && !spinner->isHidden()) {
    button->setMinimumWidth(button->property(kRestWidth).toInt());
  }
  // Must follow the tests above, which read the hidden flag as the previous state.
  if (spinner != nullptr) spinner->setVisible(busy);
  button->setText(busy ? QString() : label);
  button->setAccessibleName(label);
}

}  // namespace zelk
