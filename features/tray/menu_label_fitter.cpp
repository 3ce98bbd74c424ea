#include "features/tray/menu_label_fitter.h"

#include <QFontMetrics>
#include <QTextBoundaryFinder>

namespace zelk {

namespace {

// Emoji, pictographs, regional indicators (flags) and the emoji variation
// selector: what the colour emoji font draws.
bool drawnAsEmoji(QStringView cluster) {
  for (const char32_t c : cluster.toUcs4()) {
    if (c >= 0x1F000 || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) || c == 0xFE0F)
      return true;
  }
  return false;
}

// Emoji sequences in node names are few; the bound only stops a stream of
// ever new names from growing the cache without end.
constexpr qsizetype kMaxCachedEmoji = 4096;

// Kerning across the seams of the estimate is a pixel or two; labels that
// close to the limit are elided for real.
constexpr int kEstimateSlack = 4;

}  // namespace

QString MenuLabelFitter::fit(const QString& text, const QFont& font, int maxWidth) {
  if (font != m_font) {
    m_font = font;
    m_emojiWidths.clear();
  }
  const QFontMetrics metrics(font);
  int width = 0;
  qsizetype runStart = 0;
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  for (qsizetype end = graphemes.toNextBoundary(); end != -1 && width <= maxWidth;
       start = end, end = graphemes.toNextBoundary()) {
    const QStringView cluster = QStringView(text).mid(start, end - start);
    if (!drawnAsEmoji(cluster)) continue;
    if (start > runStart) width += metrics.horizontalAdvance(text.mid(runStart, start - runStart));
    width += emojiWidth(cluster.toString(), metrics);
    runStart = end;
  }
  if (width <= maxWidth && runStart < text.size()) width += metrics.horizontalAdvance(text.mid(runStart));
  if (width + kEstimateSlack <= maxWidth) return text;
  return metrics.elidedText(text, Qt::ElideRight, maxWidth);
}

int MenuLabelFitter::emojiWidth(const QString& cluster, const QFontMetrics& metrics) {
  const auto known = m_emojiWidths.constFind(cluster);
  if (known != m_emojiWidths.constEnd()) return *known;
  if (m_emojiWidths.size() >= kMaxCachedEmoji) m_emojiWidths.clear();
  const int width = metrics.horizontalAdvance(cluster);
  m_emojiWidths.insert(cluster, width);
  return width;
}

}  // namespace zelk
