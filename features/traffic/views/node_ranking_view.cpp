#include "features/traffic/views/node_ranking_view.h"

#include <algorithm>

#include <QEvent>
#include <QGridLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>

#include "ui/widgets/confirmation_dialog.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "core/base/error_text.h"
#include "core/base/shared_result.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/mihomo/traffic_stats.h"
#include "features/nodes/views/node_cells.h"
#include "platform/reduced_motion.h"

namespace zelk {

NodeRankingBar::NodeRankingBar(Clock& clock, QWidget* parent)
    : QWidget(parent), m_transition(clock, [this] { update(); }) {
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  m_transition.finish();
}

void NodeRankingBar::setFill(double fill, const QColor& colour, bool immediate) {
  const double target = std::clamp(fill, 0.0, 1.0);
  m_colour = colour;
  if (target == m_to && !m_transition.running()) {
    update();
    return;
  }
  m_from = shownFill();
  m_to = target;
  m_transition.start(immediate);
}

double NodeRankingBar::shownFill() const { return m_from + (m_to - m_from) * m_transition.progress(); }

void NodeRankingBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const QRectF track(0, 0, width(), kHeight);
  painter.setBrush(kTrack);
  painter.drawRoundedRect(track, 4, 4);
  const double filled = track.width() * shownFill();
  if (filled <= 0) return;
  // The bar grows from the start of the line: from the right in a
  // right-to-left layout.
  const QRectF bar = layoutDirection() == Qt::RightToLeft ? QRectF(track.right() - filled, 0, filled, kHeight)
                                                          : QRectF(0, 0, filled, kHeight);
  painter.setBrush(m_colour);
  painter.drawRoundedRect(bar, 4, 4);
}

NodeRankingRow::NodeRankingRow(Clock& clock, QWidget* parent) : QWidget(parent) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 6, 0, 6);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(6);
  m_rank = new QLabel(this);
  m_rank->setFixedWidth(24);
  m_rank->setAlignment(Qt::AlignCenter);
  m_rank->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 13px; font-weight: 600;"));
  grid->addWidget(m_rank, 0, 0, 2, 1);
  m_nameLine = new QHBoxLayout;
  m_nameLine->setSpacing(8);
  m_name = new OverflowTooltipText(QString(), this);
  m_name->setColor(QColor(0xE5, 0xE7, 0xEB));
  m_name->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  m_nameLine->addWidget(m_name, 1);
  grid->addLayout(m_nameLine, 0, 1);
  m_bar = new NodeRankingBar(clock, this);
  grid->addWidget(m_bar, 1, 1);
  m_bytes = new QLabel(this);
  m_bytes->setMinimumWidth(72);
  m_bytes->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_bytes->setStyleSheet(QStringLiteral("color: #E5E7EB; font-size: 13px;"));
  grid->addWidget(m_bytes, 0, 2, 2, 1);
  grid->setColumnStretch(1, 1);
}

QString NodeRankingRow::nameText() const { return m_name->text(); }

void NodeRankingRow::setItem(int rank, const TrafficUsageItem& item, double fill, const QColor& colour,
                             bool immediate) {
  m_rank->setText(QString::number(rank));
  if (m_flag == nullptr || item.country != m_country) {
    delete m_flag;
    m_country = item.country;
    m_flag = new CountryFlag(item.country, 20, this);
    m_nameLine->insertWidget(0, m_flag);
  }
  m_name->setText(item.name);
  m_bytes->setText(TrafficStats::formatTotal(item.bytes));
  m_bar->setFill(fill, colour, immediate);
  setAccessibleName(item.name + QStringLiteral(", ") + m_bytes->text());
}

const std::vector<QColor>& NodeRankingView::palette() {
  static const std::vector<QColor> colours = {
      QColor(0x60, 0xA5, 0xFA), QColor(0x22, 0xC5, 0x5E), QColor(0xA7, 0x8B, 0xFA), QColor(0xFB, 0xBF, 0x24),
      QColor(0x22, 0xD3, 0xEE), QColor(0xF4, 0x72, 0xB6), QColor(0xFB, 0x92, 0x3C), QColor(0x2D, 0xD4, 0xBF),
      QColor(0x81, 0x8C, 0xF8), QColor(0xA3, 0xE6, 0x35)};
  return colours;
}

QString NodeRankingView::rowKey(const QString& name) {
  return QStringLiteral("node-ranking-") + name.trimmed().toLower();
}

NodeRankingView::NodeRankingView(State<std::vector<TrafficUsageItem>>& items, ResetRanking reset,
                                 std::function<void()> afterReset, Clock& clock, ReducedMotion& motion,
                                 QWidget* parent)
    : QWidget(parent),
      m_items(items),
      m_reset(std::move(reset)),
      m_afterReset(std::move(afterReset)),
      m_clock(clock),
      m_motion(motion) {
  setObjectName(QStringLiteral("traffic-ranking"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 12, 16, 12);
  column->setSpacing(8);
  auto* top = new QHBoxLayout;
  top->addStretch(1);
  m_resetButton = new QPushButton(this);
  m_resetButton->setObjectName(QStringLiteral("reset-node-ranking"));
  m_resetButton->setCursor(Qt::PointingHandCursor);
  m_resetButton->setMinimumHeight(30);
  m_resetButton->setStyleSheet(QStringLiteral(
      "QPushButton { color: #E5E7EB; background: transparent; border: 1px solid #262C3A; border-radius: 6px;"
      " padding: 0 12px; }"
      " QPushButton:disabled { color: #5A6478; }"));
  connect(m_resetButton, &QPushButton::clicked, this, &NodeRankingView::reset);
  top->addWidget(m_resetButton);
  column->addLayout(top);
  m_empty = new QLabel(this);
  m_empty->setObjectName(QStringLiteral("traffic-ranking-empty"));
  m_empty->setAlignment(Qt::AlignCenter);
  m_empty->setWordWrap(true);
  m_empty->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 13px;"));
  column->addWidget(m_empty, 1);
  // Ten rows need more height than a small window offers: they scroll
  // rather than stretch the page.
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("traffic-ranking-rows"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea, #traffic-ranking-content { background: transparent; }"));
  m_content = new QWidget(scroll);
  m_content->setObjectName(QStringLiteral("traffic-ranking-content"));
  m_rowsLayout = new QVBoxLayout(m_content);
  m_rowsLayout->setContentsMargins(0, 0, 0, 0);
  m_rowsLayout->setSpacing(4);
  m_rowsLayout->addStretch(1);
  scroll->setWidget(m_content);
  m_scroll = scroll;
  column->addWidget(scroll, 1);
  connect(&m_items, &StateNotifier::changed, this, &NodeRankingView::refresh);
  retranslate();
  refresh();
}

std::vector<NodeRankingRow*> NodeRankingView::rows() const {
  std::vector<NodeRankingRow*> shown;
  for (const QString& key : m_order) shown.push_back(m_rows.value(key));
  return shown;
}

void NodeRankingView::refresh() {
  const std::vector<TrafficUsageItem>& items = m_items.value();
  const std::size_t count = std::min<std::size_t>(items.size(), kShownRows);
  const double reference = count > 0 ? double(items.front().bytes) : 0.0;
  const bool immediate = m_motion.reduced();
  // Rows are kept by name, so a row that stays moves its bar from where it
  // stands; a new row grows from empty.
  std::vector<QString> order;
  QHash<QString, int> seen;
  QHash<QString, NodeRankingRow*> kept;
  for (std::size_t i = 0; i < count; ++i) {
    const TrafficUsageItem& item = items[i];
    const QString element = rowKey(item.name);
    const int nth = seen[element]++;
    const QString key = nth == 0 ? element : element + QLatin1Char('#') + QString::number(nth);
    NodeRankingRow* row = m_rows.take(key);
    if (row == nullptr) row = new NodeRankingRow(m_clock, m_content);
    row->setObjectName(element);
    const double fill = reference > 0 ? double(item.bytes) / reference : 0.0;
    row->setItem(int(i) + 1, item, fill, palette()[i % palette().size()], immediate);
    kept.insert(key, row);
    order.push_back(key);
  }
  for (NodeRankingRow* gone : std::as_const(m_rows)) delete gone;
  m_rows = std::move(kept);
  m_order = std::move(order);
  int position = 0;
  for (const QString& key : m_order) {
    NodeRankingRow* row = m_rows.value(key);
    m_rowsLayout->removeWidget(row);
    m_rowsLayout->insertWidget(position++, row);
    row->show();
  }
  m_empty->setVisible(count == 0);
  m_scroll->setVisible(count > 0);
  m_resetButton->setEnabled(count > 0 && !m_resetting);
}

void NodeRankingView::retranslate() {
  m_resetButton->setText(DesktopI18nContext::trKey(this, QStringLiteral("traffic.resetRanking")));
  m_resetButton->setAccessibleName(m_resetButton->text());
  m_empty->setText(DesktopI18nContext::trKey(this, QStringLiteral("traffic.emptyRanking")));
  m_scroll->setAccessibleName(DesktopI18nContext::trKey(this, QStringLiteral("traffic.nodeRanking")));
}

void NodeRankingView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

void NodeRankingView::setResetting(bool resetting) {
  m_resetting = resetting;
  m_resetButton->setEnabled(!m_items.value().empty() && !m_resetting);
}

void NodeRankingView::reset() {
  if (m_resetting || m_items.value().empty()) return;
  const QString title = DesktopI18nContext::trKey(this, QStringLiteral("traffic.resetRanking"));
  const SharedResult<bool> answer = showConfirmation(
      this,
      {title, DesktopI18nContext::trKey(this, QStringLiteral("traffic.resetRankingDescription")), title});
  QPointer<NodeRankingView> self(this);
  answer.onDone([self, answer] {
    if (!self || answer.error() || !answer.get()) return;
    self->setResetting(true);
    const SharedResult<> clearing = SharedResult<>::run(self->m_reset());
    clearing.onDone([self, clearing] {
      // A view that is gone lets the reset finish in the store and moves
      // nothing: the ranking shows the change with the next revision.
      if (!self) return;
      if (clearing.error()) {
        NoticeHost::showNotice(self, errorText(clearing.error()));
      } else if (self->m_afterReset) {
        self->m_afterReset();
      }
      self->setResetting(false);
    });
  });
}

}  // namespace zelk
