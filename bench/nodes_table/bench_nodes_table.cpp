// The nodes table with 10,000 varied nodes in a 1200 x 800 window, offscreen:
// a model reset with a new list, each sortable column both ways (region in
// English and Chinese), a filter of the list, and scrolling page by page
// through all rows with each frame painted. Prints the slowest and the median
// frame of each, and the table's own memory per row beyond the nodes.
// Then the Subscriptions tab with 50, 100 and 200 subscriptions of bad input
// (see subscriptionsAtScale), to show its cost grows with the count and no
// faster, and the whole nodes page (bench_nodes_page.cpp). Goals: every frame
// under 16 ms on a 2-core machine; under 1 KB per row; the tab's cost per
// subscription at 200 under twice that at 50.
// Build with optimisation to measure.
#include <malloc.h>

#include "bench/goal_line.h"
#include "bench/nodes_table/bench_nodes_page.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/i18n/desktop_locale_scope.h"
#include "features/nodes/state/nodes_notifier.h"
#include "features/nodes/views/nodes_table.h"
#include "features/nodes/views/subscriptions_view.h"
#include "ui/services/app_assets.h"
#include "ui/theme/theme.h"

namespace {

using namespace zelk;

std::vector<Node> varied(int count) {
  const char* countries[] = {"US", "JP", "DE", "SG", "HK", "GB", "FR", "KR", "", "XX", "CA", "AU"};
  std::vector<Node> nodes;
  nodes.reserve(std::size_t(count));
  for (int i = 0; i < count; ++i) {
    Node node;
    node.id = i + 1;
    node.name = QStringLiteral("Node %1 · %2").arg(i).arg(QString(i % 40, QLatin1Char('x')));
    node.protocol = NodeProtocol(i % 19);
    node.country = QString::fromUtf8(countries[i % 12]);
    node.ipType = NodeIpType(i % 4);
    if (i % 5 != 0) node.riskScore = (i * 37) % 101;
    node.server = QStringLiteral("srv%1.example.net").arg(i);
    node.port = 1024 + i % 50000;
    node.link = QStringLiteral("socks5://%1:%2#n").arg(node.server).arg(node.port);
    node.pingLatencyMs = (i * 13) % 400 - 1;
    node.latencyMs = (i * 29) % 500 - 1;
    node.status = NodeStatus(i % 5);
    nodes.push_back(node);
  }
  return nodes;
}

// The slowest frame of all, for the goal line at the end.
double g_slowest = 0;

void print(const char* what, zelk::bench::FrameFigures f) {
  g_slowest = std::max(g_slowest, zelk::bench::printFrames(what, f));
}

// The Subscriptions tab at three sizes, all sections expanded, each listing
// 5,000 node ids none of which exist, with names of 1,000 characters and URLs
// of 100 KB: one update as a keystroke or a toggle hands it, then its repaint.
// Returns how much more an update costs per subscription at the largest size
// than at the smallest: about 1 when the cost grows in line with the count.
double subscriptionsAtScale() {
  State<SubscriptionConnectionProgress> progress;
  const QString name(1000, QLatin1Char('n'));
  const QString url = QStringLiteral("http://127.0.0.1:9/") + QString(100 * 1024, QLatin1Char('u'));
  std::vector<std::int64_t> missing;
  for (std::int64_t i = 0; i < 5000; ++i) missing.push_back(1000000 + i);
  auto nodes =
      std::make_shared<const NodeSearchIndex>(std::make_shared<const std::vector<Node>>(varied(100)));
  std::vector<double> perSubscription;
  const int sizes[] = {50, 100, 200};
  for (int count : sizes) {
    QWidget window;
    DesktopLocaleScope::set(&window, QStringLiteral("en"));
    auto* layout = new QVBoxLayout(&window);
    auto* view = new SubscriptionsView({}, progress, &window);
    layout->addWidget(view);
    window.resize(1200, 800);
    window.show();
    SubscriptionsViewInputs in;
    in.nodes = nodes;
    std::vector<NodeSubscription> subscriptions;
    for (int i = 0; i < count; ++i) {
      NodeSubscription s;
      s.id = i + 1;
      s.name = name;
      s.url = url;
      s.nodeIds = missing;
      s.nodeIds.push_back(1 + i % 100);
      subscriptions.push_back(s);
      in.expanded[s.id] = true;
    }
    in.subscriptions = std::make_shared<const std::vector<NodeSubscription>>(std::move(subscriptions));
    view->update(in);
    QApplication::processEvents();
    const zelk::bench::FrameFigures f = zelk::bench::timeFrames(
        [&] {
          view->update(in);
          QApplication::processEvents();
          window.repaint();
        },
        5);
    const std::string label = "subscriptions tab, " + std::to_string(count) + " subscriptions";
    std::printf("%-34s median %7.2f ms   %.3f ms per subscription   (thread CPU: median %7.2f ms)\n",
                label.c_str(), f.median, f.median / count, f.medianCpu);
    perSubscription.push_back(f.median / count);
  }
  return perSubscription.back() / std::max(1e-6, perSubscription.front());
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  AppTheme::dark().apply(app);
  setAppAssetFolder(QStringLiteral(ZELK_ASSET_DIR));

  const int rows = bench::sized(10000, 300);
  auto nodes = std::make_shared<const std::vector<Node>>(varied(rows));
  QWidget window;
  DesktopLocaleScope::set(&window, QStringLiteral("en"));
  auto* layout = new QVBoxLayout(&window);
  NodesTableActions actions;
  actions.onReorder = [](const std::vector<std::int64_t>&) {};
  actions.onEditNode = [](const Node&) {};

  const struct mallinfo2 before = mallinfo2();
  auto* table = new NodesTable(nodes, actions, {}, &window);
  layout->addWidget(table);
  window.resize(1200, 800);
  window.show();
  QApplication::processEvents();
  const struct mallinfo2 after = mallinfo2();
  const double bytesPerRow = double(after.uordblks - before.uordblks) / double(rows);
  std::printf("table memory per row: %.0f bytes\n", bytesPerRow);

  QWidget* viewport = table->rowViewport();
  const auto paint = [&] { viewport->repaint(); };

  // The owner makes its new lists before it hands them over (a filter, a
  // reload); the frame is the table taking one, dropping the list before.
  const int kResets = bench::sized(10, 2);
  std::vector<NodeList> newLists;
  for (int i = 0; i < kResets; ++i) newLists.push_back(std::make_shared<const std::vector<Node>>(*nodes));
  int reset = 0;
  print("model reset with a new list", zelk::bench::timeFrames(
                                           [&] {
                                             table->setNodes(std::move(newLists[std::size_t(reset++)]));
                                             paint();
                                           },
                                           kResets));
  table->setNodes(nodes);
  const std::pair<const char*, NodeFieldSort> fields[] = {{"region", NodeFieldSort::region},
                                                          {"protocol", NodeFieldSort::protocol},
                                                          {"ip type", NodeFieldSort::ipType},
                                                          {"risk", NodeFieldSort::risk}};
  for (const char* language : {"en", "zh"}) {
    // The language switch repaints every text; the first Chinese paint of the
    // process also loads the Chinese font and draws its glyphs once. That is
    // the switch's frame, printed apart and not one of the sorts below.
    const zelk::bench::FrameFigures switched = zelk::bench::timeFrames(
        [&] {
          DesktopLocaleScope::set(&window, QString::fromUtf8(language));
          paint();
        },
        1);
    std::printf("%-34s %7.2f ms   (thread CPU %7.2f ms; not a goal frame)\n",
                (std::string("language switch to ") + language).c_str(), switched.slowest,
                switched.slowestCpu);
    for (const auto& [name, field] : fields) {
      const std::string label = std::string("sort ") + name + " (" + language + ") both ways";
      print(label.c_str(), zelk::bench::timeFrames(
                               [&, field = field] {
                                 table->cycleFieldSort(field);
                                 paint();
                               },
                               3));
    }
  }
  DesktopLocaleScope::set(&window, QStringLiteral("en"));
  for (NodeLatencyMetric metric : {NodeLatencyMetric::ping, NodeLatencyMetric::connection}) {
    print(metric == NodeLatencyMetric::ping ? "sort ping both ways" : "sort connection both ways",
          zelk::bench::timeFrames(
              [&] {
                table->cycleSort(metric);
                paint();
              },
              3));
  }
  NodesFilter filter;
  filter.query = QStringLiteral("node 1");
  print("filter and hand over",
        zelk::bench::timeFrames(
            [&] {
              table->setNodes(std::make_shared<const std::vector<Node>>(filterNodes(*nodes, filter)));
              paint();
            },
            5));
  table->setNodes(nodes);
  QScrollBar* bar = table->rowView()->verticalScrollBar();
  const int pages = bar->maximum() / qMax(1, bar->pageStep()) + 1;
  int page = 0;
  print("scroll page by page", zelk::bench::timeFrames(
                                   [&] {
                                     bar->setValue(page++ * bar->pageStep());
                                     paint();
                                   },
                                   pages));
  const double growth = subscriptionsAtScale();
  const double pageFrame = zelk::bench::nodesPageSlowestFrame();
  zelk::bench::goalLine("slowest frame", g_slowest, "ms", "<", 16);
  zelk::bench::goalLine("slowest nodes page frame", pageFrame, "ms", "<", 16);
  zelk::bench::goalLine("subscriptions tab cost per subscription, 200 against 50", growth, "x", "<", 2);
  zelk::bench::goalLine("table memory per row", bytesPerRow, "bytes", "<", 1024);
  return 0;
}
