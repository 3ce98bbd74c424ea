#pragma once

class QAction;
class QIcon;
class QLineEdit;

namespace zelk {

// The side buttons of a search field. The toolkit makes every side action of
// a line edit a small push button that screen readers find without a name;
// these name theirs in the shown language and follow language changes.

// A leading magnifier, "Search"; pressing it puts the focus into the field.
QAction* addSearchGlyph(QLineEdit* field, const QIcon& icon);

// The field's clear button, "Clear search".
void enableClearButton(QLineEdit* field);

}  // namespace zelk
