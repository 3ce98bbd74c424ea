/*
 * Shows a text cut with an ellipsis at its line limit and keeps the tooltip in step with that cut.
 * layoutAt() decides what is cut: paintEvent() draws its lines, and refreshTooltip() asks it
 * through isCut(), both at the current width, so drawing and tooltip agree. Whatever changes the
 * text, the line limit, the width, the font or the direction must therefore end in
 * refreshTooltip(), while colour and vertical or horizontal placement only need a repaint.
 * Measured line widths are kept in static caches shared by every instance.
 */
#include "ui/widgets/overflow_tooltip_text.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QHash>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>

#include "ui/widgets/plain_tooltip.h"

namespace zelk {

namespace {

// The width of one line in `font`. Measuring shapes the text anew each time
// (a colour emoji decodes its glyph image to learn its advance), and lists
// rebind the same few labels over and over: widths are kept per font.
int overflowLineAdvance(const QFont& font, const QFontMetrics& metrics, const QString& line) {
  static QHash<QString, int> widths;
  // The key names the fallback families too: fonts that share a first family
  // may still fall back to different ones. Spelling a font out costs more
  // than measuring a short text, so each font's part is kept.
  struct FontPart {
    QStringList families;
    QString key;
  };
  static QHash<QFont, FontPart> fontParts;
  const QStringList families = font.families();
  auto part = fontParts.find(font);
  // A hit counts only while its families still match; otherwise the insert below replaces the
  // entry, so a font never borrows the key of one that merely compares equal.
  if (part == fontParts.end() || part->families != families) {
    if (fontParts.size() >= 256) fontParts.clear();
    QString fontKey = font.key();
    // The control characters keep neighbouring parts from running together: the families "A", "B"
    // and the single family "AB" give different keys.
    fontKey.append(QChar(0)).append(families.join(QChar(1))).append(QChar(0));
    part = fontParts.insert(font, FontPart{families, fontKey});
  }
  const QString key = part->key + line;
  if (const auto it = widths.constFind(key); it != widths.cend()) return it.value();
  // Bounded: a long list of distinct names must not grow it for ever.
  if (widths.size() >= 4096) widths.clear();
  const int width = metrics.horizontalAdvance(line);
  widths.insert(key, width);
  return width;
}

// Screen readers read the whole text, cut or not, as a static text.
QAccessibleInterface* overflowTextAccessible(const QString& className, QObject* object) {
  // Answering nullptr leaves other objects to Qt's remaining factories.
  if (className != QLatin1String("zelk::OverflowTooltipText") || !object->isWidgetType()) return nullptr;
  return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::StaticText);
}

}  // namespace

OverflowTooltipText::OverflowTooltipText(const QString& text, QWidget* parent)
    : QWidget(parent), m_text(text) {
  // A static initialiser runs once per process, so the factory is installed by the first widget
  // and not again by later ones.
  static const bool accessibleInstalled = [] {
    QAccessible::installFactory(overflowTextAccessible);
    return true;
  }();
  Q_UNUSED(accessibleInstalled);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  setAccessibleName(m_text);
  refreshTooltip();
}

void OverflowTooltipText::setText(const QString& text) {
  if (text == m_text) return;
  m_text = text;
  setAccessibleName(m_text);
  updateGeometry();
  refreshTooltip();
  update();
}

void OverflowTooltipText::setMessage(const QString& message) {
  m_message = message;
  // Kept apart from the message itself: a message set to an empty string means no tooltip, not a
  // fall back to the text.
  m_hasMessage = true;
  refreshTooltip();
}

void OverflowTooltipText::clearMessage() {
  m_message.clear();
  m_hasMessage = false;
  refreshTooltip();
}

void OverflowTooltipText::setAlwaysShowTooltip(bool always) {
  m_alwaysShowTooltip = always;
  refreshTooltip();
}

void OverflowTooltipText::setMaxLines(int lines) {
  // layoutAt() relies on a limit of at least 1; zero and negative values become 1.
  m_maxLines = qMax(1, lines);
  updateGeometry();
  refreshTooltip();
  update();
}

void OverflowTooltipText::setColor(const QColor& color) {
  m_color = color;
  update();
}

void OverflowTooltipText::setAlignment(Qt::Alignment alignment) {
  m_alignment = alignment;
  update();
}

OverflowTooltipText::Layout OverflowTooltipText::layoutAt(int width) const {
  Layout result;
  const QFontMetrics metrics(font());
  // A text with a line break takes the longer path even at a limit of 1, since what follows the
  // break has to count as cut.
  if (m_maxLines == 1 && !m_text.contains('\n')) {
    // A line exactly as wide as the widget still fits.
    result.cut = overflowLineAdvance(font(), metrics, m_text) > width;
    result.lines << (result.cut ? metrics.elidedText(m_text, Qt::ElideRight, width) : m_text);
    return result;
  }
  // Several lines: wrap at the width, then cut the last allowed line.
  QTextLayout layout(m_text, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setTextDirection(layoutDirection());
  layout.setTextOption(option);
  layout.beginLayout();
  QList<std::pair<int, int>> ranges;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The width can be 0 before the first layout; wrapping gets at least one pixel.
    line.setLineWidth(qMax(width, 1));
    ranges.append({line.textStart(), line.textLength()});
  }
  layout.endLayout();
  result.cut = ranges.size() > m_maxLines;
  for (qsizetype i = 0; i < ranges.size() && i < m_maxLines; ++i) {
    QString line = m_text.mid(ranges[i].first, ranges[i].second);
    // A line's range can include its break, which is not to be drawn.
    if (line.endsWith('\n')) line.chop(1);
    if (result.cut && i == m_maxLines - 1) {
      // Elides everything from this line's start, not just its own wrapped piece, which already
      // fits and would get no ellipsis. With four wrapped lines and a limit of 2, the first is
      // shown as wrapped and the second is elided from the text of lines two to four, breaks
      // turned into spaces.
      line = metrics.elidedText(m_text.mid(ranges[i].first).replace('\n', ' '), Qt::ElideRight, width);
    }
    result.lines << line;
  }
  return result;
}

bool OverflowTooltipText::isCut() const { return layoutAt(width()).cut; }

void OverflowTooltipText::refreshTooltip() {
  // When the tooltip is always wanted, the layout is not computed at all.
  const bool show = m_alwaysShowTooltip || isCut();
  const QString tooltip = show ? (m_hasMessage ? m_message : m_text) : QString();
  setPlainToolTip(this, tooltip);
}

QSize OverflowTooltipText::sizeHint() const {
  const QFontMetrics metrics(font());
  int widest = 0;
  const QStringList lines = m_text.split('\n');
  for (const QString& line : lines) widest = qMax(widest, overflowLineAdvance(font(), metrics, line));
  // Height follows the breaks in the text, capped by the limit: three lines at a limit of 2 and a
  // line height of 16 ask for 32.
  const int shown = qMin<int>(static_cast<int>(lines.size()), m_maxLines);
  // One spare pixel beyond the widest line, so the preferred width does not sit right at the point
  // of cutting.
  return {widest + 1, metrics.height() * qMax(1, shown)};
}

QSize OverflowTooltipText::minimumSizeHint() const {
  const QFontMetrics metrics(font());
  // Room for two ellipses lets a layout squeeze the widget well below its text, which is when the
  // cut takes over.
  return {metrics.horizontalAdvance(QStringLiteral("…")) * 2, metrics.height()};
}

void OverflowTooltipText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(m_color.isValid() ? m_color : palette().color(QPalette::WindowText));
  const Layout layout = layoutAt(width());
  const QFontMetrics metrics(font());
  const int blockHeight = metrics.height() * static_cast<int>(layout.lines.size());
  int top = 0;
  // With a height of 40 and two lines of 16, centring starts at 4 and bottom alignment at 8; with
  // neither flag the block starts at the top.
  if (m_alignment & Qt::AlignVCenter) top = (height() - blockHeight) / 2;
  if (m_alignment & Qt::AlignBottom) top = height() - blockHeight;
  for (const QString& line : layout.lines) {
    const QRect rect(0, top, width(), metrics.height());
    // visualAlignment() settles left and right for the widget's direction and marks the result
    // absolute, so the painter does not turn it a second time.
    const Qt::Alignment horizontal =
        QStyle::visualAlignment(layoutDirection(), m_alignment & Qt::AlignHorizontal_Mask);
    painter.drawText(rect, static_cast<int>(horizontal | Qt::AlignVCenter), line);
    top += metrics.height();
  }
}

void OverflowTooltipText::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refreshTooltip();
}

void OverflowTooltipText::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // These changes alter measuring or wrapping without passing through a setter.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) {
    updateGeometry();
    refreshTooltip();
  }
}

}  // namespace zelk
