#pragma once

#include <functional>

#include <QChar>
#include <QColor>
#include <QString>
#include <QWidget>

class QLabel;
class QObject;
class QToolButton;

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

// One line of small secondary text in a box one line high, cut with an
// ellipsis at the box's width. The label keeps the whole line as its text (what
// screen readers read) and shows it in its tooltip while cut. Its height does
// not follow the text, so a new line repaints the label alone: a wrapped
// label's new text laid out its whole card again, a hundred link rows with it.
class DeploymentOneLineNote : public QWidget {
 public:
  DeploymentOneLineNote(QWidget* parent, const QString& labelName);
  QLabel* label() const { return m_label; }
  void setText(const QString& text);
  // Whether the text is wider than the box and drawn cut.
  bool isCut() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refreshTooltip();

  QLabel* m_label;
};

// Sets an action's tooltip (also its accessible name) and whether it is enabled.
void setDeploymentAction(QToolButton* button, const QString& tooltip, bool enabled);

}  // namespace zelk
