#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QTest>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "core/i18n/desktop_locale_scope.h"
#include "features/nodes/views/node_cells.h"
#include "features/nodes/views/node_group_strategy_texts.h"
#include "ui/services/app_assets.h"
#include "ui/theme/theme.h"

namespace zelk {
namespace {

struct RiskCase {
  std::optional<int> score;
  std::optional<NodeIPRisk> expected;
};

TEST(NodeIPRisk, ScoresMapToLevelsAndOutOfRangeIsUnknown) {
  const RiskCase cases[] = {
      {0, NodeIPRisk::pristine}, {9, NodeIPRisk::pristine},    {10, NodeIPRisk::clean},
      {54, NodeIPRisk::mild},    {55, NodeIPRisk::elevated},   {70, NodeIPRisk::elevated},
      {71, NodeIPRisk::extreme}, {100, NodeIPRisk::extreme},   {-1, std::nullopt},
      {101, std::nullopt},       {std::nullopt, std::nullopt}, {INT_MAX, std::nullopt},
  };
  for (const RiskCase& c : cases) {
    EXPECT_EQ(nodeIPRiskForScore(c.score), c.expected) << (c.score ? *c.score : -999);
  }
}

QObject* scoped(const char* language) {
  static QObject english;
  static QObject chinese;
  DesktopLocaleScope::set(&english, QStringLiteral("en"));
  DesktopLocaleScope::set(&chinese, QStringLiteral("zh"));
  return std::string(language) == "zh" ? &chinese : &english;
}

TEST(NodeCells, TextsFollowTheViewLanguage) {
  QObject* en = scoped("en");
  QObject* zh = scoped("zh");
  EXPECT_EQ(nodeIPTypeLabel(en, NodeIpType::iplc), QStringLiteral("Unknown"));
  EXPECT_EQ(nodeIPTypeLabel(zh, NodeIpType::home), QStringLiteral("住宅"));
  EXPECT_EQ(nodeIPTypeLabel(en, NodeIpType::idc), QStringLiteral("IDC"));
  EXPECT_EQ(nodeIPRiskLabel(en, std::nullopt), QStringLiteral("Risk unknown"));
  EXPECT_EQ(nodeIPRiskLabel(zh, NodeIPRisk::extreme), QStringLiteral("极度风险"));

  const StatusBadgeLook connected = statusBadgeLook(en, NodeStatus::unreachable, true);
  EXPECT_EQ(connected.text, QStringLiteral("\u25CF Connected"));
  EXPECT_EQ(connected.color, QColor(0x3B82F6));
  EXPECT_TRUE(connected.strong);
  EXPECT_EQ(statusBadgeLook(zh, NodeStatus::unknown, false).text, QStringLiteral("\u25CB 未检测"));

  EXPECT_EQ(nodeGroupStrategyLabel(en, NodeGroupStrategy::fallback), QStringLiteral("\U0001F4E6 Fallback"));
  EXPECT_EQ(nodeGroupStrategyLabel(zh, NodeGroupStrategy::fallback), QStringLiteral("\U0001F4E6 主备切换"));
  const QString balance = nodeGroupStrategyLabel(en, NodeGroupStrategy::loadBalance);
  EXPECT_EQ(balance.size(), QStringLiteral("Load balance").size() + 3);
  EXPECT_TRUE(balance.startsWith(QStringLiteral("\u2696\uFE0F ")));
  EXPECT_EQ(nodeGroupStrategyLabel(en, NodeGroupStrategy(7)), balance);  // past the last: the last
  EXPECT_EQ(nodeGroupStrategyDescription(zh, NodeGroupStrategy::leastPing),
            QStringLiteral("定期测速，自动切换到延迟最低的节点"));
}

TEST(NodeCells, GroupLatenciesUseTheirOwnLimits) {
  QObject* en = scoped("en");
  struct Case {
    int value;
    bool ping;
    const char* text;
    QRgb color;
  };
  const Case cases[] = {{0, true, "No reply", 0xEF4444}, {-1, false, "Untested", 0x5A6478},
                        {0, false, "Failed", 0xEF4444},  {149, true, "149ms", 0x22C55E},
                        {150, false, "150ms", 0xF59E0B}, {299, true, "299ms", 0xF59E0B},
                        {300, true, "300ms", 0xEF4444},  {-5, true, "Untested", 0x5A6478}};
  for (const Case& c : cases) {
    const auto [text, color] = NodeGroupLatencies::metric(en, c.value, c.ping);
    EXPECT_EQ(text, QString::fromUtf8(c.text)) << c.value;
    EXPECT_EQ(color.rgb() & 0xFFFFFF, c.color) << c.value;
  }
  Node node;
  node.pingLatencyMs = 0;
  node.latencyMs = -1;
  NodeGroupLatencies view(node);
  DesktopLocaleScope::set(&view, QStringLiteral("en"));
  EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("node-group-latency-ping"))->text(),
            QStringLiteral("PING No reply"));
  EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("node-group-latency-proxy"))->text(),
            QStringLiteral("Proxy latency Untested"));
}

// The two metrics share a line while they fit and the second moves under the
// first, 2 below, when they do not; in Arabic the line starts at the right.
TEST(NodeCells, GroupLatenciesWrapWhenNarrow) {
  Node node;
  node.pingLatencyMs = 0;
  node.latencyMs = 150;
  struct Case {
    const char* name;
    bool narrow;
    Qt::LayoutDirection direction;
  };
  const Case cases[] = {{"wide", false, Qt::LeftToRight},
                        {"narrow", true, Qt::LeftToRight},
                        {"wide right to left", false, Qt::RightToLeft},
                        {"narrow right to left", true, Qt::RightToLeft}};
  for (const Case& c : cases) {
    NodeGroupLatencies view(node);
    DesktopLocaleScope::set(&view, QStringLiteral("en"));
    view.setLayoutDirection(c.direction);
    view.show();
    const QSize oneLine = view.sizeHint();
    const int width = c.narrow ? oneLine.width() - 1 : oneLine.width() + 40;
    view.resize(width, view.heightForWidth(width));
    const QRect ping = view.findChild<QLabel*>(QStringLiteral("node-group-latency-ping"))->geometry();
    const QRect proxy = view.findChild<QLabel*>(QStringLiteral("node-group-latency-proxy"))->geometry();
    const bool rtl = c.direction == Qt::RightToLeft;
    EXPECT_EQ(rtl ? ping.right() : ping.left(), rtl ? width - 1 : 0) << c.name;
    if (c.narrow) {
      EXPECT_EQ(proxy.top(), ping.bottom() + 1 + NodeGroupLatencies::kLineGap) << c.name;
      EXPECT_EQ(rtl ? proxy.right() : proxy.left(), rtl ? width - 1 : 0) << c.name;
      EXPECT_EQ(view.heightForWidth(width), ping.height() + NodeGroupLatencies::kLineGap + proxy.height())
          << c.name;
    } else {
      EXPECT_EQ(proxy.top(), ping.top()) << c.name;
      EXPECT_EQ(rtl ? ping.left() - 1 - proxy.right() : proxy.left() - ping.right() - 1,
                NodeGroupLatencies::kGap)
          << c.name;
      EXPECT_EQ(view.heightForWidth(width), oneLine.height()) << c.name;
    }
    EXPECT_LE(proxy.right(), width - 1) << c.name;
    EXPECT_GE(proxy.left(), 0) << c.name;
  }
}

// A status pill in a narrow column wraps between words, never inside one
// ("Unavaila / ble"), and a word wider than the pill alone is shrunk to fit.
TEST(NodeCells, StatusPillsWrapBetweenWordsOnly) {
  QFont font = AppTheme::shared().font(NodePillMetrics::fontSize, QFont::DemiBold);
  for (const char* language : {"en", "zh", "ar", "de"}) {
    QObject context;
    DesktopLocaleScope::set(&context, QString::fromLatin1(language));
    for (NodeStatus status : {NodeStatus::active, NodeStatus::unreachable, NodeStatus::expired,
                              NodeStatus::disabled, NodeStatus::unknown}) {
      const QString text = statusBadgeLook(&context, status, false).text;
      const int natural = nodePillSize(text, false).width();
      for (int width = 24; width < natural; width += 3) {
        const qreal room = width - 2 * NodePillMetrics::side - 2;
        const qreal scale = nodePillTextScale(text, room);
        QTextLayout layout(text, font);
        QTextOption option(Qt::AlignCenter);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
          line.setLineWidth(room / scale);
          const int end = line.textStart() + line.textLength();
          breaks.setPosition(end);
          EXPECT_TRUE(end == text.size() || breaks.isAtBoundary())
              << language << " \"" << text.toStdString() << "\" at " << width
              << " px breaks inside a word after \"" << text.left(end).toStdString() << "\"";
        }
        layout.endLayout();
      }
    }
  }
}

// A status pill narrower than its text wraps onto more lines, growing in
// height; a protocol pill stays one line at any width.
TEST(NodeCells, NormalPillsWrapAndCompactOnesKeepOneLine) {
  const QString text = QStringLiteral("\u25CB Unavailable now");
  const QSize natural = nodePillSize(text, false);
  EXPECT_EQ(nodePillSize(text, false, natural.width()), natural);
  EXPECT_EQ(nodePillSize(text, false, natural.width() + 50), natural);
  const QSize wrapped = nodePillSize(text, false, natural.width() / 2);
  EXPECT_EQ(wrapped.width(), natural.width() / 2);
  EXPECT_GT(wrapped.height(), natural.height());
  const QSize compact = nodePillSize(text, true, 30);
  EXPECT_EQ(compact, QSize(30, nodePillSize(text, true).height()));

  // In a layout too narrow for its one line, the badge takes the height of its lines.
  QWidget host;
  auto* column = new QVBoxLayout(&host);
  column->setContentsMargins(0, 0, 0, 0);
  auto* badge = new StatusBadge(NodeStatus::unreachable, false);
  DesktopLocaleScope::set(badge, QStringLiteral("en"));
  column->addWidget(badge);
  column->addStretch(1);
  const int narrow = badge->minimumSizeHint().width();
  ASSERT_LT(narrow, badge->sizeHint().width());
  host.resize(narrow, 200);
  host.show();
  QApplication::processEvents();
  EXPECT_EQ(badge->width(), narrow);
  EXPECT_EQ(badge->height(), badge->heightForWidth(narrow));
  EXPECT_GT(badge->height(), badge->sizeHint().height());
}

TEST(NodeCells, SignalLevelsAndBars) {
  const std::pair<int, int> levels[] = {{-1, 0}, {0, 0},   {1, 4},   {49, 4},  {50, 3},
                                        {99, 3}, {100, 2}, {199, 2}, {200, 1}, {INT_MAX, 1}};
  for (const auto& [latency, level] : levels) EXPECT_EQ(signalLevelForLatency(latency), level) << latency;

  // Level 2 lights the two shortest bars.
  QImage image(18, 10, QImage::Format_ARGB32);
  image.fill(Qt::black);
  QPainter painter(&image);
  paintSignalBars(painter, QPointF(0, 10), 2);
  painter.end();
  const QColor lit(0x60A5FA);
  EXPECT_EQ(image.pixelColor(1, 8), lit);   // bar 0
  EXPECT_EQ(image.pixelColor(6, 8), lit);   // bar 1
  EXPECT_NE(image.pixelColor(11, 8), lit);  // bar 2
  EXPECT_NE(image.pixelColor(16, 8), lit);  // bar 3
}

TEST(CountryFlag, OnlyTwoLettersNameAFileAndMissingImagesFallBack) {
  setAppAssetFolder(QStringLiteral(ZELK_ASSET_DIR));
  struct Case {
    const char* code;
    std::optional<QString> file;
    bool image;
  };
  const Case cases[] = {
      {" US ", QStringLiteral("us"), true}, {"uk", QStringLiteral("gb"), true},
      {"UK", QStringLiteral("gb"), true},   {"", std::nullopt, false},
      {"USA", std::nullopt, false},         {"1A", std::nullopt, false},
      {"../x", std::nullopt, false},        {"..", std::nullopt, false},
      {"xx", QStringLiteral("xx"), false},  {"é1", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flagImageCode(QString::fromUtf8(c.code)), c.file) << c.code;
    CountryFlag flag(QString::fromUtf8(c.code), 22);
    EXPECT_EQ(flag.showsImage(), c.image) << c.code;
    EXPECT_EQ(flag.sizeHint().width(), 22);
  }
  const QPixmap us = countryFlagPixmap(QStringLiteral("us"), 28, 1.0);
  EXPECT_EQ(us.size(), QSize(28, 21));
}

TEST(NodeIPRiskLegendHelp, ListsTheSixLevelsInTheViewLanguage) {
  QObject* zh = scoped("zh");
  const QString html = NodeIPRiskLegendHelp::legendHtml(zh);
  EXPECT_TRUE(html.contains(QStringLiteral("0\u20139")));
  EXPECT_TRUE(html.contains(QStringLiteral("71\u2013100")));
  EXPECT_TRUE(html.contains(QStringLiteral("极度纯净")));
  EXPECT_TRUE(html.contains(QStringLiteral("评分仅供参考")));
  NodeIPRiskLegendHelp help;
  EXPECT_EQ(help.objectName(), QStringLiteral("node-risk-help-icon"));
  help.showLegend();
  ASSERT_NE(help.legend(), nullptr);
  EXPECT_EQ(help.legend()->objectName(), QStringLiteral("node-risk-help-tooltip"));
  EXPECT_LE(help.legend()->width(), 420);
}

TEST(ProtocolBadge, ColoursByFamily) {
  EXPECT_EQ(protocolBadgeColor(NodeProtocol::vlessReality), QColor(0x3B82F6));
  EXPECT_EQ(protocolBadgeColor(NodeProtocol::ssh), QColor(0x64748B));
  EXPECT_EQ(protocolBadgeColor(NodeProtocol::wireGuard), QColor(0x8B5CF6));
  EXPECT_EQ(protocolBadgeColor(NodeProtocol::unknown), QColor(0x5A6478));
  ProtocolBadge badge(NodeProtocol::hysteria2);
  EXPECT_EQ(badge.text(), QStringLiteral("HY2"));
}

}  // namespace
}  // namespace zelk
