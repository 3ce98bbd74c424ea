/*
 * Builds the traffic page and keeps its figures current. The constructor lays out widgets with no
 * text in them; retranslate() then gives them their text and ends in reload(), which reads the
 * summary and timeline from the queries and fills in the numbers. Later, a revisionChanged signal
 * from the queries runs reload() again, and a language change runs retranslate(). The constructor,
 * retranslate() and reload() address the label and value arrays by position, so a change to the
 * order of the cards has to be made in all three.
 */
#include "features/traffic/screens/traffic_screen.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/widgets/desktop_toolbar.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/toolbar_button.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/i18n/figure_text.h"
#include "core/mihomo/traffic_stats.h"
#include "features/traffic/providers/traffic_providers.h"
#include "features/traffic/views/node_ranking_view.h"
#include "features/traffic/views/traffic_timeline_card.h"
#include "platform/reduced_motion.h"

namespace zelk {

namespace {

constexpr char32_t kTrafficRefreshGlyph = 0xE5D5;
const QColor kTrafficAccent(0x3B, 0x82, 0xF6);
const QColor kTrafficSecondary(0x8A, 0x94, 0xA8);

// The key is both the object name and the stylesheet selector. Without the "#key" selector the
// border and background would cascade to the labels inside the card as well.
QFrame* trafficCard(const char* key, bool accented, QWidget* parent) {
  auto* card = new QFrame(parent);
  card->setObjectName(QString::fromLatin1(key));
  card->setStyleSheet(
      QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 10px; }")
          .arg(QString::fromLatin1(key),
               accented ? QStringLiteral("rgba(59,130,246,0.10)") : QStringLiteral("#131A2A"),
               accented ? QStringLiteral("rgba(59,130,246,0.35)") : QStringLiteral("#262C3A")));
  return card;
}

}  // namespace

// The given size is the upper limit: fit() goes down from it and never above it.
TrafficFittedValue::TrafficFittedValue(int pixelSize, QWidget* parent)
    : QLabel(parent), m_pixelSize(pixelSize) {
  setTextFormat(Qt::PlainText);
  QFont shown = font();
  shown.setPixelSize(pixelSize);
  shown.setWeight(QFont::DemiBold);
  setFont(shown);
}

void TrafficFittedValue::setValue(const QString& text) {
  setText(text);
  setAccessibleName(text);
  // New text in an unchanged width brings no resize event, so the fit has to be worked out here
  // too.
  fit();
}

// A plain QLabel asks for at least the width of its text, and the layout would then never make it
// narrow enough for fit() to act. The tiny width lets the card squeeze the label; the height stays
// the label's own.
QSize TrafficFittedValue::minimumSizeHint() const { return {8, QLabel::minimumSizeHint().height()}; }

void TrafficFittedValue::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  fit();
}

// Each run starts again from the full size, so a figure that was shrunk grows back when the card
// widens or the text gets shorter. With a full size of 17 the sizes 17 down to 10 are measured in
// turn, and 9 is taken unmeasured when none of them fits.
void TrafficFittedValue::fit() {
  QFont shown = font();
  int size = m_pixelSize;
  const int room = contentsRect().width();
  // Down to a readable floor; below it the label cuts rather than shrinks.
  while (size > 9) {
    shown.setPixelSize(size);
    // Before the first layout there may be no width to measure against; the full size is kept
    // then, and the next resize fits it properly.
    if (room <= 0 || QFontMetrics(shown).horizontalAdvance(text()) <= room) break;
    --size;
  }
  shown.setPixelSize(size);
  // Setting a font makes the label report a new size hint, which can bring another resize and so
  // another fit. Skipping an equal font ends that round.
  if (shown != font()) setFont(shown);
}

// The inputs are mostly references, so the queries, revision, node list, motion setting and clock
// must outlive the page.
TrafficScreen::TrafficScreen(TrafficScreenInputs inputs, QWidget* parent) : QWidget(parent), m_in(inputs) {
  setObjectName(QStringLiteral("traffic-page"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  m_refresh = new ToolbarButton(QString(), kTrafficRefreshGlyph, [this] { refresh(); });
  m_refresh->setObjectName(QStringLiteral("traffic-refresh"));
  m_toolbar = new DesktopToolbar(QString(), std::nullopt, {m_refresh}, this);
  m_toolbar->setObjectName(QStringLiteral("pageToolbar"));
  column->addWidget(m_toolbar);

  auto* body = new QVBoxLayout;
  body->setContentsMargins(16, 16, 16, 12);
  body->setSpacing(10);
  auto* cards = new QHBoxLayout;
  cards->setSpacing(12);
  const char* cardKeys[] = {"traffic-card-month", "traffic-card-total", "traffic-card-today-download",
                            "traffic-card-today-upload"};
  // Same order as m_values: two lines for each of the first two cards at 0 to 3, then one figure
  // for each day card at 4 and 5. reload() lists its figures in this order.
  const char* valueKeys[] = {"traffic-month-direct", "traffic-month-proxy",    "traffic-total-direct",
                             "traffic-total-proxy",  "traffic-today-download", "traffic-today-upload"};
  for (std::size_t i = 0; i < 4; ++i) {
    const bool accented = i == 0;
    QFrame* card = trafficCard(cardKeys[i], accented, this);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(6);
    m_cardLabels[i] = new OverflowTooltipText(QString(), card);
    m_cardLabels[i]->setColor(accented ? kTrafficAccent : kTrafficSecondary);
    layout->addWidget(m_cardLabels[i]);
    if (i < 2) {
      // Two lines: local direct, then proxied.
      for (std::size_t line = 0; line < 2; ++line) {
        auto* row = new QHBoxLayout;
        QLabel*& label = m_lineLabels[i * 2 + line];
        label = new QLabel(card);
        label->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
        auto*& value = m_values[i * 2 + line];
        value = new TrafficFittedValue(17, card);
        value->setObjectName(QString::fromLatin1(valueKeys[i * 2 + line]));
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // Of the four two-line figures, just the month's proxied one (slot 1) gets the accent
        // colour.
        const bool accentValue = accented && line == 1;
        value->setStyleSheet(accentValue ? QStringLiteral("color: #3B82F6;")
                                         : QStringLiteral("color: #E5E7EB;"));
        row->addWidget(label);
        row->addWidget(value, 1);
        layout->addLayout(row);
      }
    } else {
      // The first two cards used four slots, two more than their number, hence the shift by 2:
      // card 2 fills slot 4 and card 3 slot 5.
      auto*& value = m_values[i + 2];
      value = new TrafficFittedValue(24, card);
      value->setObjectName(QString::fromLatin1(valueKeys[i + 2]));
      value->setStyleSheet(QStringLiteral("color: #E5E7EB;"));
      layout->addWidget(value);
    }
    layout->addStretch(1);
    // The month and all-time cards take twice the width of the day cards.
    cards->addWidget(card, i < 2 ? 2 : 1);
  }
  body->addLayout(cards);

  m_scope = new OverflowTooltipText(QString(), this);
  m_scope->setObjectName(QStringLiteral("traffic-route-scope"));
  m_scope->setColor(kTrafficSecondary);
  body->addWidget(m_scope);
  m_legacy = new OverflowTooltipText(QString(), this);
  m_legacy->setObjectName(QStringLiteral("traffic-legacy-usage"));
  m_legacy->setColor(QColor(0xF5, 0x9E, 0x0B));
  body->addWidget(m_legacy);
  m_estimated = new OverflowTooltipText(QString(), this);
  m_estimated->setObjectName(QStringLiteral("traffic-usage-estimated"));
  m_estimated->setColor(QColor(0xF5, 0x9E, 0x0B));
  body->addWidget(m_estimated);

  m_tabs = new QTabBar(this);
  m_tabs->setObjectName(QStringLiteral("traffic-tabs"));
  m_tabs->setExpanding(false);
  m_tabs->setDrawBase(false);
  // The tabs are added empty and named by index in retranslate(). Tab 0 belongs to the timeline
  // and tab 1 to the ranking, so the pages below must be added in the same order.
  m_tabs->addTab(QString());
  m_tabs->addTab(QString());
  m_tabs->setStyleSheet(QStringLiteral(
      "QTabBar::tab { color: #8A94A8; background: transparent; border: none; border-bottom: 2px solid "
      "transparent; padding: 8px 14px; }"
      " QTabBar::tab:selected { color: #E5E7EB; border-bottom: 2px solid #3B82F6; }"));
  auto* tabLine = new QHBoxLayout;
  tabLine->addWidget(m_tabs);
  tabLine->addStretch(1);
  body->addLayout(tabLine);

  m_tabPages = new QStackedWidget(this);
  m_timeline = new TrafficTimelineCard(m_in.clock, m_in.motion, m_tabPages);
  m_tabPages->addWidget(m_timeline);
  // The ranking view gets a callback that bumps the same revision as refresh(), so it can announce
  // a change without knowing this page.
  m_ranking = new NodeRankingView(
      m_in.topNodes, m_in.resetRanking, [this] { m_in.revision.bump(); }, m_in.clock, m_in.motion,
      m_tabPages);
  m_tabPages->addWidget(m_ranking);
  // Both sides already stand at index 0 here, because the first tab and the first page become
  // current when they are added; the signal has to carry later changes only.
  connect(m_tabs, &QTabBar::currentChanged, m_tabPages, &QStackedWidget::setCurrentIndex);
  body->addWidget(m_tabPages, 1);
  column->addLayout(body, 1);

  connect(&m_in.queries, &TrafficUsageQueries::revisionChanged, this, &TrafficScreen::reload);
  // Has to come last: it writes to the toolbar, labels, tabs and timeline, so all of them must
  // exist by now.
  retranslate();
}

TrafficScreen* TrafficScreen::create(ServiceContainer& services, Clock& clock, QWidget* parent) {
  // The reset lambda below keeps a reference to this store, so the store must outlive the page.
  // The lambda is a plain function that hands on the store's task, not a coroutine with captures
  // of its own to keep alive.
  TrafficUsageStore& store = trafficUsageStoreProvider(services);
  return new TrafficScreen(
      {services.get<TrafficUsageQueries>(), trafficRevisionProvider(services),
       trafficTopNodesProvider(services), [&store]() -> QCoro::Task<> { return store.resetNodeRanking(); },
       services.get<ReducedMotion>(), clock},
      parent);
}

QString TrafficScreen::text(const char* english, const char* chinese) const {
  return DesktopI18nContext::tr(this, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

// Reads nothing itself: the figures are redrawn by reload(), which is connected to the queries'
// revisionChanged signal.
void TrafficScreen::refresh() { m_in.revision.bump(); }

void TrafficScreen::reload() {
  m_summary = m_in.queries.summary();
  // One entry for each slot of m_values, in the same order; download comes before upload, as on
  // the day cards. The loop below runs over m_values, so a new slot needs a new entry here.
  const std::int64_t figures[] = {m_summary.monthDirect, m_summary.monthProxy,     m_summary.totalDirect,
                                  m_summary.totalProxy,  m_summary.todayProxyDown, m_summary.todayProxyUp};
  // Figures measured from the connections list are marked, on the cards too.
  const QString mark = m_summary.estimated ? QStringLiteral("≈ ") : QString();
  for (std::size_t i = 0; i < m_values.size(); ++i)
    m_values[i]->setValue(mark + TrafficStats::formatTotal(figures[i]));
  m_estimated->setVisible(m_summary.estimated);
  // The text is set only while the line is shown. A language change still reaches it, because
  // retranslate() ends in this method.
  if (m_summary.estimated) {
    m_estimated->setText(
        text("≈ Estimated from the connections list: the core in use does not count traffic per "
             "outbound, so connections that open and close between two readings are missed.",
             "≈ 根据连接列表估算：当前内核不按出站统计流量，两次读取之间建立又关闭的连接不计入。"));
  }
  // The month's legacy bytes show only here, never in the month card.
  const bool legacy = m_summary.legacyTotalUsed > 0;
  m_legacy->setVisible(legacy);
  if (legacy) {
    const QString line = DesktopI18nContext::trKey(this, QStringLiteral("traffic.legacyUsage"));
    // Named placeholders let each language put the two figures in its own order.
    m_legacy->setText(withFigures(
        line, {{QStringLiteral("{month}"), TrafficStats::formatTotal(m_summary.monthLegacy)},
               {QStringLiteral("{total}"), TrafficStats::formatTotal(m_summary.legacyTotalUsed)}}));
  }
  m_timeline->setTimeline(m_in.queries.timeline());
}

void TrafficScreen::retranslate() {
  const auto key = [this](const char* k) { return DesktopI18nContext::trKey(this, QString::fromLatin1(k)); };
  m_toolbar->setTitle(key("nav.traffic"));
  m_refresh->setLabel(text("Refresh", "刷新"));
  m_refresh->setAccessibleName(text("Refresh", "刷新"));
  const QString cardTitles[] = {text("This month", "本月已用"), text("Total usage", "累计使用"),
                                key("traffic.proxyDownloadToday"), key("traffic.proxyUploadToday")};
  for (std::size_t i = 0; i < 4; ++i) m_cardLabels[i]->setText(cardTitles[i]);
  for (std::size_t card = 0; card < 2; ++card) {
    m_lineLabels[card * 2]->setText(key("traffic.local"));
    m_lineLabels[card * 2 + 1]->setText(key("traffic.proxy"));
  }
  m_scope->setText(key("traffic.routeScope"));
  m_tabs->setTabText(0, key("traffic.proxyTrend"));
  m_tabs->setTabText(1, key("traffic.nodeRanking"));
  m_tabs->setAccessibleName(key("nav.traffic"));
  // Reads back the current tab's text, so it must follow the two setTabText() calls.
  m_tabPages->setAccessibleName(m_tabs->tabText(m_tabs->currentIndex()));
  // The estimate and legacy lines are worded in reload(), so new text for them needs a new
  // reading.
  reload();
}

void TrafficScreen::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

}  // namespace zelk
