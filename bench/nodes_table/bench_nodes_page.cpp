// The whole nodes page over the real holders, offscreen in a 1200 x 800
// window: 10,000 nodes of which 8,000 are in 40 subscriptions, stored in a
// temporary folder. Times a keystroke in the search field, a tab switch and
// expanding a subscription section, each until the window is repainted, and
// prints the slowest and the median frame of each.
// Goal: every frame under 16 ms on a 2-core machine (the goal line is
// printed by the table bench's main, which calls this part).
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "bench/bench_mode.h"
#include "bench/node_bench_support.h"
#include "bench/nodes_table/bench_nodes_page.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/storage/app_storage.h"
#include "core/storage/box_store.h"
#include "core/storage/box_value.h"
#include "core/storage/nodes_cache.h"
#include "features/nodes/screens/nodes_screen.h"
#include "features/nodes/services/nodes_service.h"
#include "features/nodes/views/nodes_page_parts.h"

namespace {

using namespace zelk;

using bench::waitResult;

// The maximum over the pagePrint calls. It is not reset, so a second run in the same process would
// start from the first run's figure.
double g_pageSlowest = 0;

void pagePrint(const char* what, bench::FrameFigures f) {
  g_pageSlowest = std::max(g_pageSlowest, bench::printFrames(what, f));
}

}  // namespace

double zelk::bench::nodesPageSlowestFrame() {
  QTemporaryDir folder;
  BoxStore store;
  store.setFolder(folder.path());
  const std::shared_ptr<Box> cacheBox = waitResult(store.open(QStringLiteral("nodes_cache")));
  const std::shared_ptr<Box> settingsBox = waitResult(store.open(QStringLiteral("settings")));
  // kSubscriptions * kPerSubscription must not exceed kNodes, or the ids computed below would
  // start under 1. The full size uses 8,000 of 10,000, the small one 80 of 300.
  const int kNodes = bench::sized(10000, 300);
  const int kSubscriptions = bench::sized(40, 4);
  const int kPerSubscription = bench::sized(200, 20);
  BoxList nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back(BoxValue::fromJson(bench::benchNode(i).toJson()));
  waitResult(cacheBox->put("nodes", BoxValue(nodes)));
  BoxList subscriptions;
  // Gives each subscription its own run of consecutive ids at the top of the range. At full size
  // the first gets 2001 to 2200 and the last 9801 to 10000, so ids 1 to 2000 belong to none.
  for (int s = 0; s < kSubscriptions; ++s) {
    std::vector<std::int64_t> ids;
    for (int k = 0; k < kPerSubscription; ++k)
      ids.push_back(kNodes - kSubscriptions * kPerSubscription + 1 + s * kPerSubscription + k);
    subscriptions.push_back(BoxValue::fromJson(bench::benchSubscriptionRecord(100 + s, s, ids)));
  }
  waitResult(cacheBox->put("subscriptions", BoxValue(subscriptions)));

  // Made only after both lists are in the box, so that the holders built on it have the stored
  // nodes and subscriptions to load.
  NodesCache cache(cacheBox);
  AppStorage storage(settingsBox);
  NodesService service(NodesService::Inputs{
      &cache, [] { return false; }, std::make_shared<bench::IdleNodeTestTools>(), nullptr, 0, nullptr});
  NodesNotifier nodesHolder(service, &storage);
  // The subscriptions holder is built on this one, so the nodes are waited for first.
  waitResult(nodesHolder.built());
  SubscriptionsNotifier subscriptionsHolder(service, nodesHolder, cache);
  subscriptionsHolder.reload();
  SidebarFreeImportWorkflow workflow(subscriptionsHolder, nodesHolder);
  SidebarFreeImportRequestState freeRequest;
  SubscriptionTestNavigation testNavigation;
  State<SubscriptionConnectionProgress> progress;
  State<MihomoState> core;

  // Declared after the holders and states that the page refers to, so the window, and the page it
  // owns, are destroyed before them.
  QWidget window;
  DesktopLocaleScope::set(&window, QStringLiteral("en"));
  auto* layout = new QVBoxLayout(&window);
  // Without margins the page fills the whole 1200 x 800.
  layout->setContentsMargins(0, 0, 0, 0);
  auto* page = new NodesScreen(
      NodesScreenInputs{
          .nodes = nodesHolder,
          .subscriptions = subscriptionsHolder,
          .freeImport = workflow,
          .freeImportRequest = freeRequest,
          .testNavigation = testNavigation,
          .connectionProgress = progress,
          .coreState = &core,
          .selectNode = [](const Node&) { return SharedResult<>::completed(); },
          .connect = [] { return SharedResult<>::completed(); },
          .connectSubscription = [](const NodeSubscription&) { return SharedResult<>::completed(); },
          .navigate = [](const QString&) {},
          .showImportDialog = [](QWidget*) {},
          .showEditDialog = {},
          .addNode = {},
          .log = {},
          .unhandled = {},
          .clock = Clock::system(),
          .initialTab = {},
      },
      &window);
  layout->addWidget(page);
  window.resize(1200, 800);
  window.show();
  // Lets the first show and layout happen here and not inside the first timed frame.
  QApplication::processEvents();
  // Frames of an empty or partly loaded page would look fast and mean nothing, so the node count
  // has to match before anything is timed. hasData() is checked first because the list is read
  // only when there is one.
  if (!nodesHolder.nodes().value().hasData() ||
      nodesHolder.nodes().value().value().size() != std::size_t(kNodes)) {
    std::fprintf(stderr, "the page did not load the stored nodes\n");
    return -1;
  }
  // Queued work such as layout runs first, then repaint() paints at once instead of posting an
  // update, so the paint falls inside the timed frame.
  const auto repaint = [&] {
    QApplication::processEvents();
    window.repaint();
  };

  // Typing and then erasing "node 1": every keystroke filters both tabs.
  QLineEdit* search = page->filterRow()->search();
  search->setFocus();
  const QString typed = QStringLiteral("node 1");
  int keystroke = 0;
  pagePrint("keystroke in the search field",
            bench::timeFrames(
                [&] {
                  // There are 12 frames for the 6 characters: steps 0 to 5 type them one by one,
                  // steps 6 to 11 each erase one. The field ends up empty, so the later
                  // measurements run on the unfiltered lists.
                  const int step = keystroke++;
                  const bool erase = step >= typed.size();
                  const QString text = erase ? QString() : typed.mid(step, 1);
                  // A line edit inserts the event's text, so Key_A can stand for each typed
                  // character. Backspace is recognised by its key and carries no text.
                  QKeyEvent press(QEvent::KeyPress, erase ? Qt::Key_Backspace : Qt::Key_A, Qt::NoModifier,
                                  text);
                  // Delivered directly and not queued, so the field has handled the key before the
                  // repaint.
                  QCoreApplication::sendEvent(search, &press);
                  repaint();
                },
                int(typed.size()) * 2));
  int switches = 0;
  pagePrint("tab switch", bench::timeFrames(
                              [&] {
                                // Even steps go to the subscriptions and odd ones back, five each
                                // way, ending on the mine tab.
                                page->selectTab(switches++ % 2 == 0 ? NodesScreen::Tab::subscriptions
                                                                    : NodesScreen::Tab::mine);
                                repaint();
                              },
                              10));
  // Switches and paints outside the timing, so the first expansion frame does not also pay for the
  // tab change.
  page->selectTab(NodesScreen::Tab::subscriptions);
  repaint();
  int section = 0;
  pagePrint("expanding a section", bench::timeFrames(
                                       [&] {
                                         // Toggles ids 101 to 110, a different one in each frame,
                                         // so no frame folds a section that an earlier one opened.
                                         page->toggleSubscription(100 + 1 + section++);
                                         repaint();
                                       },
                                       10));
  return g_pageSlowest;
}
