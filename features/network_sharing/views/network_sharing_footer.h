#pragma once

#include <functional>

#include <QColor>
#include <QPointer>
#include <QWidget>

#include "ui/services/neighbour_services.h"

class QToolButton;
class QVariantAnimation;

namespace zelk {

class CompactSwitch;

// The bottom of the sidebar: "Local sharing" (a click opens the settings;
// its tooltip says how sharing stands) and the quick sharing switch, on a
// background that turns green while sharing is on.
class NetworkSharingFooter : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kAnimationMs = 180;

  NetworkSharingFooter(app::NetworkSharingService& service, std::function<void()> openSettings,
                       QWidget* parent = nullptr);

  QToolButton* label() const { return m_label; }
  CompactSwitch* quickSwitch() const { return m_switch; }
  // The line under the label in its tooltip: the error, or how sharing stands.
  QString statusLine() const;
  // The background the animation is heading for, and the one painted now.
  QColor targetBackground() const { return m_target; }
  QColor background() const { return m_background; }
  QVariantAnimation* animation() const { return m_animation; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();
  void fitLabel();

  QPointer<app::NetworkSharingService> m_service;
  std::function<void()> m_openSettings;
  QToolButton* m_label;
  CompactSwitch* m_switch;
  QVariantAnimation* m_animation;
  QColor m_background;
  QColor m_target;
};

}  // namespace zelk
