#include "features/traffic/views/traffic_timeline_card.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "core/i18n/desktop_locale_scope.h"
#include "core/i18n/figure_text.h"
#include "platform/reduced_motion.h"

namespace zelk {

namespace {

const QColor kTimelineAxisText(0x8A, 0x94, 0xA8);
const QColor kTimelineGrid(0xFF, 0xFF, 0xFF, 0x1A);
const QColor kTimelineTooltipFill(0x0F, 0x15, 0x25, 0xF2);
const QColor kTimelineTooltipBorder(0xFF, 0xFF, 0xFF, 0x24);

QString timelineTr(const QObject* context, const char* english, const char* chinese) {
  return DesktopI18nContext::tr(context, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

}  // namespace

TrafficBarChart::TrafficBarChart(Clock& clock, ReducedMotion& motion, QWidget* parent)
    : QWidget(parent), m_motion(motion), m_transition(clock, [this] { update(); }) {
  setObjectName(QStringLiteral("traffic-trend-chart"));
  setMouseTracking(true);
  setAccessibleName(QStringLiteral("traffic-trend-chart"));
  m_transition.finish();
}

void TrafficBarChart::setTimeline(const TrafficTimeline& timeline) {
  const std::size_t count = timeline.points.size();
  std::vector<std::pair<double, double>> from(count, {0.0, 0.0});
  for (std::size_t i = 0; i < count && i < m_to.size(); ++i) from[i] = shownHeights(int(i));
  m_from = std::move(from);
  m_to.clear();
  for (const TrafficTimelinePoint& point : timeline.points)
    m_to.emplace_back(point.proxyDownGb, point.proxyUpGb);
  m_timeline = timeline;
  if (m_hovered >= int(count)) m_hovered = -1;
  // The bars grow once the chart is seen, not while it is still hidden.
  if (isVisible()) {
    startTransition();
  } else {
    m_pending = true;
    m_transition.rewind();
  }
  update();
}

void TrafficBarChart::startTransition() {
  m_pending = false;
  m_transition.start(m_motion.reduced());
}

void TrafficBarChart::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (m_pending) startTransition();
}

void TrafficBarChart::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) update();
  QWidget::changeEvent(event);
}

double TrafficBarChart::maxY() const { return std::max(1.0, m_timeline.peakGb() * 1.2); }

std::vector<double> TrafficBarChart::gridValues() const {
  const double top = maxY();
  // About four lines; labels are whole numbers, so no finer step than 1.
  const double raw = top / 4.0;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double step = magnitude * 10.0;
  for (const double factor : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (magnitude * factor >= raw) {
      step = magnitude * factor;
      break;
    }
  }
  step = std::max(1.0, step);
  std::vector<double> values;
  for (double value = 0; value <= top + 1e-9; value += step) values.push_back(value);
  return values;
}

QRectF TrafficBarChart::plotRect() const {
  return QRectF(kAxisWidth, kTopMargin, std::max(0, width() - kAxisWidth),
                std::max(0, height() - kTopMargin - kBottomAxisHeight));
}

double TrafficBarChart::slotWidth() const {
  const std::size_t count = m_timeline.points.size();
  return count == 0 ? 0.0 : plotRect().width() / double(count);
}

int TrafficBarChart::barWidth() const {
  const std::size_t count = m_timeline.points.size();
  if (count == 0) return 0;
  return std::clamp((width() - 32) / int(count) / 2, 24, 64);
}

std::pair<double, double> TrafficBarChart::shownHeights(int index) const {
  if (index < 0 || std::size_t(index) >= m_to.size()) return {0.0, 0.0};
  const double t = m_transition.progress();
  const auto& from = m_from[std::size_t(index)];
  const auto& to = m_to[std::size_t(index)];
  return {from.first + (to.first - from.first) * t, from.second + (to.second - from.second) * t};
}

QRectF TrafficBarChart::barRect(int index) const {
  const QRectF plot = plotRect();
  const auto [down, up] = shownHeights(index);
  const double height = plot.height() * std::clamp((down + up) / maxY(), 0.0, 1.0);
  const double centre = plot.left() + slotWidth() * (index + 0.5);
  const double width = barWidth();
  return QRectF(centre - width / 2.0, plot.bottom() - height, width, height);
}

QString TrafficBarChart::bottomLabel(const QString& day) { return day.size() > 4 ? day.right(5) : day; }

QString TrafficBarChart::tooltipText(int index) const {
  if (index < 0 || std::size_t(index) >= m_timeline.points.size()) return {};
  const TrafficTimelinePoint& point = m_timeline.points[std::size_t(index)];
  const QString download = timelineTr(this, "Download", "下行");
  const bool rightToLeft = download.isRightToLeft();
  const auto figure = [rightToLeft](double gb) {
    return figureInSentence(QString::number(gb, 'f', 1) + QStringLiteral(" GB"), rightToLeft);
  };
  return point.day + QLatin1Char('\n') + download + QLatin1Char(' ') + figure(point.proxyDownGb) +
         QLatin1Char('\n') + timelineTr(this, "Upload", "上行") + QLatin1Char(' ') + figure(point.proxyUpGb);
}

void TrafficBarChart::hoverBar(int index) {
  const int hovered = index >= 0 && std::size_t(index) < m_timeline.points.size() ? index : -1;
  if (hovered == m_hovered) return;
  m_hovered = hovered;
  update();
}

int TrafficBarChart::barAt(const QPointF& point) const {
  const QRectF plot = plotRect();
  const double slot = slotWidth();
  if (slot <= 0 || point.x() < plot.left() || point.x() >= plot.right() || point.y() > plot.bottom())
    return -1;
  return std::min(int((point.x() - plot.left()) / slot), int(m_timeline.points.size()) - 1);
}

QRectF TrafficBarChart::tooltipRect() const {
  if (m_hovered < 0) return {};
  QFont font = this->font();
  font.setPixelSize(12);
  const QFontMetrics metrics(font);
  const QRect text = metrics.boundingRect(QRect(0, 0, kTooltipWidth - 16, 1000),
                                          Qt::AlignHCenter | Qt::TextWordWrap, tooltipText(m_hovered));
  const QSizeF size(kTooltipWidth, text.height() + 12);
  const QRectF bar = barRect(m_hovered);
  QRectF box(bar.center().x() - size.width() / 2.0, bar.top() - kTooltipGap - size.height(), size.width(),
             size.height());
  // Kept inside the chart so that a tall bar's tooltip stays readable.
  box.moveLeft(std::clamp(box.left(), 0.0, std::max(0.0, width() - box.width())));
  box.moveTop(std::max(0.0, box.top()));
  return box;
}

void TrafficBarChart::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF plot = plotRect();
  const double top = maxY();

  QFont axisFont = font();
  axisFont.setPixelSize(11);
  painter.setFont(axisFont);
  QPen grid(kTimelineGrid, 1);
  grid.setDashPattern({3.0, 3.0});
  for (const double value : gridValues()) {
    const double y = plot.bottom() - plot.height() * value / top;
    painter.setPen(grid);
    painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
    painter.setPen(kTimelineAxisText);
    // The time runs left to right in every language: the figures stay against
    // the plot whatever direction the painter takes from the application.
    painter.drawText(QRectF(0, y - 8, kAxisWidth - 6, 16),
                     Qt::AlignAbsolute | Qt::AlignRight | Qt::AlignVCenter,
                     QString::number(std::trunc(value), 'f', 0));
  }

  const double slot = slotWidth();
  for (int i = 0; i < int(m_timeline.points.size()); ++i) {
    const QRectF bar = barRect(i);
    painter.setPen(kTimelineAxisText);
    painter.drawText(QRectF(plot.left() + slot * i, plot.bottom() + 4, slot, kBottomAxisHeight - 4),
                     Qt::AlignHCenter | Qt::AlignTop, bottomLabel(m_timeline.points[std::size_t(i)].day));
    if (bar.height() <= 0) continue;
    const auto [down, up] = shownHeights(i);
    const double total = down + up;
    const double downHeight = total > 0 ? bar.height() * down / total : 0.0;
    QPainterPath shape;
    shape.addRoundedRect(bar, 5, 5);
    painter.save();
    painter.setClipPath(shape);
    painter.fillRect(QRectF(bar.left(), bar.bottom() - downHeight, bar.width(), downHeight), kDownloadColor);
    painter.fillRect(QRectF(bar.left(), bar.top(), bar.width(), bar.height() - downHeight), kUploadColor);
    painter.restore();
  }

  if (m_hovered >= 0) {
    const QRectF box = tooltipRect();
    painter.setPen(QPen(kTimelineTooltipBorder, 1));
    painter.setBrush(kTimelineTooltipFill);
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    QFont tipFont = font();
    tipFont.setPixelSize(12);
    painter.setFont(tipFont);
    painter.setPen(QColor(0xE5, 0xE7, 0xEB));
    painter.drawText(box.adjusted(8, 6, -8, -6), Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextWordWrap,
                     tooltipText(m_hovered));
  }
}

void TrafficBarChart::mouseMoveEvent(QMouseEvent* event) {
  hoverBar(barAt(event->position()));
  QWidget::mouseMoveEvent(event);
}

void TrafficBarChart::leaveEvent(QEvent* event) {
  hoverBar(-1);
  QWidget::leaveEvent(event);
}

TrafficTimelineCard::TrafficTimelineCard(Clock& clock, ReducedMotion& motion, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("traffic-trend"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 12);
  column->setSpacing(12);

  auto* stats = new QHBoxLayout;
  stats->setSpacing(32);
  const char* keys[] = {"traffic-trend-peak", "traffic-trend-average", "traffic-trend-total"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto* stat = new QVBoxLayout;
    stat->setSpacing(2);
    m_statLabels[i] = new QLabel(this);
    m_statLabels[i]->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 11px;"));
    m_statValues[i] = new QLabel(this);
    m_statValues[i]->setObjectName(QString::fromLatin1(keys[i]));
    m_statValues[i]->setStyleSheet(QStringLiteral("color: #E5E7EB; font-size: 16px; font-weight: 600;"));
    stat->addWidget(m_statLabels[i]);
    stat->addWidget(m_statValues[i]);
    stats->addLayout(stat);
  }
  stats->addStretch(1);
  column->addLayout(stats);

  m_chart = new TrafficBarChart(clock, motion, this);
  column->addWidget(m_chart, 1);

  auto* legend = new QHBoxLayout;
  legend->setSpacing(6);
  legend->addStretch(1);
  const auto addEntry = [this, legend](const QColor& colour, QLabel*& label) {
    auto* square = new QLabel(this);
    square->setFixedSize(10, 10);
    square->setStyleSheet(QStringLiteral("background: %1; border-radius: 2px;").arg(colour.name()));
    label = new QLabel(this);
    label->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
    legend->addWidget(square);
    legend->addWidget(label);
    legend->addSpacing(12);
  };
  addEntry(TrafficBarChart::kDownloadColor, m_downloadLegend);
  addEntry(TrafficBarChart::kUploadColor, m_uploadLegend);
  legend->addStretch(1);
  column->addLayout(legend);
  retranslate();
  setTimeline({});
}

QString TrafficTimelineCard::gb(double value) {
  return QString::number(value, 'f', 1) + QStringLiteral(" GB");
}

QString TrafficTimelineCard::text(const char* english, const char* chinese) const {
  return timelineTr(this, english, chinese);
}

void TrafficTimelineCard::setTimeline(const TrafficTimeline& timeline) {
  m_statValues[0]->setText(gb(timeline.peakGb()));
  m_statValues[1]->setText(gb(timeline.averageGb()));
  m_statValues[2]->setText(gb(timeline.totalGb()));
  m_chart->setTimeline(timeline);
}

void TrafficTimelineCard::retranslate() {
  // Rows are found by their Chinese text, which the week's sum shares with
  // the connections page's "Total traffic": a row of its own makes the
  // other languages read "Total" here.
  const QString labels[] = {text("Peak", "峰值"), text("Average", "平均"),
                            DesktopI18nContext::trKey(this, QStringLiteral("traffic.weekTotal"))};
  for (std::size_t i = 0; i < 3; ++i) {
    m_statLabels[i]->setText(labels[i]);
    m_statValues[i]->setAccessibleName(labels[i]);
  }
  m_downloadLegend->setText(text("Download", "下行"));
  m_uploadLegend->setText(text("Upload", "上行"));
  m_chart->setAccessibleName(DesktopI18nContext::trKey(this, QStringLiteral("traffic.proxyTrend")));
}

void TrafficTimelineCard::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

}  // namespace zelk
