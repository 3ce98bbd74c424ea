#pragma once

#include <functional>

#include <QChar>
#include <QColor>
#include <QString>

class QLabel;
class QObject;
class QToolButton;
class QWidget;

namespace zelk {

// A text of the deployment views in the language of `context`.
QString deploymentText(const QObject* context, const char* english, const char* chinese);

// The page's 32 × 32 icon action: its identifier, its colour, and the same
// grey at 35 % while disabled.
QToolButton* deploymentActionButton(QWidget* parent, const QString& objectName, QChar icon,
                                    const QColor& color, std::function<void()> onPressed);
// A field's text read as a port: plain ASCII decimal digits, 0 for anything
// else (signs, blanks inside, full-width digits, overflow).
int deploymentDecimal(const QString& text);

// An action's colour, and the same grey at 35 % while disabled.
void setDeploymentActionColor(QToolButton* button, const QColor& color);

// Small secondary text, wrapped, shown as plain text.
QLabel* deploymentNote(QWidget* parent, const QString& objectName, const QString& text = {});

// Sets an action's tooltip (also its accessible name) and whether it is enabled.
void setDeploymentAction(QToolButton* button, const QString& tooltip, bool enabled);

}  // namespace zelk
