#pragma once

#include <QColor>
#include <QWidget>

class QAbstractButton;
class QTimer;

namespace zelk {

// The busy indicator: a small turning arc, for controls at work. It turns
// only while shown.
class BusySpinner : public QWidget {
 public:
  static inline const QColor kAccent = QColor(0x3B82F6);

  explicit BusySpinner(int size = 16, QWidget* parent = nullptr, QColor color = kAccent);
  QSize sizeHint() const override { return {m_size, m_size}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int m_size;
  QColor m_color;
  int m_phase = 0;
  QTimer* m_timer;
};

// Shows `label` on a dialog's button, or while `busy` a small white busy
// indicator in its place. The button keeps its width, so the row does not
// jump, and its accessible name stays `label`.
void setButtonBusy(QAbstractButton* button, bool busy, const QString& label);

// The busy indicator `setButtonBusy` put on `button`, if any.
BusySpinner* buttonBusySpinner(const QAbstractButton* button);

}  // namespace zelk
