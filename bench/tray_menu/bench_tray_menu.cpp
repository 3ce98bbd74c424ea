// The tray menu is rebuilt on the UI thread whenever the lists or the
// connection change, and again on every right click before it pops up. With
// 1,000 available nodes in 10 subscriptions, 50 node groups and 20 policies,
// both must stay well under a frame budget of 50 ms.
#include <chrono>
#include <cstdio>
#include <functional>
#include "bench/bench_timing.h"
#include "bench/goal_line.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QMenu>

#include "features/tray/qt_notification_area.h"
#include "features/tray/tray_service.h"

namespace {

using namespace zelk;

TrayChoiceSources largeLists() {
  TrayChoiceSources s;
  for (int i = 0; i < 1000; ++i) {
    Node n;
    n.id = i + 1;
    n.name = QStringLiteral("Node %1 & friends").arg(i);
    n.country = i % 2 ? QStringLiteral("JP") : QStringLiteral("DE");
    n.latencyMs = 20 + (i * 37) % 900;
    s.nodes.push_back(n);
  }
  for (int k = 0; k < 10; ++k) {
    NodeSubscription sub;
    sub.id = k + 1;
    sub.name = QStringLiteral("Subscription %1").arg(k);
    for (int i = 0; i < 100; ++i) sub.nodeIds.push_back(k * 100 + i + 1);
    s.subscriptions.push_back(sub);
  }
  for (int g = 0; g < 50; ++g) {
    NodeGroup group;
    group.id = g + 1;
    group.name = QStringLiteral("Group %1").arg(g);
    s.nodeGroups.push_back(group);
  }
  for (int p = 0; p < 20; ++p)
    s.policies.push_back({p + 1, QStringLiteral("Policy %1").arg(p), QStringLiteral("*")});
  s.currentNodeId = 500;
  s.activePolicyId = 3;
  return s;
}

using bench::elapsedMs;
using bench::waitFor;

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const TrayChoiceSources lists = largeLists();
  QtNotificationArea area;
  TrayServiceSources sources;
  sources.dashboard = [] {
    DashboardVm vm;
    vm.status = MihomoStatus::connected;
    vm.exitName = QStringLiteral("Node 499 & friends");
    return vm;
  };
  sources.systemProxyEnabled = [] { return true; };
  sources.choices = [&lists] { return lists; };
  TrayService tray(std::move(sources), area, Clock::system());
  SharedResult<> ready = tray.init();
  waitFor([&] { return ready.isDone(); });

  const int rounds = bench::sized(20, 2);
  double bestRebuild = 1e9;
  double sumRebuild = 0;
  for (int i = 0; i < rounds; ++i) {
    QMenu* before = area.menu();
    const auto start = std::chrono::steady_clock::now();
    SharedResult<> done = tray.refresh();
    waitFor([&] { return done.isDone(); });
    const double ms = elapsedMs(start);
    if (area.menu() == before) std::fprintf(stderr, "no new menu\n");
    bestRebuild = std::min(bestRebuild, ms);
    sumRebuild += ms;
  }
  double bestClick = 1e9;
  double sumClick = 0;
  for (int i = 0; i < rounds; ++i) {
    if (area.menu()) area.menu()->hide();
    QCoreApplication::processEvents();
    QMenu* before = area.menu();
    const auto start = std::chrono::steady_clock::now();
    emit area.icon()->activated(QSystemTrayIcon::Context);
    waitFor([&] { return area.menu() != before && area.menu() && area.menu()->isVisible(); });
    const double ms = elapsedMs(start);
    bestClick = std::min(bestClick, ms);
    sumClick += ms;
  }
  std::printf("tray menu, 1000 nodes in 10 subscriptions, 50 groups, 20 policies (%d rounds)\n", rounds);
  std::printf("  rebuild, request to installed menu: best %.2f ms, mean %.2f ms\n", bestRebuild,
              sumRebuild / rounds);
  std::printf("  right click to visible menu:        best %.2f ms, mean %.2f ms\n", bestClick,
              sumClick / rounds);
  zelk::bench::goalLine("tray menu rebuild (mean)", sumRebuild / rounds, "ms", "<", 50);
  zelk::bench::goalLine("right click to visible menu (mean)", sumClick / rounds, "ms", "<", 50);
  tray.dispose();
  return 0;
}
