#include "features/deployment/views/deployment_view_parts.h"

#include <QLabel>
#include <QPalette>
#include <QToolButton>

#include "app/theme/theme.h"
#include "core/i18n/desktop_locale_scope.h"

namespace zelk {

QString deploymentText(const QObject* context, const char* english, const char* chinese) {
  return DesktopI18nContext::tr(context, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

QToolButton* deploymentActionButton(QWidget* parent, const QString& objectName, QChar icon,
                                    const QColor& color, std::function<void()> onPressed) {
  auto* button = new QToolButton(parent);
  button->setObjectName(objectName);
  button->setFixedSize(32, 32);
  button->setAutoRaise(true);
  if (AppTheme::iconFontAvailable()) button->setFont(AppTheme::iconFont(16));
  button->setText(QString(icon));
  setDeploymentActionColor(button, color);
  QObject::connect(button, &QToolButton::clicked, button, std::move(onPressed));
  return button;
}

void setDeploymentActionColor(QToolButton* button, const QColor& color) {
  // A palette, not a style sheet of the button's own: the sheet would be
  // parsed and matched anew for each of a thousand link rows' buttons.
  QColor faded = AppTheme::shared().colors.secondaryText;
  faded.setAlphaF(0.35);
  QPalette palette = button->palette();
  for (QPalette::ColorRole role : {QPalette::ButtonText, QPalette::WindowText, QPalette::Text}) {
    palette.setColor(QPalette::Active, role, color);
    palette.setColor(QPalette::Inactive, role, color);
    palette.setColor(QPalette::Disabled, role, faded);
  }
  button->setPalette(palette);
}

int deploymentDecimal(const QString& text) {
  if (text.isEmpty()) return 0;
  for (QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return 0;
  }
  bool ok = false;
  const int value = text.toInt(&ok, 10);
  return ok ? value : 0;
}

QLabel* deploymentNote(QWidget* parent, const QString& objectName, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(objectName);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setStyleSheet(
      QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(AppTheme::shared().colors.secondaryText)));
  return label;
}

void setDeploymentAction(QToolButton* button, const QString& tooltip, bool enabled) {
  button->setToolTip(tooltip);
  button->setAccessibleName(tooltip);
  button->setEnabled(enabled);
}

}  // namespace zelk
