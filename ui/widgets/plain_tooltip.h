#pragma once

#include <QPoint>
#include <QString>

class QWidget;

namespace zelk {

// Qt reads a tooltip that looks like markup as rich text: a node named
// <img src="/dev/zero"> would make a hover read that file, <a href="file:...">
// would offer a local file. Every tooltip that can carry text from outside
// (subscriptions, servers, files, other programs) goes through here, so it
// always shows the text literally, spaces and line breaks included.

// The text as rich text that shows exactly these characters: for the places
// that hand Qt a tooltip text themselves (item data, QToolTip::showText).
QString plainToolTip(const QString& text);

// Sets the widget's tooltip to `text` as it is (toolTip() reads it back
// unchanged) and makes every hover show it literally.
void setPlainToolTip(QWidget* widget, const QString& text);
// Whether the widget's hovers show its tooltip literally.
bool hasPlainToolTip(const QWidget* widget);

// Shows `text` literally at a place; hides any tooltip when it is empty.
void showPlainToolTip(const QPoint& globalPos, const QString& text, QWidget* widget);

}  // namespace zelk
