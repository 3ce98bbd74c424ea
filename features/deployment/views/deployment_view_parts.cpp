#include "features/deployment/views/deployment_view_parts.h"

#include <array>
#include <utility>

#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QToolButton>

#include "ui/theme/theme.h"
#include "ui/widgets/plain_tooltip.h"
#include "core/i18n/desktop_locale_scope.h"

namespace zelk {

namespace {

void setDeploymentNoteStyle(QLabel* label) {
  label->setTextFormat(Qt::PlainText);
  label->setStyleSheet(
      QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(AppTheme::shared().colors.secondaryText)));
}

// Draws its text on one line cut with an ellipsis to its width; text() stays whole.
class DeploymentCutLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    drawFrame(&painter);
    const QRect area = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
    style()->drawItemText(&painter, area, int(QStyle::visualAlignment(layoutDirection(), alignment())),
                          palette(), isEnabled(), shown, foregroundRole());
  }
};

// Wrapped: its height for a width is measured once per text and font. Laying
// out the page or a card asks every shown note for it several times, at its
// width and at the narrowest the layout allows, and each answer shaped the
// whole text anew; the start and end of every operation lay them out.
class DeploymentWrappedNote : public QLabel {
 public:
  using QLabel::QLabel;
  int heightForWidth(int width) const override {
    if (text() != m_text || font() != m_font || contentsMargins() != m_margins) {
      m_heights.fill({-1, 0});
      m_text = text();
      m_font = font();
      m_margins = contentsMargins();
    }
    for (const auto& [known, height] : m_heights) {
      if (known == width) return height;
    }
    const int height = QLabel::heightForWidth(width);
    m_heights[m_next] = {width, height};
    m_next = (m_next + 1) % m_heights.size();
    return height;
  }

 private:
  // A few widths: the layouts ask at two or three, in turn.
  mutable std::array<std::pair<int, int>, 4> m_heights{{{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}}};
  mutable std::size_t m_next = 0;
  mutable QString m_text;
  mutable QFont m_font;
  mutable QMargins m_margins;
};

}  // namespace

QString deploymentText(const QObject* context, const char* english, const char* chinese) {
  return DesktopI18nContext::tr(context, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

QToolButton* deploymentActionButton(QWidget* parent, const QString& objectName, QChar icon,
                                    const QColor& color, std::function<void()> onPressed) {
  auto* button = new QToolButton(parent);
  button->setObjectName(objectName);
  button->setFixedSize(32, 32);
  button->setAutoRaise(true);
  if (AppTheme::iconFontAvailable()) button->setFont(AppTheme::iconFont(16));
  button->setText(QString(icon));
  setDeploymentActionColor(button, color);
  QObject::connect(button, &QToolButton::clicked, button, std::move(onPressed));
  return button;
}

void setDeploymentActionColor(QToolButton* button, const QColor& color) {
  // A palette, not a style sheet of the button's own: the sheet would be
  // parsed and matched anew for each of a thousand link rows' buttons.
  QColor faded = AppTheme::shared().colors.secondaryText;
  faded.setAlphaF(0.35);
  QPalette palette = button->palette();
  for (QPalette::ColorRole role : {QPalette::ButtonText, QPalette::WindowText, QPalette::Text}) {
    palette.setColor(QPalette::Active, role, color);
    palette.setColor(QPalette::Inactive, role, color);
    palette.setColor(QPalette::Disabled, role, faded);
  }
  button->setPalette(palette);
}

int deploymentDecimal(const QString& text) {
  if (text.isEmpty()) return 0;
  for (QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return 0;
  }
  bool ok = false;
  const int value = text.toInt(&ok, 10);
  return ok ? value : 0;
}

QLabel* deploymentNote(QWidget* parent, const QString& objectName, const QString& text) {
  auto* label = new DeploymentWrappedNote(text, parent);
  label->setObjectName(objectName);
  label->setWordWrap(true);
  setDeploymentNoteStyle(label);
  return label;
}

DeploymentOneLineNote::DeploymentOneLineNote(QWidget* parent, const QString& labelName)
    : QWidget(parent), m_label(new DeploymentCutLabel(this)) {
  m_label->setObjectName(labelName);
  setDeploymentNoteStyle(m_label);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void DeploymentOneLineNote::setText(const QString& text) {
  // Every update of the card sets the line again, mostly unchanged.
  if (text == m_label->text()) return;
  // The box has no layout: the label's new text asks nothing of the card.
  m_label->setText(text);
  refreshTooltip();
}

bool DeploymentOneLineNote::isCut() const {
  return m_label->fontMetrics().horizontalAdvance(m_label->text()) > m_label->contentsRect().width();
}

QSize DeploymentOneLineNote::sizeHint() const {
  // The style sheet sets the label's font when it is polished.
  m_label->ensurePolished();
  const QMargins margins = m_label->contentsMargins();
  return {0, m_label->fontMetrics().height() + margins.top() + margins.bottom()};
}

QSize DeploymentOneLineNote::minimumSizeHint() const { return sizeHint(); }

void DeploymentOneLineNote::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  m_label->setGeometry(rect());
  refreshTooltip();
}

void DeploymentOneLineNote::refreshTooltip() {
  // A remote line is never read as markup.
  const QString tooltip = isCut() ? plainToolTip(m_label->text()) : QString();
  if (m_label->toolTip() != tooltip) m_label->setToolTip(tooltip);
}

void setDeploymentAction(QToolButton* button, const QString& tooltip, bool enabled) {
  // Every start and end of an operation sets every card's actions again,
  // mostly to what they already are.
  if (button->toolTip() != tooltip) button->setToolTip(tooltip);
  if (button->accessibleName() != tooltip) button->setAccessibleName(tooltip);
  button->setEnabled(enabled);
}

}  // namespace zelk
