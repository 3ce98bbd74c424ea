#include "features/connect/views/speed_test_card.h"

#include <algorithm>
#include <cmath>

#include <QConicalGradient>
#include <QDebug>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "core/base/error_text.h"
#include "ui/widgets/dashboard_icons.h"
#include "features/connect/views/dashboard_rules.h"
#include "features/connect/views/view_text.h"

namespace zelk {

namespace {

const QColor kSpeedGreen(0x22, 0xC5, 0x5E);
const QColor kSpeedBlue(0x3B, 0x82, 0xF6);
const QColor kSpeedAmber(0xF5, 0x9E, 0x0B);
const QColor kSpeedRed(0xEF, 0x44, 0x44);

bool usableFigure(double value) { return std::isfinite(value) && value > 0; }

// The run itself: fails at once without a listener port. A named local for
// every awaited task (a GCC 12 coroutine fault).
QCoro::Task<SpeedTestResult> speedTestCardRun(std::optional<int> port, SpeedTestRun run,
                                              SpeedTestService::OnProgress onProgress) {
  if (!port) throw SpeedTestProxyUnavailableException();
  QCoro::Task<SpeedTestResult> task = run(*port, std::move(onProgress));
  SpeedTestResult result = co_await std::move(task);
  co_return result;
}

QToolButton* makeRunButton(QWidget* parent, const QString& name) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setFixedSize(28, 28);
  button->setIconSize({16, 16});
  button->setCursor(Qt::PointingHandCursor);
  button->setAutoRaise(true);
  return button;
}

}  // namespace

QString formatMbps(std::optional<double> mbps) {
  if (!mbps || !usableFigure(*mbps)) return QStringLiteral("\u2014");
  const double value = *mbps;
  return QString::number(value, 'f', value < 100 ? 1 : 0) + QStringLiteral(" Mbps");
}

double speedGaugeScale(double value) {
  for (double scale : {10.0, 50.0, 100.0, 300.0, 500.0}) {
    if (!(value > scale)) return scale;  // NaN falls on the first scale
  }
  return 1000;
}

QString speedPhaseLabel(std::optional<SpeedTestPhase> phase, const QObject* context) {
  if (phase == SpeedTestPhase::latency) return viewText(context, "Preparing", "准备测速");
  if (phase == SpeedTestPhase::upload) return viewText(context, "Upload speed", "上传速度");
  return viewText(context, "Download speed", "下载速度");
}

SpeedGauge::SpeedGauge(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("outlet-speed-gauge"));
  setMinimumSize(60, 42);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void SpeedGauge::setState(double value, double scale, bool running) {
  if (value == m_value && scale == m_scale && running == m_running) return;
  m_value = value;
  m_scale = scale;
  m_running = running;
  update();
}

QPointF SpeedGauge::needleEnd(QSizeF area, double fraction) {
  const QPointF centre(area.width() / 2, area.height() * 0.78);
  const double r = std::min(area.width() * 0.4, area.height() * 0.58);
  const double angle = M_PI * (1.0 - fraction);
  return {centre.x() + std::cos(angle) * (r - 17), centre.y() - std::sin(angle) * (r - 17)};
}

void SpeedGauge::paintEvent(QPaintEvent*) {
  // The 130 by 92 drawing scaled to fit the widget, centred.
  const double factor = std::min(width() / 130.0, height() / 92.0);
  const QSizeF area(130 * factor, 92 * factor);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate((width() - area.width()) / 2, (height() - area.height()) / 2);
  const QPointF centre(area.width() / 2, area.height() * 0.78);
  const double r = std::min(area.width() * 0.4, area.height() * 0.58);
  double fraction = m_scale > 0 && std::isfinite(m_value) ? m_value / m_scale : 0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  const QRectF circle(centre.x() - r, centre.y() - r, 2 * r, 2 * r);
  painter.setPen(QPen(QColor(255, 255, 255, 30), 11, Qt::SolidLine, Qt::RoundCap));
  painter.drawArc(circle, 180 * 16, -180 * 16);
  if (fraction > 0) {
    // Green, blue, amber once around clockwise from the right end; the
    // gradient turns counter-clockwise, so the stops are mirrored.
    QConicalGradient sweep(centre, 0);
    sweep.setColorAt(0.0, kSpeedAmber);
    sweep.setColorAt(0.5, kSpeedBlue);
    sweep.setColorAt(1.0, kSpeedGreen);
    painter.setPen(QPen(QBrush(sweep), 11, Qt::SolidLine, Qt::RoundCap));
    painter.drawArc(circle, 180 * 16, -int(std::lround(fraction * 180 * 16)));
  }
  painter.setPen(QPen(AppTheme::shared().colors.primaryText, 3, Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(centre, needleEnd(area, fraction));
  painter.setPen(Qt::NoPen);
  painter.setBrush(m_running ? kSpeedBlue : kSpeedGreen);
  painter.drawEllipse(centre, 7, 7);
}

CompactMetric::CompactMetric(const QString& objectName, const QString& arrow, const QColor& color,
                             QWidget* parent)
    : QWidget(parent), m_arrow(arrow), m_color(color) {
  setObjectName(objectName);
  setMinimumHeight(18);
}

void CompactMetric::setTexts(const QString& label, const QString& value) {
  m_label = label;
  m_value = value;
  setAccessibleName(m_arrow + QLatin1Char(' ') + label + QLatin1Char(' ') + value);
  update();
}

void CompactMetric::paintEvent(QPaintEvent*) {
  const AppTheme& theme = AppTheme::shared();
  QPainter painter(this);
  if (isTwoLines()) {
    painter.setFont(theme.font(10));
    painter.setPen(theme.colors.secondaryText);
    painter.drawText(
        QRect(0, 0, width(), height() / 2), Qt::AlignLeft | Qt::AlignBottom,
        painter.fontMetrics().elidedText(m_arrow + QLatin1Char(' ') + m_label, Qt::ElideRight, width()));
    painter.setFont(AppTheme::monoFont(13, QFont::DemiBold));
    painter.setPen(m_color);
    painter.drawText(QRect(0, height() / 2, width(), height() / 2), Qt::AlignLeft | Qt::AlignTop,
                     painter.fontMetrics().elidedText(m_value, Qt::ElideRight, width()));
    return;
  }
  painter.setFont(AppTheme::monoFont(12, QFont::DemiBold));
  painter.setPen(m_color);
  painter.drawText(
      rect(), Qt::AlignLeft | Qt::AlignVCenter,
      painter.fontMetrics().elidedText(m_arrow + QLatin1Char(' ') + m_value, Qt::ElideRight, width()));
}

SpeedTestCard::SpeedTestCard(const DashboardSources& sources, QWidget* parent)
    : QWidget(parent), m_sources(sources) {
  setObjectName(QStringLiteral("outlet-speed-card"));
  const AppTheme& theme = AppTheme::shared();
  m_forms = new QStackedLayout(this);
  m_full = new QWidget(this);
  auto* fullRow = new QHBoxLayout(m_full);
  fullRow->setContentsMargins(4, 4, 4, 4);
  fullRow->setSpacing(6);
  auto* gaugeArea = new QWidget(m_full);
  auto* gaugeStack = new QVBoxLayout(gaugeArea);
  gaugeStack->setContentsMargins(0, 0, 0, 0);
  m_gauge = new SpeedGauge(gaugeArea);
  gaugeStack->addWidget(m_gauge);
  m_value = new QLabel(gaugeArea);
  m_value->setObjectName(QStringLiteral("outlet-speed-value"));
  m_value->setAlignment(Qt::AlignCenter);
  m_value->setFont(AppTheme::monoFont(15, QFont::Bold));
  m_phase = new QLabel(gaugeArea);
  m_phase->setAlignment(Qt::AlignCenter);
  m_phase->setFont(theme.font(10));
  m_phase->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.colors.secondaryText)));
  gaugeStack->addWidget(m_value);
  gaugeStack->addWidget(m_phase);
  gaugeStack->setSpacing(0);
  fullRow->addWidget(gaugeArea, 11);
  auto* right = new QVBoxLayout;
  right->setSpacing(2);
  auto* header = new QHBoxLayout;
  m_header = new QLabel(m_full);
  m_header->setFont(theme.font(12, QFont::DemiBold));
  header->addWidget(m_header, 1);
  m_run = makeRunButton(m_full, QStringLiteral("outlet-speed-run"));
  header->addWidget(m_run);
  right->addLayout(header);
  m_download = new CompactMetric(QStringLiteral("outlet-speed-download"), QStringLiteral("\u2193"),
                                 kSpeedGreen, m_full);
  m_upload =
      new CompactMetric(QStringLiteral("outlet-speed-upload"), QStringLiteral("\u2191"), kSpeedBlue, m_full);
  right->addWidget(m_download, 1);
  right->addWidget(m_upload, 1);
  m_status = new QLabel(m_full);
  m_status->setObjectName(QStringLiteral("outlet-speed-status"));
  m_status->setTextFormat(Qt::PlainText);
  m_status->setWordWrap(true);
  m_status->setFont(theme.font(10));
  right->addWidget(m_status);
  fullRow->addLayout(right, 12);

  m_compactForm = new QWidget(this);
  auto* line = new QHBoxLayout(m_compactForm);
  line->setContentsMargins(8, 2, 4, 2);
  m_compactIcon = new QLabel(AppTheme::icon(DashboardGlyph::speed), m_compactForm);
  m_compactIcon->setFont(AppTheme::iconFont(18));
  m_compactIcon->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(kSpeedGreen)));
  m_compactText = new QLabel(m_compactForm);
  m_compactText->setObjectName(QStringLiteral("outlet-speed-compact-text"));
  m_compactText->setTextFormat(Qt::PlainText);
  m_compactText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_compactRun = makeRunButton(m_compactForm, QStringLiteral("outlet-speed-run-compact"));
  line->addWidget(m_compactIcon);
  line->addWidget(m_compactText, 1);
  line->addWidget(m_compactRun);
  m_forms->addWidget(m_full);
  m_forms->addWidget(m_compactForm);

  for (QToolButton* button : {m_run, m_compactRun})
    connect(button, &QToolButton::clicked, this, &SpeedTestCard::run);
  m_animation.setDuration(480);
  m_animation.setEasingCurve(QEasingCurve::OutCubic);
  connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    m_shown = value.toDouble();
    m_gauge->setState(m_shown, speedGaugeScale(m_target), m_running);
    m_value->setText(formatMbps(m_shown));
  });
  if (m_sources.vm) connect(m_sources.vm, &StateNotifier::changed, this, &SpeedTestCard::refresh);
  if (m_sources.speedTestGate)
    connect(m_sources.speedTestGate, &StateNotifier::changed, this, &SpeedTestCard::refresh);
  refresh();
}

QToolButton* SpeedTestCard::runButton() const { return m_compact ? m_compactRun : m_run; }

void SpeedTestCard::setCompact(bool compact) {
  if (compact == m_compact) return;
  m_compact = compact;
  m_forms->setCurrentWidget(compact ? m_compactForm : m_full);
  refresh();
}

std::optional<double> SpeedTestCard::downloadFigure() const {
  if (m_progress) return m_progress->downloadMbps;
  if (m_result) return m_result->downloadMbps;
  return std::nullopt;
}

std::optional<double> SpeedTestCard::uploadFigure() const {
  if (m_progress) return m_progress->uploadMbps;
  if (m_result) return m_result->uploadMbps;
  return std::nullopt;
}

double SpeedTestCard::gaugeValue() const {
  double value = 0;
  if (m_progress && m_progress->phase == SpeedTestPhase::upload)
    value = m_progress->uploadMbps;
  else
    value = downloadFigure().value_or(0);
  return std::isfinite(value) && value > 0 ? value : 0;
}

QString SpeedTestCard::headerText() const { return m_header->text(); }
QString SpeedTestCard::compactText() const { return m_compactText->text(); }
QString SpeedTestCard::shownValueText() const { return formatMbps(m_target); }
bool SpeedTestCard::statusLineShown() const { return !m_status->isHidden(); }
QString SpeedTestCard::statusText() const { return statusLineShown() ? m_status->text() : QString(); }

void SpeedTestCard::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) refresh();
}

void SpeedTestCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refresh();
}

void SpeedTestCard::paintEvent(QPaintEvent*) { paintDashboardPanel(this, floatingPanelFill()); }

void SpeedTestCard::run() {
  // One run at a time, also across cards: a dropped card's run goes on.
  if (m_running || (m_sources.speedTestGate && m_sources.speedTestGate->value())) return;
  m_running = true;
  m_progress = SpeedTestProgress::starting();
  m_error.reset();
  m_result.reset();
  if (m_sources.speedTestGate) m_sources.speedTestGate->set(true);
  refresh();
  const std::optional<int> port = m_sources.speedTestPort ? m_sources.speedTestPort() : std::nullopt;
  QPointer<SpeedTestCard> self(this);
  auto report = [self](const SpeedTestProgress& progress) {
    if (self) self->onProgress(progress);
  };
  SharedResult<SpeedTestResult> outcome =
      SharedResult<SpeedTestResult>::run(speedTestCardRun(port, m_sources.speedTest, std::move(report)));
  QPointer<SpeedTestGate> gate(m_sources.speedTestGate);
  outcome.onDone([self, gate, outcome] {
    if (gate) gate->set(false);
    std::optional<SpeedTestResult> result;
    try {
      result = outcome.get();
    } catch (...) {
      qDebug().noquote() << QStringLiteral("Speed test failed: ") + errorText(std::current_exception());
    }
    if (self) self->onFinished(result);
  });
}

void SpeedTestCard::settleGauge() {
  if (m_animation.state() == QAbstractAnimation::Running) m_animation.setCurrentTime(m_animation.duration());
}

void SpeedTestCard::onProgress(const SpeedTestProgress& progress) {
  if (!m_running) return;
  m_progress = progress;
  refresh();
}

void SpeedTestCard::onFinished(std::optional<SpeedTestResult> result) {
  if (result) {
    m_result = result;
    m_progress = SpeedTestProgress{SpeedTestPhase::done, result->downloadMbps, result->uploadMbps};
  } else {
    m_error =
        viewText(this, "Speed test servers are unavailable. Try again later; your connection may still work.",
                 "测速服务暂不可用，请稍后重试；这不代表当前连接不可用。");
  }
  m_running = false;
  refresh();
}

void SpeedTestCard::refresh() {
  const auto tr = [this](const char* en, const char* zh) { return viewText(this, en, zh); };
  const MihomoStatus status = m_sources.vm ? m_sources.vm->value().status : MihomoStatus::disconnected;
  const bool elsewhere = m_sources.speedTestGate && m_sources.speedTestGate->value() && !m_running;
  const bool enabled = speedTestRunEnabled(status, m_running || elsewhere);
  const QString runLabel = m_running ? tr("Testing", "测速中") : tr("Speed test", "测速");
  for (QToolButton* button : {m_run, m_compactRun}) {
    button->setEnabled(enabled);
    button->setIcon(glyphIcon(m_running ? DashboardGlyph::stop : DashboardGlyph::play,
                              enabled ? kSpeedGreen : AppTheme::shared().colors.disabled, 16));
    button->setToolTip(runLabel);
    button->setAccessibleName(runLabel);
  }
  const QColor ink = m_error ? kSpeedRed : AppTheme::shared().colors.primaryText;
  m_header->setText(tr("Outlet test", "出口测速"));
  m_header->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(ink)));
  m_download->setTexts(tr("Download", "下载"), formatMbps(downloadFigure()));
  m_upload->setTexts(tr("Upload", "上传"), formatMbps(uploadFigure()));
  const std::optional<SpeedTestPhase> phase =
      m_progress ? std::optional<SpeedTestPhase>(m_progress->phase) : std::nullopt;
  m_phase->setText(speedPhaseLabel(phase, this));

  const bool statusShown = height() - 8 >= 108;
  m_status->setVisible(statusShown);
  if (m_error) {
    m_status->setText(*m_error);
    m_status->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(kSpeedRed)));
  } else {
    m_status->setStyleSheet(
        QStringLiteral("color: %1;").arg(cssColor(AppTheme::shared().colors.secondaryText)));
    if (m_running)
      m_status->setText(speedPhaseLabel(phase, this));
    else
      m_status->setText(tr("Latency", "延迟") + QStringLiteral("  ") +
                        (m_result ? QString::number(m_result->latencyMs) + QStringLiteral(" ms")
                                  : QStringLiteral("\u2014")));
  }
  m_compactText->setText(m_result ? QStringLiteral("\u2193 ") + formatMbps(m_result->downloadMbps) +
                                        QStringLiteral(" \u00B7 \u2191 ") + formatMbps(m_result->uploadMbps)
                                  : tr("Outlet speed test", "当前出口测速"));
  m_compactText->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(ink)));

  // The gauge and its figure move to the new value over 480 ms; the first showing starts from 0.
  const double target = gaugeValue();
  if (target != m_target || !m_shownOnce) {
    m_shownOnce = true;
    m_target = target;
    m_animation.stop();
    m_animation.setStartValue(m_shown);
    m_animation.setEndValue(target);
    m_animation.start();
  }
  m_gauge->setState(m_shown, speedGaugeScale(m_target), m_running);
  m_value->setText(formatMbps(m_shown));
}

}  // namespace zelk
