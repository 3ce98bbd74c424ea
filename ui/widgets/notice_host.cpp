#include "ui/widgets/notice_host.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

#include "core/i18n/desktop_locale_scope.h"
#include "ui/theme/theme.h"
#include "ui/widgets/plain_tooltip.h"

namespace zelk {
namespace {

const char* const kNoticeHostProperty = "zelkNoticeHost";

}  // namespace

NoticeHost* NoticeHost::install(QWidget* window, Clock& clock) {
  if (window == nullptr) return nullptr;
  if (auto* old = qobject_cast<NoticeHost*>(window->property(kNoticeHostProperty).value<QObject*>())) {
    delete old;
  }
  auto* host = new NoticeHost(window, clock);
  window->setProperty(kNoticeHostProperty, QVariant::fromValue<QObject*>(host));
  return host;
}

NoticeHost* NoticeHost::of(const QObject* context) {
  const QObject* object = context;
  while (object != nullptr && !object->isWidgetType()) object = object->parent();
  if (object == nullptr) return nullptr;
  QWidget* window = static_cast<const QWidget*>(object)->window();
  if (auto* host = qobject_cast<NoticeHost*>(window->property(kNoticeHostProperty).value<QObject*>())) {
    return host;
  }
  return install(window, Clock::system());
}

void NoticeHost::showNotice(const QObject* context, const QString& text, Mode mode) {
  if (NoticeHost* host = of(context)) host->show(text, mode);
}

NoticeHost::NoticeHost(QWidget* window, Clock& clock)
    : QWidget(window), m_clock(clock), m_timer(clock.createTimer()) {
  setObjectName(QStringLiteral("app-notice"));
  setAccessibleName(QStringLiteral("notice"));
  const AppNoticeStyle& style = AppTheme::shared().notice;
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 10, 8, 10);
  row->setSpacing(8);
  m_text = new QLabel(this);
  m_text->setObjectName(QStringLiteral("app-notice-text"));
  m_text->setTextFormat(Qt::PlainText);
  m_text->setFont(AppTheme::shared().font(style.textSize));
  m_text->setStyleSheet(
      QStringLiteral("color: %1; background: transparent;").arg(cssColor(style.foreground)));
  row->addWidget(m_text, 1);
  m_close = new QToolButton(this);
  m_close->setObjectName(QStringLiteral("app-notice-close"));
  m_close->setAccessibleName(QStringLiteral("close"));
  m_close->setAutoRaise(true);
  m_close->setCursor(Qt::PointingHandCursor);
  m_close->setFont(AppTheme::iconFont(16));
  m_close->setText(AppTheme::icon(MaterialIcon::close));
  m_close->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: transparent; border: none; }")
                             .arg(cssColor(style.foreground)));
  connect(m_close, &QToolButton::clicked, this, &NoticeHost::dismissCurrent);
  row->addWidget(m_close);
  hide();
  window->installEventFilter(this);
}

void NoticeHost::show(const QString& text, Mode mode) {
  // One line: line breaks of an error text would grow the bar.
  QString line = text;
  line.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
  if (mode == Mode::replace) {
    m_queue.clear();
    m_queue.push_back(line);
    m_showing = false;
    m_timer->stop();
    showNext();
    return;
  }
  m_queue.push_back(line);
  while (int(m_queue.size()) > kQueueCap) m_queue.pop_front();
  if (!m_showing) showNext();
}

void NoticeHost::dismissCurrent() {
  if (!m_showing) return;
  m_showing = false;
  m_timer->stop();
  hide();
  setAccessibleDescription({});
  showNext();
}

QString NoticeHost::currentText() const { return m_showing ? accessibleDescription() : QString(); }

void NoticeHost::showNext() {
  if (m_queue.empty()) {
    hide();
    return;
  }
  const QString text = m_queue.front();
  m_queue.pop_front();
  m_showing = true;
  m_text->setText(text);
  setAccessibleDescription(text);
  place();
  QWidget::show();
  raise();
  m_timer->start(kDuration, false, [this] { dismissCurrent(); });
}

void NoticeHost::place() {
  QWidget* window = parentWidget();
  if (window == nullptr) return;
  const AppNoticeStyle& style = AppTheme::shared().notice;
  const int width = qMax(0, window->width() - 2 * style.sideMargin);
  const int height = sizeHint().height();
  setGeometry(style.sideMargin, window->height() - style.bottomMargin - height, width, height);
  // The text is one line: a long one is cut rather than wrapped.
  const int textWidth = qMax(0, width - 16 - 8 - m_close->sizeHint().width() - 8);
  const QString whole = accessibleDescription();
  const QString shown = m_text->fontMetrics().elidedText(whole, Qt::ElideRight, textWidth);
  m_text->setText(shown);
  // A cut text stays whole where the pointer finds it (as plain text: it may
  // come from outside, an error of the core or a server).
  setPlainToolTip(m_text, shown == whole ? QString() : whole);
}

bool NoticeHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget()) {
    if (event->type() == QEvent::Resize && m_showing) place();
  }
  return QWidget::eventFilter(watched, event);
}

void NoticeHost::keepOnTop() {
  if (m_showing) raise();
}

void NoticeHost::paintEvent(QPaintEvent*) {
  const AppNoticeStyle& style = AppTheme::shared().notice;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(style.background);
  painter.drawRoundedRect(QRectF(rect()), style.radius, style.radius);
}

}  // namespace zelk
