// The node-group dialog over the real holders, offscreen, with 3,000 nodes:
// 600 of the user's own and six subscriptions of 400, most of them tested.
// Times opening the dialog until it is painted, ticking one member (by its
// tick box, as a click does) until the window is repainted, ticking a whole
// source and "Select all".
// Goals: open under 300 ms and a tick under 16 ms (slowest of each, in the
// UI thread's CPU time; the wall times are printed beside them).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "bench/goal_line.h"
#include "bench/node_bench_support.h"
#include "bench/nodes_table/bench_nodes_page.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/storage/app_storage.h"
#include "core/storage/box_store.h"
#include "core/storage/box_value.h"
#include "core/storage/nodes_cache.h"
#include "features/node_groups/screens/node_group_dialog.h"
#include "features/nodes/services/nodes_service.h"
#include "ui/theme/theme.h"
#include "ui/widgets/modal_dialog_host.h"

namespace {

using namespace zelk;

using bench::waitResult;

Node groupBenchNode(int i) {
  Node node = bench::benchNode(i);
  // One in twenty failed its test: listed among the user's own, left out of a subscription.
  node.latencyMs = i % 20 == 0 ? 0 : 20 + (i * 29) % 480;
  return node;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  AppTheme::dark().apply(app);
  const int kNodes = bench::sized(3000, 300);
  const int kOwn = bench::sized(600, 60);
  constexpr int kSubscriptions = 6;
  const int kPerSubscription = (kNodes - kOwn) / kSubscriptions;

  QTemporaryDir folder;
  BoxStore store;
  store.setFolder(folder.path());
  const std::shared_ptr<Box> cacheBox = waitResult(store.open(QStringLiteral("nodes_cache")));
  const std::shared_ptr<Box> settingsBox = waitResult(store.open(QStringLiteral("settings")));
  BoxList nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back(BoxValue::fromJson(groupBenchNode(i).toJson()));
  waitResult(cacheBox->put("nodes", BoxValue(nodes)));
  BoxList subscriptions;
  for (int s = 0; s < kSubscriptions; ++s) {
    std::vector<std::int64_t> ids;
    for (int k = 0; k < kPerSubscription; ++k) ids.push_back(kOwn + 1 + s * kPerSubscription + k);
    subscriptions.push_back(BoxValue::fromJson(bench::benchSubscriptionRecord(100 + s, s, ids)));
  }
  waitResult(cacheBox->put("subscriptions", BoxValue(subscriptions)));

  NodesCache cache(cacheBox);
  AppStorage storage(settingsBox);
  NodesService service(NodesService::Inputs{
      &cache, [] { return false; }, std::make_shared<bench::IdleNodeTestTools>(), nullptr, 0, nullptr});
  NodesNotifier nodesHolder(service, &storage);
  waitResult(nodesHolder.built());
  SubscriptionsNotifier subscriptionsHolder(service, nodesHolder, cache);
  subscriptionsHolder.reload();
  NodeGroupsNotifier groupsHolder(storage, cache, subscriptionsHolder);
  SubscriptionTestNavigation testNavigation;
  if (!bench::waitFor([&] {
        return nodesHolder.nodes().value().hasData() &&
               subscriptionsHolder.subscriptions().value().size() == std::size_t(kSubscriptions);
      })) {
    std::fprintf(stderr, "the holders did not load the stored nodes\n");
    return 1;
  }

  QWidget window;
  DesktopLocaleScope::set(&window, QStringLiteral("en"));
  window.resize(1200, 800);
  window.show();
  QApplication::processEvents();
  const auto repaint = [&] {
    QApplication::processEvents();
    window.repaint();
  };
  const auto inputs = [&] {
    return NodeGroupDialogInputs{groupsHolder, nodesHolder, subscriptionsHolder, testNavigation, {}};
  };
  const auto openDialog = [&] {
    showNodeGroupDialog(&window, inputs());
    repaint();
    return qobject_cast<NodeGroupDialog*>(ModalDialogHost::openIn(&window).last()->dialog());
  };
  const auto closeDialog = [&] {
    for (ModalDialogHost* host : ModalDialogHost::openIn(&window)) host->close();
    for (int i = 0; i < 4; ++i) {
      QApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  };

  const bench::FrameFigures open = bench::timeFrames(
      [&] {
        openDialog();
        closeDialog();
      },
      5);
  bench::printFrames("open (until painted, then closed)", open);

  NodeGroupDialog* dialog = openDialog();
  if (dialog == nullptr || dialog->available().size() < std::size_t(kNodes / 2)) {
    std::fprintf(stderr, "the dialog did not list the nodes\n");
    return 1;
  }
  NodeGroupMemberList* list = dialog->memberList();
  std::printf("members offered: %zu, member rows made: %d\n", dialog->available().size(),
              list->liveMemberRows());
  bench::printFrames("repaint alone (the floor of a frame)", bench::timeFrames(repaint, 12));
  const std::vector<std::int64_t> offered = dialog->available();
  // The first tick of the process also draws the ticked box's look for the
  // first time; it is shown apart and counts in the goal like the others.
  const bench::FrameFigures firstTick = bench::timeFrames(
      [&] {
        list->memberRow(offered[8])->findChild<QCheckBox*>()->click();
        repaint();
      },
      1);
  bench::printFrames("first tick of the process", firstTick);
  std::size_t next = 0;
  const bench::FrameFigures tick = bench::timeFrames(
      [&] {
        QWidget* row = list->memberRow(offered[next++ % 8]);
        row->findChild<QCheckBox*>()->click();
        repaint();
      },
      24);
  bench::printFrames("tick a member in view", tick);
  QScrollBar* bar = list->scrollArea()->verticalScrollBar();
  const bench::FrameFigures scroll = bench::timeFrames(
      [&] {
        bar->setValue(std::min(bar->maximum(), bar->value() + bar->pageStep()));
        repaint();
      },
      24);
  bench::printFrames("scroll a page", scroll);
  // The last rows, scrolled to first: the tick alone is timed.
  bar->setValue(bar->maximum());
  repaint();
  std::size_t far = offered.size() - 1;
  const bench::FrameFigures farTick = bench::timeFrames(
      [&] {
        QWidget* row = list->memberRow(offered[far--]);
        row->findChild<QCheckBox*>()->click();
        repaint();
      },
      12);
  bench::printFrames("tick a member at the end", farTick);
  bar->setValue(0);
  repaint();
  QCheckBox* mine = dialog->findChild<QCheckBox*>(QStringLiteral("node-group-source-select-mine"));
  const bench::FrameFigures section = bench::timeFrames(
      [&] {
        mine->click();
        repaint();
      },
      6);
  bench::printFrames("tick a whole source (600 nodes)", section);
  const bench::FrameFigures all = bench::timeFrames(
      [&] {
        dialog->selectAll();
        repaint();
      },
      6);
  bench::printFrames("select all / deselect all", all);
  std::printf("member rows made at the end: %d\n", list->liveMemberRows());
  closeDialog();

  // On the UI thread's CPU time: on a shared machine the wall time also
  // counts the time other programs held the core (both are printed above).
  bench::goalLine("node-group dialog open at 3,000 nodes, slowest (thread CPU)", open.slowestCpu, "ms", "<",
                  300);
  bench::goalLine("node-group dialog open at 3,000 nodes, slowest (wall)", open.slowest, "ms", "<", 300);
  bench::goalLine("node-group dialog tick at 3,000 nodes, slowest (thread CPU)",
                  std::max({firstTick.slowestCpu, tick.slowestCpu, farTick.slowestCpu, section.slowestCpu}),
                  "ms", "<", 16);
  bench::goalLine("node-group dialog tick at 3,000 nodes, median (wall)", tick.median, "ms", "<", 16);
  return 0;
}
