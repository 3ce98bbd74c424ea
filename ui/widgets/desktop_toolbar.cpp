/*
 * Builds a fixed-height page header, with title and optional help button on the left and the
 * caller's actions on the right, and paints its background and bottom line itself.
 */
#include "ui/widgets/desktop_toolbar.h"

#include <QHBoxLayout>
#include <QPainter>

#include "ui/theme/theme.h"
#include "ui/widgets/feature_help_button.h"
#include "ui/widgets/overflow_tooltip_text.h"

namespace zelk {

DesktopToolbar::DesktopToolbar(const QString& title, std::optional<FeatureHelpTopic> help,
                               const QList<QWidget*>& actions, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("desktop-toolbar"));
  setFixedHeight(50);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  const AppTheme& theme = AppTheme::shared();

  auto* row = new QHBoxLayout(this);
  // The bottom margin of 1 keeps the children off the divider that paintEvent() draws in the last
  // pixel row.
  row->setContentsMargins(20, 0, 16, 1);
  row->setSpacing(0);
  // Title and help button share the width the actions leave; the button
  // follows the title directly, whatever the title's length.
  auto* lead = new QHBoxLayout;
  lead->setSpacing(4);
  m_title = new OverflowTooltipText(title, this);
  m_title->setObjectName(QStringLiteral("desktop-toolbar-title"));
  m_title->setFont(theme.font(15, QFont::Bold));
  m_title->setColor(theme.colors.primaryText);
  m_title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  lead->addWidget(m_title, 0);
  // Without a topic m_help stays nullptr, so users of helpButton() must check it.
  if (help) {
    m_help = new FeatureHelpButton(*help, this);
    lead->addWidget(m_help, 0);
  }
  // Takes the spare width, which keeps the help button beside the title instead of drifting
  // towards the actions.
  lead->addStretch(1);
  row->addLayout(lead, 1);
  for (QWidget* action : actions) {
    row->addSpacing(8);
    // Adding an action to the layout makes the toolbar its parent, so the toolbar then owns it.
    row->addWidget(action, 0);
  }
}

void DesktopToolbar::setTitle(const QString& title) { m_title->setText(title); }

void DesktopToolbar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const AppColors& colors = AppTheme::shared().colors;
  painter.fillRect(rect(), colors.pageBackground);
  painter.fillRect(QRect(0, height() - 1, width(), 1), colors.divider);
}

}  // namespace zelk
