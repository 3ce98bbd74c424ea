#include <gtest/gtest.h>

#include <cmath>

#include "core/i18n/desktop_locale_scope.h"
#include "features/connect/views/current_node_card.h"
#include "features/connect/views/dashboard_screen.h"
#include "features/connect/views/node_picker_dialog.h"
#include "features/connect/views/outlet_pickers.h"
#include "features/connect/views/outlet_world_map.h"
#include "features/connect/views/speed_test_card.h"
#include "features/connect/views/stats_2x2.h"
#include "tests/features/connect/views/dashboard_rig.h"
#include "tests/features/connect/views/map_rig.h"
#include "tests/support/language_direction.h"
#include "tests/ui/widgets/widget_test_support.h"
#include "ui/widgets/modal_dialog_host.h"

namespace zelk::test {
namespace {

enum class Shot { disconnected, connected, speedTest, subscriptionRun };

void stage(DashboardRig& rig, Shot shot) {
  DashboardVm vm;
  vm.policyName = QString::fromUtf8("🌐 Global");
  if (shot != Shot::disconnected) {
    vm.status = MihomoStatus::connected;
    vm.latencyMs = 86;
    vm.traffic = {231000, 5400000};
    vm.monthTotal = std::int64_t(37.4 * 1073741824.0);
    vm.exitName = QStringLiteral("Tokyo 03 \u2014 premium line with a very long name that does not fit");
    vm.protocolLabel = QStringLiteral("Trojan");
    vm.exitDetail = QStringLiteral("jp3.example.net");
    vm.country = QStringLiteral("JP");
    vm.subscriptionName = QStringLiteral("Work");
    vm.frontProxyNode = pickerNode(9, QStringLiteral("Frankfurt relay"), QStringLiteral("DE"),
                                   NodeProtocol::vmess, 40, QStringLiteral("fra.example"));
    // A relay in Singapore whose traffic leaves in Tokyo and Sydney.
    vm.node = pickerNode(1, QStringLiteral("Tokyo 03"), QStringLiteral("JP"), NodeProtocol::trojan, 86,
                         QStringLiteral("sg.example"));
  }
  if (shot != Shot::disconnected) {
    TrafficHistory history = TrafficHistory::empty();
    for (int i = 0; i < TrafficHistory::kLength; ++i) {
      history.direct = appendSample(history.direct, 0.4 + 0.3 * std::sin(i / 5.0));
      history.proxied = appendSample(history.proxied, 2.0 + 1.5 * std::sin(i / 7.0 + 1));
    }
    rig.history.set(history);
  }
  if (shot == Shot::subscriptionRun) {
    vm.status = MihomoStatus::disconnected;
    rig.progress.set({10, SubscriptionConnectionPhase::testing, 3, 12, std::nullopt});
  }
  rig.vm.set(vm);
}

// The page in a window of `size` with the live world map over located fakes:
// source, front proxy, relay and two exits, both exits sampled.
struct LivePage {
  DashboardRig rig;
  MapRig places;
  QWidget window;
  DashboardScreen* page = nullptr;
  OutletWorldMap* world = nullptr;

  LivePage(const char* language, QSize size, Shot shot) {
    stage(rig, shot);
    places.egressAnswers = {kTokyoA, kSydney};
    DashboardSources sources = rig.sources();
    sources.worldMap = [this](QWidget* parent) {
      return world = new OutletWorldMap(places.sources(), rig.clock, parent);
    };
    DesktopLocaleScope::set(&window, QString::fromLatin1(language));
    test::setLanguageDirection(window, QString::fromLatin1(language));
    page = new DashboardScreen(sources, &window);
    showWindow(window, size);
    page->setGeometry(window.rect());
    settleUi();
    for (int sample = 0; sample < 2; ++sample) {  // the exit samples, 350 ms apart
      rig.clock.advance(OutletWorldMap::kSampleSpacing);
      settleUi();
    }
  }
};

TEST(DashboardScreenshots, PageInThreeLanguagesAtThreeSizes) {
  const struct {
    const char* name;
    QSize size;
  } sizes[] = {{"1920x1080", {1920, 1080}}, {"1000x700", {1000, 700}}, {"1280x360", {1280, 360}}};
  const struct {
    const char* name;
    Shot shot;
  } shots[] = {{"disconnected", Shot::disconnected},
               {"connected", Shot::connected},
               {"speed_test", Shot::speedTest},
               {"testing_3_of_12", Shot::subscriptionRun}};
  for (const char* language : {"en", "zh", "ar"}) {
    for (const auto& size : sizes) {
      for (const auto& shot : shots) {
        SCOPED_TRACE(::testing::Message() << language << " " << size.name << " " << shot.name);
        LivePage live(language, size.size, shot.shot);
        DashboardRig& rig = live.rig;
        QWidget& window = live.window;
        DashboardScreen* page = live.page;
        OutletWorldMap* world = live.world;
        if (shot.shot == Shot::speedTest) {
          page->speedTestCard()->run();
          rig.runs.at(0).report({SpeedTestPhase::download, 48.6, 0});
          page->speedTestCard()->settleGauge();
        }
        rig.clock.advance(Millis(200));  // the chart's transition ends
        settleUi();
        const int mapHeight = page->mapArea()->height();
        if (size.size.height() == 360) {
          EXPECT_LT(mapHeight, 190);
          EXPECT_TRUE(page->mapArea()->chartCompact());
        }
        if (size.size.width() == 1000) {
          EXPECT_TRUE(page->outletCard()->buttonsCompact());
        }
        if (size.size.width() == 1920) {
          EXPECT_FALSE(page->outletCard()->buttonsCompact());
        }
        EXPECT_EQ(page->stats()->isVisible(), mapHeight >= 150);
        ASSERT_NE(world, nullptr);
        EXPECT_EQ(world->layoutDirection(), Qt::LeftToRight);
        if (shot.shot == Shot::connected || shot.shot == Shot::speedTest) {
          // Drawn out, with the arrows on their way.
          world->showAnimationAt(1.0, 0.3);
          EXPECT_EQ(world->observedExits().size(), 2u);
          EXPECT_EQ(world->currentDisplayList().markers.size(), 5u) << world->legendText().toStdString();
        } else {
          EXPECT_TRUE(world->currentDisplayList().markers.empty());
        }
        settleUi();
        saveScreenshot(window,
                       QStringLiteral("dashboard_%1_%2_%3")
                           .arg(QLatin1String(shot.name), QLatin1String(size.name), QLatin1String(language)));
      }
    }
  }
}

// The route's markers and labels keep clear of what floats over the map, the
// metrics strip, the chart and the speed test card, at every size of the window.
TEST(DashboardLayout, MapLabelsStayClearOfTheFloatingPanels) {
  const QSize sizes[] = {{1920, 1080}, {1280, 800}, {1000, 700}, {1280, 360}, {1600, 400}, {1100, 390}};
  for (const QSize& size : sizes) {
    SCOPED_TRACE(::testing::Message() << size.width() << "x" << size.height());
    LivePage live("en", size, Shot::connected);
    ASSERT_NE(live.world, nullptr);
    live.world->showAnimationAt(1.0, 0.3);
    settleUi();
    const auto* box = live.world->findChild<QWidget*>(QStringLiteral("outletWorldMapBox"));
    ASSERT_NE(box, nullptr);
    const RouteDisplayList list = live.world->currentDisplayList();
    ASSERT_EQ(list.markers.size(), 5u);
    for (const RouteMarker& marker : list.markers) {
      const QPointF offset = box->mapTo(live.page, QPoint(0, 0));
      const QRectF plate = marker.plate().translated(offset);
      const QRectF dot = QRectF(marker.at - QPointF(8, 8), QSizeF(16, 16)).translated(offset);
      for (const QWidget* panel : {static_cast<QWidget*>(live.page->stats()), live.page->mapArea()->chart(),
                                   static_cast<QWidget*>(live.page->speedTestCard())}) {
        if (!panel->isVisible()) continue;
        const QRectF covered(panel->mapTo(live.page, QPoint(0, 0)), QSizeF(panel->size()));
        EXPECT_FALSE(plate.intersects(covered))
            << marker.lines.value(0).toStdString() << " under " << panel->objectName().toStdString();
        EXPECT_FALSE(dot.intersects(covered))
            << marker.lines.value(0).toStdString() << "'s marker under " << panel->objectName().toStdString();
      }
    }
  }
}

TEST(DashboardScreenshots, FourDialogsInEnglishAndChinese) {
  std::vector<Node> nodes;
  for (int i = 1; i <= 14; ++i)
    nodes.push_back(pickerNode(i,
                               QStringLiteral("Node %1 \u2014 %2").arg(i).arg(i % 2 ? "Tokyo" : "Frankfurt"),
                               i % 2 ? QStringLiteral("JP") : QStringLiteral("DE"),
                               i % 3 ? NodeProtocol::trojan : NodeProtocol::vmess, 40 + i));
  NodeSubscription work;
  work.id = 10;
  work.name = QStringLiteral("Work");
  work.nodeIds = {8, 9, 10, 11, 12, 13, 14};
  NodeSubscription spare = work;
  spare.id = 11;
  spare.name = QStringLiteral("Spare subscription with a long name that is cut at the end of its row");
  spare.nodeIds = {13, 14};
  for (const char* language : {"en", "zh"}) {
    DashboardRig rig;
    rig.lists.setNodes(nodes);
    rig.lists.subscriptionList = {work, spare};
    NodeGroup fast;
    fast.id = 1;
    fast.name = QStringLiteral("Fast pair");
    fast.nodeIds = {1, 2};
    NodeGroup balance = fast;
    balance.id = 2;
    balance.name = QStringLiteral("Balanced");
    balance.strategy = NodeGroupStrategy::loadBalance;
    balance.nodeIds = {3, 4, 5, 6};
    rig.lists.groupList = std::vector<NodeGroup>{fast, balance};
    rig.lists.groupId.set(2);
    rig.policies =
        std::vector<Policy>{pickerPolicy(1, QString::fromUtf8("Global"), 3, "Everything through the proxy"),
                            pickerPolicy(1001, QString::fromUtf8("Streaming ✨"), 12)};
    rig.activePolicy = rig.policies->at(1);
    rig.currentNode = nodes[0];
    rig.currentSubscription = work;
    QWidget window;
    DesktopLocaleScope::set(&window, QString::fromLatin1(language));
    auto* page = new DashboardScreen(rig.sources(), &window);
    showWindow(window, {1280, 800});
    page->setGeometry(window.rect());
    // Each picker opens as the one dialog over the page, of its own kind and
    // with its rows; the page alone would pass the shot's checks as well.
    const auto shoot = [&](const char* name, const QMetaObject& kind) {
      settleUi();
      const QList<ModalDialogHost*> open = ModalDialogHost::openIn(page);
      ASSERT_EQ(open.size(), 1) << name << " opened no dialog";
      QWidget* dialog = open.front()->dialog();
      ASSERT_NE(dialog, nullptr) << name;
      EXPECT_STREQ(dialog->metaObject()->className(), kind.className()) << name;
      if (const auto* picker = qobject_cast<PickerDialog*>(dialog)) {
        EXPECT_FALSE(picker->rows().empty()) << name;
      } else if (const auto* nodes = qobject_cast<NodePickerDialog*>(dialog)) {
        EXPECT_TRUE(nodes->showsList()) << name;
      }
      saveScreenshot(
          window, QStringLiteral("dashboard_dialog_%1_%2").arg(QLatin1String(name), QLatin1String(language)));
      open.front()->close();
      settleUi();
    };
    page->showNodePicker();
    shoot("node_picker", NodePickerDialog::staticMetaObject);
    page->showFrontProxyPicker();
    shoot("front_proxy_picker", NodePickerDialog::staticMetaObject);
    page->showGroupPicker();
    shoot("group_picker", GroupPickerDialog::staticMetaObject);
    page->showPolicyPicker();
    shoot("policy_picker", PolicyPickerDialog::staticMetaObject);
    page->showSubscriptionPicker();
    shoot("subscription_picker", SubscriptionPickerDialog::staticMetaObject);
  }
}

}  // namespace
}  // namespace zelk::test
