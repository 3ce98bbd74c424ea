#pragma once

#include <QFont>
#include <QHash>
#include <QString>

namespace zelk {

// Keeps menu labels within a width. Eliding asks the text engine to shape the
// whole label, and with colour emoji (the flag before every node) that decodes
// the emoji's bitmap each time: a menu of a thousand nodes took a tenth of a
// second. Most labels fit, so the width is first estimated from the plain runs
// and from emoji widths measured once per font; only labels that may not fit
// are elided for real.
class MenuLabelFitter {
 public:
  QString fit(const QString& text, const QFont& font, int maxWidth);

 private:
  int emojiWidth(const QString& cluster, const QFontMetrics& metrics);

  QFont m_font;
  QHash<QString, int> m_emojiWidths;
};

}  // namespace zelk
