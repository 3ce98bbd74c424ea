#include "ui/widgets/plain_tooltip.h"

#include <QCoreApplication>
#include <QHelpEvent>
#include <QToolTip>
#include <QWidget>

namespace zelk {

namespace {

constexpr char kPlainToolTipProperty[] = "zelkPlainToolTip";

// Answers a hover over a marked widget with its tooltip in the plain form,
// before the widget's own handling would read it as markup.
class PlainToolTipFilter final : public QObject {
 public:
  using QObject::QObject;

  static PlainToolTipFilter& instance() {
    static PlainToolTipFilter* filter = new PlainToolTipFilter(QCoreApplication::instance());
    return *filter;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ToolTip || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    // Without a text the widget's own handling passes the hover to its parent.
    if (widget->toolTip().isEmpty()) return false;
    auto* help = static_cast<QHelpEvent*>(event);
    QToolTip::showText(help->globalPos(), plainToolTip(widget->toolTip()), widget, QRect(),
                       widget->toolTipDuration());
    return true;
  }
};

}  // namespace

QString plainToolTip(const QString& text) {
  if (text.isEmpty()) return {};
  // Escaped inside a paragraph that keeps white space: the rich text
  // reader then shows exactly the characters given and nothing else.
  QString escaped = text.toHtmlEscaped();
  escaped.replace(QLatin1Char('\n'), QLatin1String("<br/>"));
  return QLatin1String("<p style=\"white-space:pre-wrap\">") + escaped + QLatin1String("</p>");
}

void setPlainToolTip(QWidget* widget, const QString& text) {
  if (!hasPlainToolTip(widget)) {
    widget->installEventFilter(&PlainToolTipFilter::instance());
    widget->setProperty(kPlainToolTipProperty, true);
  }
  if (widget->toolTip() != text) widget->setToolTip(text);
}

bool hasPlainToolTip(const QWidget* widget) { return widget->property(kPlainToolTipProperty).toBool(); }

void showPlainToolTip(const QPoint& globalPos, const QString& text, QWidget* widget) {
  if (text.isEmpty()) {
    QToolTip::hideText();
    return;
  }
  QToolTip::showText(globalPos, plainToolTip(text), widget);
}

}  // namespace zelk
