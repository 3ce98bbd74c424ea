#include "ui/widgets/feature_help_button.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "core/i18n/desktop_locale_scope.h"

namespace zelk {
namespace {

QLabel* selectableLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label->setCursor(Qt::IBeamCursor);
  return label;
}

QString escapedWithBreaks(const QString& text) {
  return text.toHtmlEscaped().replace('\n', QStringLiteral("<br>"));
}

}  // namespace

FeatureHelpButton::FeatureHelpButton(FeatureHelpTopic topic, QWidget* parent)
    : QToolButton(parent), m_topic(topic) {
  setObjectName(QStringLiteral("feature-help-") + featureHelpTopicName(topic));
  setAutoRaise(true);
  setCursor(Qt::PointingHandCursor);
  setFont(AppTheme::iconFont(19));
  setText(AppTheme::icon(MaterialIcon::helpOutline));
  setStyleSheet(
      QStringLiteral("QToolButton { color: %1; background: transparent; border: none; padding: 2px; }"
                     "QToolButton:hover { background: %2; border-radius: 12px; }")
          .arg(cssColor(AppTheme::shared().colors.primary), cssColor(AppTheme::shared().colors.raisedFill)));
  connect(this, &QToolButton::clicked, this, [this] { openHelp(); });
  retranslate();
}

FeatureHelpDialog* FeatureHelpButton::openHelp() {
  // The caller's language at this moment; the sheet keeps it while it is open.
  return FeatureHelpDialog::open(window(), m_topic, DesktopLocaleScope::of(this));
}

void FeatureHelpButton::changeEvent(QEvent* event) {
  QToolButton::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retranslate();
}

void FeatureHelpButton::retranslate() {
  setToolTip(DesktopI18nContext::tr(this, QStringLiteral("Help"), QStringLiteral("使用帮助")));
  setAccessibleName(toolTip());
}

FeatureHelpDialog* FeatureHelpDialog::open(QWidget* window, FeatureHelpTopic topic, const QString& language) {
  auto* dialog = new FeatureHelpDialog(window, topic);
  DesktopLocaleScope::set(dialog, language);
  // Setting a language other than the window's has built it already.
  if (!dialog->m_built) dialog->build();
  dialog->show();
  dialog->raise();
  dialog->setFocus(Qt::PopupFocusReason);
  return dialog;
}

FeatureHelpDialog::FeatureHelpDialog(QWidget* window, FeatureHelpTopic topic)
    : QWidget(window), m_topic(topic) {
  setObjectName(QStringLiteral("feature-help-overlay"));
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::StrongFocus);
  m_card = new QFrame(this);
  m_card->setObjectName(QStringLiteral("feature-help-dialog"));
  m_card->setStyleSheet(
      QStringLiteral("#feature-help-dialog { background-color: %1; border: 1px solid %2; "
                     "border-radius: 12px; }")
          .arg(cssColor(AppTheme::shared().colors.surface), cssColor(AppTheme::shared().colors.divider)));
  m_cardLayout = new QVBoxLayout(m_card);
  m_cardLayout->setContentsMargins(24, 20, 12, 20);
  m_cardLayout->setSpacing(12);
  if (window) window->installEventFilter(this);
  fitToWindow();
}

void FeatureHelpDialog::build() {
  const AppTheme& theme = AppTheme::shared();
  const AppColors& colors = theme.colors;
  m_built = true;
  const FeatureHelpContent content = featureHelpContent(m_topic);
  while (QLayoutItem* item = m_cardLayout->takeAt(0)) {
    delete item->widget();
    delete item;
  }

  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  auto* icon = new QLabel(AppTheme::icon(MaterialIcon::helpOutline), m_card);
  icon->setFont(AppTheme::iconFont(22));
  icon->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.primary)));
  auto* title =
      new QLabel(DesktopI18nContext::tr(this, content.title.english, content.title.chinese), m_card);
  title->setObjectName(QStringLiteral("feature-help-title"));
  title->setFont(theme.font(theme.text.headlineMedium));
  title->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.primaryText)));
  auto* close = new QToolButton(m_card);
  close->setObjectName(QStringLiteral("feature-help-close"));
  close->setToolTip(DesktopI18nContext::tr(this, QStringLiteral("Close"), QStringLiteral("关闭")));
  close->setFont(AppTheme::iconFont(20));
  close->setText(AppTheme::icon(MaterialIcon::close));
  close->setAutoRaise(true);
  close->setCursor(Qt::PointingHandCursor);
  close->setStyleSheet(
      QStringLiteral("QToolButton { color: %1; background: transparent; border: none; padding: 4px; }"
                     "QToolButton:hover { background: %2; border-radius: 14px; }")
          .arg(cssColor(colors.secondaryText), cssColor(colors.raisedFill)));
  connect(close, &QToolButton::clicked, this, &FeatureHelpDialog::dismiss);
  header->addWidget(icon);
  header->addWidget(title, 1);
  header->addWidget(close);
  auto* headerHost = new QWidget(m_card);
  headerHost->setLayout(header);
  header->setContentsMargins(0, 0, 0, 0);
  m_cardLayout->addWidget(headerHost);

  auto* divider = new QFrame(m_card);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background-color: %1; border: none;").arg(cssColor(colors.divider)));
  m_cardLayout->addWidget(divider);

  auto* scroll = new QScrollArea(m_card);
  scroll->setObjectName(QStringLiteral("feature-help-scroll"));
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* body = new QWidget(scroll);
  auto* sections = new QVBoxLayout(body);
  sections->setContentsMargins(0, 4, 12, 4);
  sections->setSpacing(24);
  for (qsizetype i = 0; i < content.sections.size(); ++i) {
    const HelpSection& section = content.sections.at(i);
    const QString text = DesktopI18nContext::tr(this, section.copy.english, section.copy.chinese);
    const qsizetype cut = text.indexOf('\n');
    const QString heading = cut < 0 ? text : text.left(cut);
    const QString rest = cut < 0 ? QString() : text.mid(cut + 1);

    auto* block = new QWidget(body);
    block->setObjectName(QStringLiteral("feature-help-section-%1").arg(i));
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    QLabel* headingLabel = selectableLabel(heading, block);
    headingLabel->setObjectName(QStringLiteral("feature-help-heading"));
    headingLabel->setFont(theme.font(14, QFont::Bold));
    headingLabel->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.primary)));
    column->addWidget(headingLabel);
    // Rich text only to get the line height: 1.6 times the 13 px size, fixed,
    // because a share of the font's own line spacing grows with scripts whose
    // fonts have tall ascents (Thai, the Indic scripts). The words stay escaped.
    QLabel* bodyLabel = selectableLabel(QStringLiteral("<div style=\"line-height: 21px;\">") +
                                            escapedWithBreaks(rest) + QStringLiteral("</div>"),
                                        block);
    bodyLabel->setObjectName(QStringLiteral("feature-help-body"));
    bodyLabel->setTextFormat(Qt::RichText);
    bodyLabel->setFont(theme.font(13));
    bodyLabel->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.primaryText)));
    bodyLabel->setProperty("plainBody", rest);
    column->addWidget(bodyLabel);
    if (section.example) {
      // Examples are code-like: never translated, always left to right.
      QLabel* example = selectableLabel(*section.example, block);
      example->setObjectName(QStringLiteral("feature-help-example"));
      example->setTextFormat(Qt::PlainText);
      example->setWordWrap(false);
      example->setLayoutDirection(Qt::LeftToRight);
      example->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      example->setFont(AppTheme::monoFont(12));
      example->setStyleSheet(
          QStringLiteral("QLabel { color: %1; background-color: %2; border: 1px solid %3; "
                         "border-radius: 6px; padding: 10px 12px; }")
              .arg(cssColor(colors.primaryText), cssColor(colors.raisedFill), cssColor(colors.divider)));
      column->addWidget(example);
    }
    sections->addWidget(block);
  }
  sections->addStretch(1);
  scroll->setWidget(body);
  m_cardLayout->addWidget(scroll, 1);
  fitToWindow();
}

void FeatureHelpDialog::fitToWindow() {
  QWidget* window = parentWidget();
  if (window == nullptr) return;
  setGeometry(window->rect());
  const int width = qMax(0, qMin(kMaxSize, window->width() - 2 * kWindowMargin));
  const int height = qMax(0, qMin(kMaxSize, window->height() - 2 * kWindowMargin));
  m_card->setGeometry((window->width() - width) / 2, (window->height() - height) / 2, width, height);
}

bool FeatureHelpDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) fitToWindow();
  return QWidget::eventFilter(watched, event);
}

void FeatureHelpDialog::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (!m_card->geometry().contains(event->position().toPoint())) dismiss();
}

void FeatureHelpDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    dismiss();
    return;
  }
  QWidget::keyPressEvent(event);
}

void FeatureHelpDialog::paintEvent(QPaintEvent*) {
  // The scrim that makes the sheet modal to the eye as well.
  QPainter(this).fillRect(rect(), QColor(0, 0, 0, 140));
}

void FeatureHelpDialog::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange && m_cardLayout != nullptr) build();
}

void FeatureHelpDialog::dismiss() {
  if (!isVisible()) return;
  emit dismissed();
  close();
}

}  // namespace zelk
