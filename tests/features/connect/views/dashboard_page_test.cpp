#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QTest>
#include <QToolButton>

#include "core/i18n/desktop_locale_scope.h"
#include "features/connect/views/current_node_card.h"
#include "features/connect/views/dashboard_rules.h"
#include "features/connect/views/dashboard_screen.h"
#include "features/connect/views/hero_card.h"
#include "features/connect/views/node_picker_dialog.h"
#include "features/connect/views/outlet_pickers.h"
#include "features/connect/views/speed_test_card.h"
#include "features/connect/views/stats_2x2.h"
#include "features/nodes/views/subscription_connect_button.h"
#include "tests/features/connect/views/dashboard_rig.h"
#include "tests/support/layout_check.h"
#include "tests/ui/widgets/widget_test_support.h"
#include "ui/theme/theme.h"
#include "ui/widgets/desktop_dropdown.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"

namespace zelk::test {
namespace {

using S = MihomoStatus;

TEST(HeroButton, FollowsStatusProtectionAndPreflight) {
  struct Case {
    S status;
    bool protection;
    bool checking;
    const char* label;
    bool enabled;
    bool busy;
    HeroTone tone;
    HeroAction action;
    bool speedRun;  // the speed test's run button with no run going on
  };
  const HeroTone red = HeroTone::red, blue = HeroTone::blue;
  const Case cases[] = {
      {S::disconnected, false, false, "Connect", true, false, blue, HeroAction::connect, false},
      {S::disconnected, true, false, "Disconnect", true, false, red, HeroAction::disconnect, false},
      {S::connecting, false, false, "Connecting", false, true, blue, HeroAction::none, false},
      {S::connecting, true, false, "Disconnect", false, true, red, HeroAction::none, false},
      {S::connected, false, false, "Disconnect", true, false, red, HeroAction::disconnect, true},
      {S::connected, true, false, "Disconnect", true, false, red, HeroAction::disconnect, true},
      {S::recovering, false, false, "Reconnect", true, false, blue, HeroAction::reconnect, false},
      {S::recovering, true, false, "Reconnect", true, false, blue, HeroAction::reconnect, false},
      {S::disconnecting, false, false, "Disconnecting", false, true, blue, HeroAction::none, false},
      {S::disconnecting, true, false, "Disconnect", false, true, red, HeroAction::none, false},
      {S::error, false, false, "Connect", true, false, blue, HeroAction::connect, false},
      {S::error, true, false, "Disconnect", true, false, red, HeroAction::disconnect, false},
      // A running preflight wins over every status.
      {S::recovering, false, true, "Checking", false, true, blue, HeroAction::none, false},
      {S::connected, false, true, "Checking", false, true, red, HeroAction::none, true},
      {S::disconnected, false, true, "Checking", false, true, blue, HeroAction::none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << mihomoStatusName(c.status).toStdString() << " protection "
                                      << c.protection << " checking " << c.checking);
    const HeroButtonModel model = heroButtonModel(c.status, c.checking, c.protection);
    EXPECT_EQ(model.label, QString::fromLatin1(c.label));
    EXPECT_EQ(model.enabled, c.enabled);
    EXPECT_EQ(model.busy, c.busy);
    EXPECT_EQ(model.tone, c.tone);
    EXPECT_EQ(model.action, c.action);
    EXPECT_EQ(speedTestRunEnabled(c.status, false), c.speedRun);
    EXPECT_FALSE(speedTestRunEnabled(c.status, true));
  }
}

TEST(HeroCard, PressesTheActionOfItsCaseAndShowsASubscriptionRunWithCancel) {
  DashboardRig rig;
  HeroCard hero(rig.vm, rig.preflight, rig.progress,
                {[&] { rig.calls << "connect"; }, [&] { rig.calls << "reconnect"; },
                 [&] { rig.calls << "disconnect"; }});
  rig.setStatus(S::error, true);
  EXPECT_EQ(hero.button()->objectName(), QStringLiteral("dashboard-connect-action"));
  EXPECT_EQ(hero.button()->text(), QStringLiteral("Disconnect"));
  hero.button()->click();
  rig.setStatus(S::recovering);
  hero.button()->click();
  rig.setStatus(S::disconnected);
  hero.button()->click();
  rig.setStatus(S::connecting);
  hero.button()->click();  // disabled: nothing
  EXPECT_EQ(rig.calls, (QStringList{"disconnect", "reconnect", "connect"}));

  rig.progress.set({7, SubscriptionConnectionPhase::testing, 3, 12, std::nullopt});
  ASSERT_TRUE(hero.showsProgress());
  EXPECT_EQ(hero.cancelButton()->objectName(), QStringLiteral("subscription-connection-cancel"));
  EXPECT_EQ(hero.cancelButton()->accessibleName(), QStringLiteral("Testing 3/12 \u00B7 Cancel"));
  EXPECT_EQ(hero.cancelButton()->toolTip(), QStringLiteral("Testing 3/12"));
  hero.cancelButton()->click();
  EXPECT_EQ(rig.calls.last(), QStringLiteral("disconnect"));
  DesktopLocaleScope::set(&hero, QStringLiteral("zh"));
  EXPECT_EQ(hero.cancelButton()->accessibleName(), QString::fromUtf8("检测 3/12 · 取消"));
  rig.progress.set({7, SubscriptionConnectionPhase::failed, 3, 12, QStringLiteral("no node answered")});
  EXPECT_FALSE(hero.showsProgress());
}

TEST(Stats2x2, WritesRatesLatencyAndTheMonth) {
  const struct {
    std::int64_t rate;
    MetricText expected;
  } rates[] = {
      {0, {"0", "B/s"}},
      {1023, {"1023", "B/s"}},
      {1024, {"1.0", "KB/s"}},
      {1048575, {"1024.0", "KB/s"}},
      {1572864, {"1.5", "MB/s"}},
      {-5, {"0", "B/s"}},
      {std::numeric_limits<std::int64_t>::max(), {"8796093022208.0", "MB/s"}},
  };
  for (const auto& c : rates) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(rateValue(c.rate), c.expected);
  }
  const struct {
    std::int64_t latency;
    const char* text;
    LatencyClass latencyClass;
  } latencies[] = {{0, "\u2014", LatencyClass::untested}, {-1, "\u2014", LatencyClass::untested},
                   {1, "1", LatencyClass::fast},          {99, "99", LatencyClass::fast},
                   {100, "100", LatencyClass::medium},    {299, "299", LatencyClass::medium},
                   {300, "300", LatencyClass::slow}};
  for (const auto& c : latencies) {
    SCOPED_TRACE(c.latency);
    EXPECT_EQ(latencyValue(c.latency), QString::fromUtf8(c.text));
    EXPECT_EQ(latencyClass(c.latency), c.latencyClass);
  }
  EXPECT_EQ(monthTotalValue(std::int64_t(1.2 * 1073741824.0)), QStringLiteral("1"));
  EXPECT_EQ(monthTotalValue(std::int64_t(1.6 * 1073741824.0)), QStringLiteral("2"));
  EXPECT_EQ(monthTotalValue(0), QStringLiteral("0"));

  DashboardRig rig;
  Stats2x2 stats(rig.vm);
  EXPECT_EQ(stats.valueText("download"), QStringLiteral("0"));
  EXPECT_EQ(stats.unitText("download"), QStringLiteral("B/s"));
  EXPECT_EQ(stats.valueText("latency"), QStringLiteral("\u2014"));
  EXPECT_EQ(stats.valueColor("latency"), latencyColor(LatencyClass::untested));
  DashboardVm vm;
  vm.latencyMs = 300;
  vm.traffic = {1023, 1572864};
  vm.monthTotal = std::int64_t(1.2 * 1073741824.0);
  rig.vm.set(vm);
  EXPECT_EQ(stats.valueText("latency"), QStringLiteral("300"));
  EXPECT_EQ(stats.valueColor("latency"), QColor(0xEF, 0x44, 0x44));
  EXPECT_EQ(stats.valueText("download") + stats.unitText("download"), QStringLiteral("1.5MB/s"));
  EXPECT_EQ(stats.valueText("upload") + stats.unitText("upload"), QStringLiteral("1023B/s"));
  EXPECT_EQ(stats.valueText("month") + stats.unitText("month"), QStringLiteral("1GB"));
}

TEST(DashboardLayout, RulesChangeExactlyAtTheirLimits) {
  EXPECT_FALSE(statsStripVisible(149));
  EXPECT_TRUE(statsStripVisible(150));
  EXPECT_TRUE(trafficChartCompact(189));
  EXPECT_FALSE(trafficChartCompact(190));
  EXPECT_TRUE(speedTestCardCompact(69));
  EXPECT_FALSE(speedTestCardCompact(70));
  // 12 points become 15 at 1.25 (not more than 15) and 15.6 at 1.3.
  EXPECT_EQ(outletCardHeight(1.0), 104);
  EXPECT_EQ(outletCardHeight(1.25), 104);
  EXPECT_EQ(outletCardHeight(1.3), 128);
  // (w - 34) * 4 / 7 against 55 * 12 = 660, and 55 * 15.6 = 858 at 1.3.
  EXPECT_TRUE(outletButtonsCompact(1188, 1.0));
  EXPECT_FALSE(outletButtonsCompact(1189, 1.0));
  EXPECT_TRUE(outletButtonsCompact(1535, 1.3));
  EXPECT_FALSE(outletButtonsCompact(1536, 1.3));
  EXPECT_EQ(chartRateText(0), QStringLiteral("0.00 MB/s"));
  EXPECT_EQ(chartRateText(12.345), QStringLiteral("12.35 MB/s"));
  EXPECT_EQ(chartRateText(std::nan("")), QStringLiteral("\u2014"));
}

// The chart and speed-test column at the bottom left never climbs into the
// map's legend line at the top, however low the map area gets.
TEST(DashboardLayout, TheBottomLeftColumnStaysBelowTheLegendLine) {
  DashboardRig rig;
  auto* map = new QWidget;
  auto* chart = new QWidget;
  DashboardMapArea area(map, new Stats2x2(rig.vm), chart, new SpeedTestCard(rig.sources()));
  // The legend line: 10 px from the top, its font's height plus 4.
  const int legendBottom = 10 + QFontMetrics(AppTheme::shared().font(12, QFont::DemiBold)).height() + 4;
  area.show();
  for (const int height : {240, 300, 360, 420, 560, 920}) {
    SCOPED_TRACE(height);
    area.resize(1000, height);
    EXPECT_GE(chart->geometry().top(), legendBottom + 4);
    EXPECT_LE(chart->geometry().bottom(), height);
  }
}

TEST(LanguageQuickSwitcher, LabelsNativeNamesAndStoresTheChoice) {
  const QList<LanguageOption> chinese = languageOptions(QStringLiteral("zh"));
  ASSERT_EQ(chinese.size(), 17);
  EXPECT_EQ(chinese.first().code, QStringLiteral("system"));
  for (const LanguageOption& option : chinese)
    EXPECT_FALSE(option.label.contains(QStringLiteral(" / "))) << option.code.toStdString();
  const QList<LanguageOption> english = languageOptions(QStringLiteral("en"));
  QStringList codes;
  for (const LanguageOption& option : english) codes << option.code;
  EXPECT_EQ(codes, (QStringList{"system", "zh", "en", "ru", "ko", "ja", "ar", "th", "hi", "es", "la", "de",
                                "it", "pt", "tr", "vi", "id"}));
  EXPECT_EQ(english[0].label, QStringLiteral("System default"));
  EXPECT_EQ(english[2].label, QStringLiteral("English"));
  EXPECT_EQ(english[11].label, QStringLiteral("Deutsch / German"));

  DashboardRig rig;
  rig.locale = QStringLiteral("de");
  LanguageQuickSwitcher switcher(rig.sources());
  DesktopDropdown<QString>* dropdown = switcher.dropdown();
  EXPECT_EQ(dropdown->value(), std::optional<QString>("de"));
  EXPECT_EQ(switcher.size(), QSize(190, 34));
  dropdown->setValue(QStringLiteral("ja"));  // as the menu's choice hands it over
  EXPECT_EQ(dropdown->options().size(), 17);
}

TEST(SubscriptionConnectButton, OneRunDisablesEveryButtonAndBusiesItsOwn) {
  const struct {
    SubscriptionConnectionPhase phase;
    const char* label;
  } labels[] = {{SubscriptionConnectionPhase::idle, "Connect"},
                {SubscriptionConnectionPhase::waiting, "Waiting"},
                {SubscriptionConnectionPhase::updating, "Updating"},
                {SubscriptionConnectionPhase::testing, "Testing 3/12"},
                {SubscriptionConnectionPhase::connecting, "Connecting 3/12"},
                {SubscriptionConnectionPhase::failed, "Connect"}};
  for (const auto& c : labels)
    EXPECT_EQ(subscriptionConnectionLabel({1, c.phase, 3, 12, std::nullopt}), QString::fromLatin1(c.label));

  DashboardRig rig;
  int pressed = 0;
  SubscriptionConnectButton first(
      1, [&] { ++pressed; }, true, rig.progress);
  SubscriptionConnectButton second(
      2, [&] { ++pressed; }, true, rig.progress);
  SubscriptionConnectButton refused(
      3, [&] { ++pressed; }, false, rig.progress);
  EXPECT_EQ(first.objectName(), QStringLiteral("subscription-connect-1"));
  EXPECT_EQ(first.label(), QStringLiteral("Connect subscription"));
  EXPECT_TRUE(first.isEnabled());
  EXPECT_FALSE(refused.isEnabled());
  first.click();
  EXPECT_EQ(pressed, 1);
  rig.progress.set({1, SubscriptionConnectionPhase::testing, 3, 12, std::nullopt});
  EXPECT_TRUE(first.isBusy());
  EXPECT_FALSE(second.isBusy());
  EXPECT_EQ(first.label(), QStringLiteral("Testing 3/12"));
  EXPECT_EQ(first.toolTip(), QStringLiteral("Testing 3/12"));
  EXPECT_EQ(second.label(), QStringLiteral("Connect subscription"));
  EXPECT_FALSE(first.isEnabled());
  EXPECT_FALSE(second.isEnabled());
  rig.progress.set({1, SubscriptionConnectionPhase::failed, 3, 12, QStringLiteral("x")});
  EXPECT_TRUE(second.isEnabled());
  EXPECT_FALSE(first.isBusy());
}

// In a row with room to spare the button shows its whole label (it is at most
// 156 wide); squeezed, it cuts the label and keeps it whole in its tooltip and
// accessible name.
TEST(SubscriptionConnectButton, TakesTheRoomItsLabelNeeds) {
  DashboardRig rig;
  for (const char* language : {"en", "zh", "ar", "de"}) {
    for (const int width : {600, 110}) {
      QWidget row;
      DesktopLocaleScope::set(&row, QString::fromLatin1(language));
      auto* layout = new QHBoxLayout(&row);
      layout->setContentsMargins(0, 0, 0, 0);
      auto* button = new SubscriptionConnectButton(
          1, [] {}, true, rig.progress, &row);
      button->setProperty("buttonKind", "outlined");
      layout->addWidget(button);
      layout->addStretch(1);
      row.resize(width, 40);
      row.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
      QCoreApplication::processEvents();
      const std::string where = std::string(language) + " in " + std::to_string(width) + " px";
      const QStringList faults = test::layoutFaults(&row, QString::fromStdString(where));
      EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
      if (width == 600) {
        EXPECT_EQ(button->text(), button->label()) << where << ": cut beside free room";
      } else {
        EXPECT_LE(button->width(), width) << where;
      }
      EXPECT_LE(button->width(), SubscriptionConnectButton::kMaxWidth) << where;
    }
  }
}

NodeGroup fiveMemberGroup() {
  NodeGroup group;
  group.id = 5;
  group.name = QStringLiteral("Fast five");
  group.strategy = NodeGroupStrategy::leastPing;
  group.nodeIds = {1, 2, 3, 4, 5};
  return group;
}

// The big button draws its icon and label side by side, centred inside it,
// whichever way the application lays text out. In Arabic the application's
// direction turns a painter's left alignment into right, which once threw
// the label past the button's right edge.
TEST(HeroActionButton, DrawsItsIconAndLabelCentredInEitherDirection) {
  for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
    SCOPED_TRACE(direction == Qt::RightToLeft ? "right to left" : "left to right");
    QGuiApplication::setLayoutDirection(direction);
    HeroActionButton button;
    button.setModel(heroButtonModel(S::disconnected, false, false));
    showWindow(button, {272, 82});
    const QImage shot = button.grab().toImage();
    // Icon and label are white on the button's blue.
    int left = shot.width();
    int right = -1;
    for (int y = 0; y < shot.height(); ++y) {
      for (int x = 0; x < shot.width(); ++x) {
        const QColor c = shot.pixelColor(x, y);
        if (qMin(c.red(), qMin(c.green(), c.blue())) < 200) continue;
        left = qMin(left, x);
        right = qMax(right, x);
      }
    }
    const int label =
        QFontMetrics(AppTheme::shared().font(16, QFont::DemiBold)).horizontalAdvance(button.text());
    EXPECT_GE(right - left, 20 + 8 + label - 6) << "icon and label should both show";
    EXPECT_NEAR((left + right) / 2, shot.width() / 2, 6);
  }
  QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

TEST(CurrentNodeCard, ShowsTheOutletRowsCaptionAndHighlights) {
  DashboardRig rig;
  CurrentNodeCard card(rig.vm, {}, new QWidget);
  card.resize(1400, 104);
  EXPECT_EQ(card.captionText(), QStringLiteral("Current outlet"));
  EXPECT_EQ(card.exitRow()->caption(), QStringLiteral("Exit node"));
  EXPECT_EQ(card.exitRow()->name(), QStringLiteral("No node selected"));
  EXPECT_EQ(card.exitRow()->detail(), QStringLiteral("Select a node or node group"));
  EXPECT_FALSE(card.exitRow()->showsGroupIcon());
  EXPECT_TRUE(card.frontProxyRow()->isHidden());
  EXPECT_EQ(card.policyButton()->name(), QStringLiteral("Default proxy"));
  EXPECT_FALSE(card.button("subscription")->isHighlighted());

  DashboardVm vm;
  vm.group = fiveMemberGroup();
  vm.exitName = vm.group->name;
  vm.protocolLabel = QString::fromUtf8("⚡ 最快延迟");
  vm.exitDetail = QStringLiteral("5");
  vm.subscriptionName = QStringLiteral("Work");
  vm.frontProxyNode = pickerNode(9, QStringLiteral("<img src=x>"), QStringLiteral("DE"), NodeProtocol::vmess,
                                 50, QStringLiteral("front.example"));
  vm.policyName = QStringLiteral("Streaming");
  rig.vm.set(vm);
  EXPECT_EQ(card.captionText(), QStringLiteral("Current outlet \u00B7 Work"));
  EXPECT_TRUE(card.button("subscription")->isHighlighted());
  EXPECT_TRUE(card.button("front-proxy")->isHighlighted());
  EXPECT_FALSE(card.button("node")->isHighlighted());
  EXPECT_EQ(card.exitRow()->caption(), QStringLiteral("Exit group"));
  EXPECT_TRUE(card.exitRow()->showsGroupIcon());
  EXPECT_EQ(card.exitRow()->detail(), QString::fromUtf8("⚡ 最快延迟 · 5 nodes"));
  EXPECT_FALSE(card.frontProxyRow()->isHidden());
  EXPECT_EQ(card.frontProxyRow()->caption(), QStringLiteral("Front proxy"));
  EXPECT_EQ(card.frontProxyRow()->name(), QStringLiteral("<img src=x>"));
  EXPECT_EQ(card.frontProxyRow()->detail(), QStringLiteral("VMess \u00B7 front.example"));
  EXPECT_EQ(card.policyButton()->name(), QStringLiteral("Streaming"));
  EXPECT_EQ(card.policyButton()->objectName(), QStringLiteral("dashboard-policy-button"));
}

TEST(CurrentNodeCard, ButtonsDropTheirLabelsBelowTheLimitAlsoAtALargerTextScale) {
  DashboardRig rig;
  for (const auto& c : {std::tuple{1188, 1.0, true}, std::tuple{1189, 1.0, false},
                        std::tuple{1535, 1.3, true}, std::tuple{1536, 1.3, false}}) {
    const auto [width, scale, compact] = c;
    SCOPED_TRACE(width);
    CurrentNodeCard card(rig.vm, {}, nullptr, [scale = scale] { return scale; });
    showWindow(card, {width, 104});
    EXPECT_EQ(card.buttonsCompact(), compact);
    OutletActionButton* node = card.button("node");
    EXPECT_EQ(node->isCompact(), compact);
    EXPECT_EQ(node->toolButtonStyle(), compact ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
    EXPECT_EQ(node->toolTip(), compact ? QStringLiteral("Node") : QString());
  }
}

}  // namespace
}  // namespace zelk::test
