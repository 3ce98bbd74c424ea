#include "ui/widgets/setting_section.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/theme/theme.h"

namespace zelk {

SettingSection::SettingSection(const QString& title, const QList<QWidget*>& children, QWidget* parent)
    : QWidget(parent) {
  const AppTheme& theme = AppTheme::shared();
  setAccessibleName(title);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(8);
  m_title = new QLabel(title, this);
  m_title->setObjectName(QStringLiteral("setting-section-title"));
  m_title->setFont(theme.font(12, QFont::Bold));
  m_title->setStyleSheet(
      QStringLiteral("color: %1; padding-left: 4px;").arg(cssColor(theme.colors.secondaryText)));
  outer->addWidget(m_title);

  m_card = new QFrame(this);
  m_card->setObjectName(QStringLiteral("setting-section-card"));
  m_card->setStyleSheet(QStringLiteral("QFrame#setting-section-card { background: %1; border: 1px solid %2; "
                                       "border-radius: 12px; }")
                            .arg(cssColor(theme.colors.raisedFill), cssColor(theme.colors.divider)));
  m_column = new QVBoxLayout(m_card);
  m_column->setContentsMargins(0, 4, 0, 4);
  m_column->setSpacing(0);
  outer->addWidget(m_card);
  for (QWidget* child : children) addChild(child);
}

void SettingSection::setTitle(const QString& title) {
  m_title->setText(title);
  setAccessibleName(title);
}

QString SettingSection::title() const { return m_title->text(); }

void SettingSection::addChild(QWidget* child) {
  if (child == nullptr) return;
  if (!m_children.isEmpty()) {
    auto* divider = new QFrame(m_card);
    divider->setObjectName(QStringLiteral("setting-section-divider"));
    divider->setFixedHeight(1);
    divider->setStyleSheet(
        QStringLiteral("background: %1; border: none;").arg(cssColor(AppTheme::shared().colors.divider)));
    m_column->addWidget(divider);
    m_dividers.append(divider);
  }
  child->setParent(m_card);
  m_column->addWidget(child);
  m_children.append(child);
}

void SettingSection::setChildVisible(QWidget* child, bool visible) {
  const qsizetype index = m_children.indexOf(child);
  if (index < 0) return;
  child->setVisible(visible);
  // Child i > 0 has divider i - 1 above it; the first child has none.
  if (index > 0) m_dividers[index - 1]->setVisible(visible);
}

}  // namespace zelk
