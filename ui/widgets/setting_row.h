#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QWidget>

class QLabel;

namespace zelk {

// One line of a settings card: the title (and a muted subtitle under it) on
// the left taking the free width, then 12 px and the optional trailing view.
// With a tap action the whole row is a button with a hand cursor; without one
// it ignores taps. It knows nothing of the page it is on.
class SettingRow : public QWidget {
  Q_OBJECT
 public:
  using TapAction = std::function<void()>;
  static constexpr int kTrailingGap = 12;

  explicit SettingRow(const QString& title, std::optional<QString> subtitle = std::nullopt,
                      QWidget* trailing = nullptr, TapAction onTap = {}, QWidget* parent = nullptr);

  void setTitle(const QString& title);
  void setSubtitle(const std::optional<QString>& subtitle);
  void setOnTap(TapAction onTap);

  QString title() const;
  std::optional<QString> subtitle() const;
  QLabel* titleLabel() const { return m_title; }
  QLabel* subtitleLabel() const { return m_subtitle; }
  QWidget* trailing() const { return m_trailing; }
  bool isTappable() const { return static_cast<bool>(m_onTap); }
  // Runs the tap action, if any.
  void tap();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refreshTappable();
  void alignTexts();

  QLabel* m_title;
  QLabel* m_subtitle;
  std::optional<QString> m_subtitleText;
  QWidget* m_trailing;
  TapAction m_onTap;
  bool m_pressed = false;
};

}  // namespace zelk
