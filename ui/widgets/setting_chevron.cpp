#include "ui/widgets/setting_chevron.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>

#include "ui/theme/theme.h"

namespace zelk {

namespace {
constexpr char32_t kChevronRight = 0xE5CC;
constexpr char32_t kChevronLeft = 0xE5CB;
}  // namespace

SettingChevron::SettingChevron(const QString& label, QWidget* parent) : QWidget(parent) {
  const AppTheme& theme = AppTheme::shared();
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  m_label = new QLabel(label, this);
  m_label->setFont(theme.font(12));
  m_label->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.colors.secondaryText)));
  m_arrow = new QLabel(this);
  m_arrow->setFont(AppTheme::iconFont(16));
  m_arrow->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.colors.secondaryText)));
  m_arrow->setAccessibleName(QString());
  layout->addWidget(m_label);
  layout->addWidget(m_arrow);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  setAccessibleName(label);
  refreshArrow();
}

void SettingChevron::setLabel(const QString& label) {
  m_label->setText(label);
  setAccessibleName(label);
}

QString SettingChevron::label() const { return m_label->text(); }

void SettingChevron::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LayoutDirectionChange) refreshArrow();
  QWidget::changeEvent(event);
}

void SettingChevron::refreshArrow() {
  // "Onwards" points the way the text reads.
  m_arrow->setText(AppTheme::icon(layoutDirection() == Qt::RightToLeft ? kChevronLeft : kChevronRight));
}

}  // namespace zelk
