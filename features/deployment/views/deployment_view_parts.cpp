#include "features/deployment/views/deployment_view_parts.h"

#include <QLabel>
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
  QColor faded = AppTheme::shared().colors.secondaryText;
  faded.setAlphaF(0.35);
  button->setStyleSheet(QStringLiteral("QToolButton { color: %1; } QToolButton:disabled { color: %2; }")
                            .arg(cssColor(color), cssColor(faded)));
  QObject::connect(button, &QToolButton::clicked, button, std::move(onPressed));
  return button;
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
