#include "features/connect/views/stats_2x2.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "ui/widgets/dashboard_icons.h"
#include "features/connect/views/dashboard_rules.h"
#include "features/connect/views/view_text.h"

namespace zelk {

namespace {

const char* const kStatCells[4] = {"latency", "download", "upload", "month"};

}  // namespace

Stats2x2::Stats2x2(State<DashboardVm>& vm, QWidget* parent) : QWidget(parent), m_vm(vm) {
  setObjectName(QStringLiteral("dashboard-stats"));
  setAttribute(Qt::WA_TranslucentBackground);
  const AppTheme& theme = AppTheme::shared();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(12);
  for (int i = 0; i < 4; ++i) {
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    Cell& cell = m_cells[i];
    cell.label = new QLabel(this);
    cell.label->setFont(theme.font(11));
    cell.label->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.colors.secondaryText)));
    cell.value = new QLabel(this);
    cell.value->setObjectName(QStringLiteral("dashboard-stat-%1").arg(QLatin1String(kStatCells[i])));
    cell.value->setFont(AppTheme::monoFont(18, QFont::DemiBold));
    cell.unit = new QLabel(this);
    cell.unit->setFont(theme.font(11));
    cell.unit->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.colors.secondaryText)));
    for (QLabel* label : {cell.label, cell.value, cell.unit}) label->setTextFormat(Qt::PlainText);
    auto* line = new QHBoxLayout;
    line->setSpacing(3);
    line->addWidget(cell.value, 0, Qt::AlignBaseline);
    line->addWidget(cell.unit, 0, Qt::AlignBaseline);
    line->addStretch(1);
    column->addWidget(cell.label);
    column->addLayout(line);
    row->addLayout(column, 1);
  }
  connect(&vm, &StateNotifier::changed, this, &Stats2x2::refresh);
  refresh();
}

const Stats2x2::Cell* Stats2x2::cell(const QString& name) const {
  for (int i = 0; i < 4; ++i) {
    if (name == QLatin1String(kStatCells[i])) return &m_cells[i];
  }
  return nullptr;
}

QString Stats2x2::valueText(const QString& name) const {
  return cell(name) ? cell(name)->value->text() : QString();
}
QString Stats2x2::unitText(const QString& name) const {
  return cell(name) ? cell(name)->unit->text() : QString();
}
QColor Stats2x2::valueColor(const QString& name) const {
  return cell(name) ? cell(name)->value->palette().color(QPalette::WindowText) : QColor();
}

void Stats2x2::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) refresh();
}

void Stats2x2::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitValues();
}

void Stats2x2::refresh() {
  const DashboardVm& vm = m_vm.value();
  const auto tr = [this](const char* en, const char* zh) { return viewText(this, en, zh); };
  const MetricText down = rateValue(vm.traffic.down);
  const MetricText up = rateValue(vm.traffic.up);
  const struct {
    QString label, value, unit;
    QColor color;
  } rows[4] = {
      {tr("Latency", "延迟"), latencyValue(vm.latencyMs), QStringLiteral("ms"),
       latencyColor(latencyClass(vm.latencyMs))},
      {tr("Download", "下载速率"), down.value, down.unit, {}},
      {tr("Upload", "上行速率"), up.value, up.unit, {}},
      {tr("This month", "本月流量"), monthTotalValue(vm.monthTotal), QStringLiteral("GB"), {}},
  };
  for (int i = 0; i < 4; ++i) {
    Cell& cell = m_cells[i];
    cell.label->setText(rows[i].label);
    cell.value->setText(rows[i].value);
    cell.unit->setText(rows[i].unit);
    const QColor color = rows[i].color.isValid() ? rows[i].color : AppTheme::shared().colors.primaryText;
    QPalette palette = cell.value->palette();
    palette.setColor(QPalette::WindowText, color);
    cell.value->setPalette(palette);
    cell.value->setAccessibleName(rows[i].label + QLatin1Char(' ') + rows[i].value + QLatin1Char(' ') +
                                  rows[i].unit);
  }
  fitValues();
}

// The value line shrinks to fit its cell.
void Stats2x2::fitValues() {
  const int cellWidth = std::max(20, (width() - 24 - 36) / 4);
  for (Cell& cell : m_cells) {
    QFont font = AppTheme::monoFont(18, QFont::DemiBold);
    const int unitWidth = cell.unit->fontMetrics().horizontalAdvance(cell.unit->text()) + 3;
    while (font.pointSize() > 8 &&
           QFontMetrics(font).horizontalAdvance(cell.value->text()) + unitWidth > cellWidth)
      font.setPointSize(font.pointSize() - 1);
    cell.value->setFont(font);
  }
}

void Stats2x2::paintEvent(QPaintEvent*) {
  paintDashboardPanel(this, floatingPanelFill());
  // Thin dividers between the four cells.
  QPainter painter(this);
  painter.setPen(AppTheme::shared().colors.divider);
  const qreal step = qreal(width() - 24) / 4;
  for (int i = 1; i < 4; ++i) {
    const qreal x = 12 + step * i - 6;
    painter.drawLine(QPointF(x, 12), QPointF(x, height() - 12));
  }
}

}  // namespace zelk
