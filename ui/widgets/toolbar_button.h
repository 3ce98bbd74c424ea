#pragma once

#include <functional>

#include <QAbstractButton>

namespace zelk {

// An outlined header button with an icon and a label. Without an action it is
// disabled and grey; `danger` draws it red, `highlight` blue.
class ToolbarButton : public QAbstractButton {
  Q_OBJECT
 public:
  using Action = std::function<void()>;

  ToolbarButton(const QString& label, char32_t icon, Action action = {}, bool danger = false,
                bool highlight = false, QWidget* parent = nullptr);

  void setLabel(const QString& label);
  void setGlyph(char32_t icon);
  void setAction(Action action);
  void setDanger(bool danger);
  void setHighlight(bool highlight);

  QColor foregroundColor() const;
  QColor backgroundColor() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont labelFont() const;

  char32_t m_icon;
  Action m_action;
  bool m_danger;
  bool m_highlight;
};

}  // namespace zelk
