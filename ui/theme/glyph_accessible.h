#pragma once

#include <QString>

namespace zelk {

// True when `text` holds icon-font glyphs (the private use area) and at most
// spaces: what a screen reader would read out as a meaningless code.
bool isGlyphOnlyText(const QString& text);

// From now on a label that shows only icon-font glyphs is told to a screen
// reader as an image named by its accessible name or tooltip (none when it
// only decorates), never by the glyph's code, also when the glyph is set
// after the label was made. Idempotent.
void installGlyphLabelAccessibility();

}  // namespace zelk
