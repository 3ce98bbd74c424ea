#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace zelk {

// A text that offers its full content as a tooltip only when it is cut off
// (or always, when asked). The text is cut with an ellipsis at its line limit.
class OverflowTooltipText : public QWidget {
  Q_OBJECT
 public:
  explicit OverflowTooltipText(const QString& text = {}, QWidget* parent = nullptr);

  void setText(const QString& text);
  QString text() const { return m_text; }
  // The tooltip text; the text itself when none is given.
  void setMessage(const QString& message);
  void clearMessage();
  void setAlwaysShowTooltip(bool always);
  // Lines before the ellipsis; 1 when never set.
  void setMaxLines(int lines);
  void setColor(const QColor& color);
  // The colour set with setColor(); invalid means the palette's text colour.
  QColor color() const { return m_color; }
  void setAlignment(Qt::Alignment alignment);

  // Whether the text does not fit into the current width at its line limit.
  bool isCut() const;
  // What the tooltip shows now; empty when there is none.
  QString shownTooltip() const { return toolTip(); }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Layout {
    QStringList lines;  // the visible lines, the last one elided when cut
    bool cut = false;
  };
  Layout layoutAt(int width) const;
  void refreshTooltip();

  QString m_text;
  QString m_message;
  bool m_hasMessage = false;
  bool m_alwaysShowTooltip = false;
  int m_maxLines = 1;
  QColor m_color;
  Qt::Alignment m_alignment = Qt::AlignLeft | Qt::AlignVCenter;
};

}  // namespace zelk
