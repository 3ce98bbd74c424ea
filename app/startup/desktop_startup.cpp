/*
 * Shows a start-up page while an initializer runs, then puts the application view in its place or
 * offers a retry. Each run is a coroutine that clears the last failure, awaits the initializer and
 * stores the outcome; one rebuild function then derives the whole page from that state. What
 * follows a run, either the desktop services or the failure window, is put off through a
 * zero-delay timer. The widget can be deleted while a run waits, so the run holds a guarded
 * pointer and checks it afterwards.
 */
#include "app/startup/desktop_startup.h"

#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/shell/shell_icons.h"
#include "app/startup/startup_task.h"
#include "ui/theme/theme.h"
#include "core/diagnostics/connection_log.h"
#include "core/i18n/app_i18n.h"
#include "core/storage/box_error.h"
#include "core/storage/box_store.h"

namespace zelk {

namespace {

// A small turning arc in the theme's primary colour.
class Spinner : public QWidget {
 public:
  explicit Spinner(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("startupSpinner"));
    setFixedSize(28, 28);
    m_turn = new QVariantAnimation(this);
    m_turn->setStartValue(0.0);
    m_turn->setEndValue(360.0);
    m_turn->setDuration(1000);
    // Minus one repeats without end, so one turn takes 1 s until the widget is hidden.
    m_turn->setLoopCount(-1);
    connect(m_turn, &QVariantAnimation::valueChanged, this, [this] { update(); });
  }

 protected:
  // Tied to visibility, so the animation causes no repaints once the page has failed or given way
  // to the application.
  void showEvent(QShowEvent*) override { m_turn->start(); }
  void hideEvent(QHideEvent*) override { m_turn->stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(AppTheme::shared().colors.primary, 3);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise. A quarter turn, 90,
    // becomes 1440, and the minus sign below makes the arc run clockwise. Its length of 270 * 16
    // is three quarters of a circle.
    const int angle = int(m_turn->currentValue().toReal() * 16);
    p.drawArc(QRectF(rect()).adjusted(3, 3, -3, -3), -angle, 270 * 16);
  }

 private:
  QVariantAnimation* m_turn;
};

// The box file a start failed on because it cannot be read; empty for any
// other failure.
QString unreadableBoxOf(const std::exception_ptr& error) {
  // An exception pointer does not show its type, so it is thrown again and sorted by the handlers.
  // It must not be null; the caller passes the exception it is just handling.
  try {
    std::rethrow_exception(error);
  } catch (const BoxUnreadableError& e) {
    return e.path();
  } catch (...) {
  }
  return {};
}

// The refresh icon of the icon font as a button icon.
QIcon refreshIcon(const QColor& color) {
  // 32 device pixels at a ratio of 2 make a 16 by 16 icon that stays sharp on dense screens. The
  // drawing below therefore uses 16-unit coordinates.
  QPixmap pixmap(32, 32);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setPen(color);
  p.setFont(AppTheme::iconFont(16));
  p.drawText(QRectF(0, 0, 16, 16), Qt::AlignCenter, AppTheme::icon(ShellIcon::refresh));
  return QIcon(pixmap);
}

}  // namespace

// Builds only the start-up page; the application view joins the stack when a run succeeds. The
// clock is kept as a pointer and must outlive this widget.
DesktopStartup::DesktopStartup(Initializer initializer, FailureAction onFailure, Clock& clock,
                               QWidget* parent)
    : QWidget(parent),
      m_initializer(std::move(initializer)),
      m_onFailure(std::move(onFailure)),
      m_clock(&clock),
      m_stack(new QStackedLayout(this)) {
  setObjectName(QStringLiteral("desktopStartup"));
  const AppTheme& theme = AppTheme::shared();

  m_startupPage = new QWidget(this);
  m_startupPage->setObjectName(QStringLiteral("startupPage"));
  m_startupPage->setAutoFillBackground(true);
  QPalette palette = m_startupPage->palette();
  palette.setColor(QPalette::Window, theme.colors.pageBackground);
  m_startupPage->setPalette(palette);
  auto* outer = new QVBoxLayout(m_startupPage);
  outer->setContentsMargins(0, 0, 0, 0);
  // Keeps the text and buttons reachable when the window is too small for them, as the 440 by 260
  // failure window may be. The viewport and content paint no background, so the page's colour
  // shows through.
  auto* scroll = new QScrollArea(m_startupPage);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->viewport()->setAutoFillBackground(false);
  auto* content = new QWidget(scroll);
  content->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(0);
  column->addStretch(1);

  auto* title = new QLabel(QStringLiteral("Zelk"), content);
  title->setObjectName(QStringLiteral("startupTitle"));
  QFont titleFont = theme.font(28, QFont::Bold);
  // Fixes the size in pixels, replacing whatever unit the theme's font came with.
  titleFont.setPixelSize(28);
  title->setFont(titleFont);
  title->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.colors.primaryText)));
  title->setAlignment(Qt::AlignCenter);
  column->addWidget(title, 0, Qt::AlignHCenter);
  column->addSpacing(24);

  m_spinner = new Spinner(content);
  column->addWidget(m_spinner, 0, Qt::AlignHCenter);
  column->addSpacing(16);

  m_status = new QLabel(content);
  m_status->setObjectName(QStringLiteral("startupStatus"));
  m_status->setAlignment(Qt::AlignCenter);
  m_status->setWordWrap(true);
  QFont statusFont = theme.font(theme.text.bodyLarge);
  statusFont.setPixelSize(13);
  m_status->setFont(statusFont);
  m_status->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.colors.secondaryText)));
  column->addWidget(m_status);

  m_retry = new QPushButton(content);
  m_retry->setObjectName(QStringLiteral("retryButton"));
  m_retry->setCursor(Qt::PointingHandCursor);
  m_retry->setStyleSheet(
      QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2;"
                     " border-radius: 6px; padding: 6px 16px; font-size: 13px; font-weight: 600; }"
                     "QPushButton:hover { background: %3; }")
          .arg(cssColor(theme.colors.primary), cssColor(theme.colors.divider),
               cssColor(QColor(0x26, 0x3B, 0x82, 0xF6))));
  m_retry->setIcon(refreshIcon(theme.colors.primary));
  m_retry->setIconSize(QSize(16, 16));
  // No guard against a second click is needed: the run hides this button as soon as it starts and
  // shows it again only after a failure.
  connect(m_retry, &QPushButton::clicked, this, &DesktopStartup::startInitializing);
  column->addSpacing(12);
  column->addWidget(m_retry, 0, Qt::AlignHCenter);

  m_moveAside = new QPushButton(content);
  m_moveAside->setObjectName(QStringLiteral("moveAsideButton"));
  m_moveAside->setCursor(Qt::PointingHandCursor);
  m_moveAside->setStyleSheet(
      QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 4px 8px;"
                     " font-size: 12px; text-decoration: underline; }")
          .arg(cssColor(theme.colors.secondaryText)));
  connect(m_moveAside, &QPushButton::clicked, this, &DesktopStartup::moveAsideAndRetry);
  column->addSpacing(8);
  column->addWidget(m_moveAside, 0, Qt::AlignHCenter);
  column->addStretch(1);
  scroll->setWidget(content);
  outer->addWidget(scroll);
  m_stack->addWidget(m_startupPage);

  // Gives the page its texts and hides the buttons before it is first seen, since the first run
  // starts only later.
  rebuild();
  // The first run starts once the view has been put in place.
  afterNextFrame([this] { startInitializing(); });
}

// The action runs once control is back in the event loop. With this widget as the timer's context,
// it is dropped if the widget is deleted first.
void DesktopStartup::afterNextFrame(std::function<void()> action) {
  QTimer::singleShot(0, this, std::move(action));
}

// Can be called at any time and any number of times, as it sets everything from the current state.
// Once there is an application view, it takes precedence and the start-up page is left untouched.
void DesktopStartup::rebuild() {
  if (m_applicationView) {
    m_stack->setCurrentWidget(m_applicationView);
    return;
  }
  m_stack->setCurrentWidget(m_startupPage);
  m_spinner->setVisible(!m_failed);
  m_retry->setVisible(m_failed);
  m_status->setText(m_failed ? AppI18n::pickCurrent(QStringLiteral("Zelk could not start. Please retry."),
                                                    QString::fromUtf8("启动失败，请重试"))
                             : AppI18n::pickCurrent(QString::fromUtf8("Starting Zelk…"),
                                                    QString::fromUtf8("正在启动 Zelk…")));
  m_retry->setText(AppI18n::pickCurrent(QStringLiteral("Retry"), QString::fromUtf8("重试")));
  m_retry->setAccessibleName(m_retry->text());
  // Moving a file aside is offered only when the failure named one; after any other failure there
  // is just the retry.
  const bool unreadable = m_failed && !m_unreadableBox.isEmpty();
  m_moveAside->setVisible(unreadable);
  m_moveAside->setText(AppI18n::pickCurrent(QStringLiteral("Move it aside and start empty"),
                                            QString::fromUtf8("移开该文件并以空白数据启动")));
  m_moveAside->setAccessibleName(m_moveAside->text());
  if (unreadable) {
    // Appends to the text set afresh above, so repeated calls do not pile up lines. The page shows
    // the bare file name, while the log gets the full path.
    m_status->setText(m_status->text() + QLatin1Char('\n') +
                      AppI18n::pickCurrent(QStringLiteral("The file {name} is damaged and cannot be read."),
                                           QString::fromUtf8("文件 {name} 已损坏，无法读取。"))
                          .replace(QStringLiteral("{name}"), QFileInfo(m_unreadableBox).fileName()));
  }
}

void DesktopStartup::moveAsideAndRetry() {
  // Without a path there is nothing to move, and a plain retry has its own button.
  if (m_unreadableBox.isEmpty()) return;
  try {
    const QString movedTo = BoxStore::instance().moveAside(m_unreadableBox);
    // Both values are filled in by one call, so a percent sign followed by a digit in the first
    // path is not taken for the second placeholder.
    ConnectionLog::instance().record(
        LogLevel::Warning, QStringLiteral("startup"),
        QStringLiteral("Moved the unreadable box file %1 to %2; starting with an empty box")
            .arg(m_unreadableBox, movedTo));
  } catch (const std::exception& e) {
    // The view stays as it is; the log tells why.
    ConnectionLog::instance().record(LogLevel::Error, QStringLiteral("startup"),
                                     QStringLiteral("The unreadable box file %1 could not be moved: %2")
                                         .arg(m_unreadableBox, QString::fromUtf8(e.what())));
    // The path is kept, so the button stays and the move can be tried again, for instance after
    // another program has released the file.
    return;
  }
  m_unreadableBox.clear();
  startInitializing();
}

void DesktopStartup::changeEvent(QEvent* event) {
  // The texts are set by code, so they must be picked again when the language changes.
  if (event->type() == QEvent::LanguageChange) rebuild();
  QWidget::changeEvent(event);
}

void DesktopStartup::startInitializing() {
  ++m_runs;
  // The result is dropped because the run deals with its own failures. It gets a copy of the
  // initializer, which stays valid even if the widget is deleted during the wait.
  SharedResult<>::run(initializingRun(QPointer<DesktopStartup>(this), m_initializer));
}

QCoro::Task<> DesktopStartup::initializingRun(QPointer<DesktopStartup> self, Initializer initializer) {
  // Used without a check: the coroutine runs at once up to its first wait, while the calling
  // widget is certainly there.
  self->m_failed = false;
  self->m_unreadableBox.clear();
  self->rebuild();
  std::optional<DesktopStartupResult> result;
  try {
    // Called inside the try, so an initializer that throws straight away is treated like one whose
    // result fails.
    auto initializerStep = initializer();
    result = co_await initializerStep;
  } catch (...) {
    // Logged before the pointer is checked, so the failure is on record even when the widget is
    // gone.
    ConnectionLog::instance().record(LogLevel::Error, QStringLiteral("startup"),
                                     startupErrorText(std::current_exception()));
    if (self.isNull()) co_return;
    self->m_failed = true;
    self->m_unreadableBox = unreadableBoxOf(std::current_exception());
    self->rebuild();
    self->afterNextFrame([self] {
      // Checked again because a retry may have begun since the timer was set; the failure window
      // would then replace that of a start still under way.
      if (self.isNull() || !self->m_failed) return;
      runDesktopStartupTask<void>(QStringLiteral("startup error window"), self->m_onFailure,
                                  kDefaultStepTimeout, *self->m_clock);
    });
    co_return;
  }
  if (self.isNull()) {
    // Nobody is left to show it.
    if (result->applicationView) result->applicationView->deleteLater();
    co_return;
  }
  // The guarded pointer may be empty if the view has gone already; the start-up page then stays.
  // Otherwise this widget becomes the view's owner.
  self->m_applicationView = result->applicationView;
  if (self->m_applicationView) {
    self->m_applicationView->setParent(self);
    self->m_stack->addWidget(self->m_applicationView);
  }
  self->rebuild();
  // Copied out because the result belongs to this coroutine, which has ended by the time the timer
  // fires.
  const auto desktopServices = result->desktopServices;
  self->afterNextFrame([self, desktopServices] {
    if (self.isNull()) return;
    runDesktopStartupTask<void>(QStringLiteral("desktop services"), desktopServices, kNoStepTimeout,
                                *self->m_clock);
  });
}

}  // namespace zelk
