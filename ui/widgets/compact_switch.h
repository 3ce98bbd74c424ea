#pragma once

#include <functional>

#include <QWidget>

namespace zelk {

// A small on/off switch. It never flips itself: a click asks `onChanged`
// with the opposite value and the owner sets the new value.
class CompactSwitch : public QWidget {
  Q_OBJECT
 public:
  using OnChanged = std::function<void(bool)>;

  explicit CompactSwitch(bool value = false, OnChanged onChanged = {}, QWidget* parent = nullptr);

  void setValue(bool value);
  bool value() const { return m_value; }
  // No callback disables the switch.
  void setOnChanged(OnChanged onChanged);
  bool isInteractive() const { return static_cast<bool>(m_onChanged); }
  // What a click does: asks `onChanged` with the opposite value; nothing without one.
  void toggle();

  QSize sizeHint() const override { return {42, 26}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void updateCursor();

  bool m_value = false;
  bool m_pressed = false;
  OnChanged m_onChanged;
};

}  // namespace zelk
