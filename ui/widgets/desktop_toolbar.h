#pragma once

#include <optional>

#include <QList>
#include <QWidget>

#include "core/help/feature_help_content.h"

namespace zelk {

class FeatureHelpButton;
class OverflowTooltipText;

// The header of every page: the title (with the feature's help button right
// after it) on the left, the actions on the right.
class DesktopToolbar : public QWidget {
  Q_OBJECT
 public:
  DesktopToolbar(const QString& title, std::optional<FeatureHelpTopic> help = std::nullopt,
                 const QList<QWidget*>& actions = {}, QWidget* parent = nullptr);

  void setTitle(const QString& title);
  OverflowTooltipText* titleText() const { return m_title; }
  FeatureHelpButton* helpButton() const { return m_help; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  OverflowTooltipText* m_title = nullptr;
  FeatureHelpButton* m_help = nullptr;
};

}  // namespace zelk
