#include "features/connect/views/traffic_chart.h"

#include <algorithm>
#include <cmath>

#include <QAccessible>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "ui/widgets/painted_direction.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "core/i18n/desktop_locale_scope.h"

namespace zelk {

namespace {

const QColor kDirectColor(0x3B, 0x82, 0xF6);
const QColor kProxyColor(0x22, 0xC5, 0x5E);
constexpr int kMaxSamples = 60;

QString chartText(const QObject* context, const char* english, const char* chinese) {
  return DesktopI18nContext::tr(context, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

// The newest 60 samples, each as drawn.
std::vector<double> cleanSamples(const std::vector<double>& values) {
  const std::size_t skip = values.size() > kMaxSamples ? values.size() - kMaxSamples : 0;
  std::vector<double> out;
  out.reserve(values.size() - skip);
  for (std::size_t i = skip; i < values.size(); ++i) out.push_back(trafficChartSample(values[i]));
  return out;
}

double lastSample(const std::vector<double>& values) {
  return values.empty() ? 0.0 : trafficChartSample(values.back());
}

// Mid-transition values: the old data moving linearly towards the new; a
// series whose length changed jumps (there is nothing to move from).
std::vector<double> blend(const std::vector<double>& from, const std::vector<double>& to, double t) {
  if (t >= 1 || from.size() != to.size()) return to;
  std::vector<double> out(to.size());
  for (std::size_t i = 0; i < to.size(); ++i) out[i] = from[i] + (to[i] - from[i]) * t;
  return out;
}

}  // namespace

double trafficChartSample(double value) { return std::isfinite(value) && value > 0 ? value : 0.0; }

TrafficChartRange trafficChartRange(const std::vector<double>& direct, const std::vector<double>& proxy) {
  const int n = std::clamp(static_cast<int>(std::max(direct.size(), proxy.size())), 2, kMaxSamples);
  double top = 0;
  for (const auto* series : {&direct, &proxy}) {
    for (double v : *series) top = std::max(top, trafficChartSample(v));
  }
  // Head room above the peak; an idle chart keeps a unit scale so zeros lie flat.
  return {n - 1, top > 0 ? top * 1.15 : 1.0};
}

QString trafficChartCompactFigures(const QObject* context, const std::vector<double>& direct,
                                   const std::vector<double>& proxy) {
  return chartText(context, "Direct", "直连") + QLatin1Char(' ') +
         QString::number(lastSample(direct), 'f', 1) + QStringLiteral("  ") +
         chartText(context, "Proxy", "代理") + QLatin1Char(' ') + QString::number(lastSample(proxy), 'f', 1) +
         QStringLiteral(" MB/s");
}

TrafficSeriesPaths trafficSeriesPaths(const std::vector<double>& values, TrafficChartRange range,
                                      QSizeF size) {
  TrafficSeriesPaths paths;
  const double w = size.width();
  const double h = size.height();
  const std::size_t count = std::min<std::size_t>(values.size(), kMaxSamples);
  if (count == 0 || w <= 0 || h <= 0) return paths;
  const double xMax = std::max(range.xMax, 1);
  const double yMax = range.yMax > 0 && std::isfinite(range.yMax) ? range.yMax : 1.0;
  auto point = [&](std::size_t i) {
    const double v = std::min(trafficChartSample(values[i]), yMax);
    return QPointF(static_cast<double>(i) / xMax * w, h - v / yMax * h);
  };
  paths.line.moveTo(point(0));
  for (std::size_t i = 1; i < count; ++i) paths.line.lineTo(point(i));
  paths.area = paths.line;
  paths.area.lineTo(point(count - 1).x(), h);
  paths.area.lineTo(0, h);
  paths.area.closeSubpath();
  return paths;
}

// ---- legend entry ----

TrafficChartLegend::TrafficChartLegend(QColor color, QString label, QWidget* parent)
    : QWidget(parent), m_color(std::move(color)), m_label(std::move(label)) {
  setAccessibleName(m_label);
  setFont(AppTheme::shared().font(11));
}

void TrafficChartLegend::setLabel(const QString& label) {
  m_label = label;
  setAccessibleName(label);
  updateGeometry();
  update();
}

QSize TrafficChartLegend::sizeHint() const {
  // The label's exact width rounded up: a whole-pixel advance can fall a
  // fraction short of what the eliding in paintEvent measures.
  const int text = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(m_label))) + 1;
  return {10 + 6 + text, std::max(fontMetrics().height(), 12)};
}

void TrafficChartLegend::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  const int cy = height() / 2;
  const QRect bar(rtl ? width() - 10 : 0, cy - 1, 10, 2);
  p.fillRect(bar, m_color);
  p.setPen(AppTheme::shared().colors.secondaryText);
  const QRect textRect = rtl ? QRect(0, 0, width() - 16, height()) : QRect(16, 0, width() - 16, height());
  p.drawText(textRect, leadingAlignment(layoutDirection()),
             fontMetrics().elidedText(m_label, Qt::ElideRight, textRect.width()));
}

// ---- the plot ----

class TrafficChart24h::Plot final : public QWidget {
 public:
  explicit Plot(TrafficChart24h& chart) : QWidget(&chart), m_chart(chart) {
    setObjectName(QStringLiteral("trafficChartPlot"));
    // The time axis runs left to right in every language.
    setLayoutDirection(Qt::LeftToRight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumHeight(24);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    m_chart.paintPlot(p, size());
  }

 private:
  TrafficChart24h& m_chart;
};

// The compact row's figures, scaled down until they fit.
class TrafficChart24h::Figures final : public QWidget {
 public:
  explicit Figures(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("trafficChartFigures"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  }
  void setText(const QString& text) {
    m_text = text;
    setAccessibleName(text);
    update();
  }
  QString text() const { return m_text; }
  QSize sizeHint() const override { return {QFontMetrics(font()).horizontalAdvance(m_text), 18}; }
  QSize minimumSizeHint() const override { return {24, 14}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QFont f = AppTheme::monoFont(12, QFont::DemiBold);
    const int natural = QFontMetrics(f).horizontalAdvance(m_text);
    if (natural > width() && natural > 0) f.setPointSizeF(std::max(5.0, 12.0 * width() / natural));
    p.setFont(f);
    p.setPen(kDirectColor);
    p.drawText(rect(), trailingAlignment(layoutDirection()), m_text);
  }

 private:
  QString m_text;
};

TrafficChart24h::TrafficChart24h(Clock& clock, QWidget* parent)
    : QWidget(parent), m_clock(clock), m_timer(clock.createTimer()) {
  setObjectName(QStringLiteral("trafficChart"));
  const AppTheme& theme = AppTheme::shared();
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);

  m_full = new QWidget(this);
  auto* column = new QVBoxLayout(m_full);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  m_title = new OverflowTooltipText({}, m_full);
  m_title->setObjectName(QStringLiteral("trafficChartTitle"));
  m_title->setFont(theme.font(12, QFont::DemiBold));
  m_title->setColor(theme.colors.primaryText);
  m_title->setAlwaysShowTooltip(true);
  column->addWidget(m_title);
  m_plot = new Plot(*this);
  m_plot->setParent(m_full);
  column->addWidget(m_plot, 1);
  auto* legend = new QHBoxLayout;
  legend->setSpacing(14);
  m_directLegend = new TrafficChartLegend(kDirectColor, {}, m_full);
  m_directLegend->setObjectName(QStringLiteral("trafficChartDirectLegend"));
  m_proxyLegend = new TrafficChartLegend(kProxyColor, {}, m_full);
  m_proxyLegend->setObjectName(QStringLiteral("trafficChartProxyLegend"));
  legend->addWidget(m_directLegend);
  legend->addWidget(m_proxyLegend);
  legend->addStretch(1);
  column->addLayout(legend);
  stack->addWidget(m_full);

  m_row = new QWidget(this);
  m_row->setObjectName(QStringLiteral("trafficChartCompact"));
  auto* row = new QHBoxLayout(m_row);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  m_rowTitle = new OverflowTooltipText({}, m_row);
  m_rowTitle->setObjectName(QStringLiteral("trafficChartCompactTitle"));
  m_rowTitle->setFont(theme.font(12, QFont::DemiBold));
  m_rowTitle->setColor(theme.colors.primaryText);
  m_rowTitle->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  row->addWidget(m_rowTitle);
  m_rowFigures = new Figures(m_row);
  row->addWidget(m_rowFigures, 1);
  stack->addWidget(m_row);
  m_row->hide();

  m_direct = m_fromDirect = {};
  m_range = m_fromRange = trafficChartRange({}, {});
  retranslate();
}

TrafficChart24h::~TrafficChart24h() = default;

void TrafficChart24h::setData(std::vector<double> direct, std::vector<double> proxy, QString peakLabel,
                              QString averageLabel, bool compact) {
  direct = cleanSamples(direct);
  proxy = cleanSamples(proxy);
  if (direct != m_direct || proxy != m_proxy) {
    // Start from what is on screen now, so a sample arriving mid-transition
    // does not make the lines jump.
    m_fromDirect = shownDirect();
    m_fromProxy = shownProxy();
    m_fromRange = shownRange();
    m_direct = std::move(direct);
    m_proxy = std::move(proxy);
    m_range = trafficChartRange(m_direct, m_proxy);
    m_started = m_clock.monotonic();
    m_timer->start(kFrame, true, [this] { onFrame(); });
  }
  m_peakLabel = std::move(peakLabel);
  m_averageLabel = std::move(averageLabel);
  if (compact != m_compact) {
    m_compact = compact;
    m_full->setVisible(!compact);
    m_row->setVisible(compact);
  }
  retranslate();
  m_plot->update();
}

double TrafficChart24h::progress() const {
  if (!m_timer->isActive()) return 1.0;
  const double elapsed = static_cast<double>((m_clock.monotonic() - m_started).count());
  return std::clamp(elapsed / static_cast<double>(kTransition.count()), 0.0, 1.0);
}

bool TrafficChart24h::animating() const { return m_timer->isActive(); }

std::vector<double> TrafficChart24h::shownDirect() const { return blend(m_fromDirect, m_direct, progress()); }
std::vector<double> TrafficChart24h::shownProxy() const { return blend(m_fromProxy, m_proxy, progress()); }

TrafficChartRange TrafficChart24h::shownRange() const {
  const double t = progress();
  if (t >= 1) return m_range;
  return {m_range.xMax, m_fromRange.yMax + (m_range.yMax - m_fromRange.yMax) * t};
}

void TrafficChart24h::onFrame() {
  if (progress() >= 1) m_timer->stop();
  if (!m_compact) m_plot->update();
}

void TrafficChart24h::paintPlot(QPainter& painter, QSizeF size) const {
  painter.setRenderHint(QPainter::Antialiasing, true);
  const TrafficChartRange range = shownRange();
  struct Series {
    std::vector<double> values;
    QColor color;
    double topAlpha;
  };
  const Series series[] = {{shownDirect(), kDirectColor, 0.40}, {shownProxy(), kProxyColor, 0.30}};
  for (const Series& s : series) {
    const TrafficSeriesPaths paths = trafficSeriesPaths(s.values, range, size);
    if (paths.line.isEmpty()) continue;
    QLinearGradient fill(0, 0, 0, size.height());
    QColor top = s.color;
    top.setAlphaF(static_cast<float>(s.topAlpha));
    QColor bottom = s.color;
    bottom.setAlpha(0);
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    painter.fillPath(paths.area, fill);
    painter.strokePath(paths.line, QPen(s.color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  }
}

void TrafficChart24h::retranslate() {
  const QString title = chartText(this, "Live traffic (last 60 seconds)", "实时流量（最近 60 秒）");
  const QString figures = chartText(this, "Peak", "峰值") + QLatin1Char(' ') + m_peakLabel +
                          QStringLiteral(" · ") + chartText(this, "Average", "平均") + QLatin1Char(' ') +
                          m_averageLabel;
  m_title->setText(title);
  m_title->setMessage(figures);
  m_plot->setAccessibleName(title);
  setAccessibleName(m_compact ? chartText(this, "Traffic", "实时流量") : title);
  setAccessibleDescription(figures);
  m_directLegend->setLabel(chartText(this, "Direct", "直连"));
  m_proxyLegend->setLabel(chartText(this, "Proxy", "代理"));
  m_rowTitle->setText(chartText(this, "Traffic", "实时流量"));
  m_rowTitle->setMessage(title + QStringLiteral(" · ") + figures);
  m_rowTitle->setAlwaysShowTooltip(true);
  m_row->setToolTip(title + QStringLiteral(" · ") + figures);
  m_rowFigures->setText(trafficChartCompactFigures(this, m_direct, m_proxy));
}

void TrafficChart24h::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

}  // namespace zelk
