// The nodes table with 10,000 varied nodes in a 1200 x 800 window, offscreen:
// a model reset with a new list, each sortable column both ways (region in
// English and Chinese), a filter of the list, and scrolling page by page
// through all rows with each frame painted. Prints the slowest and the median
// frame of each, and the table's own memory per row beyond the nodes.
// Goals: every frame under 16 ms on a 2-core machine; under 1 KB per row.
// Build with optimisation to measure.
#include <malloc.h>

#include "bench/goal_line.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/services/app_assets.h"
#include "app/theme/theme.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/nodes/state/nodes_notifier.h"
#include "features/nodes/views/nodes_table.h"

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

struct Figures {
  double slowest = 0;
  double median = 0;
};

Figures run(const std::function<void()>& frame, int frames) {
  std::vector<double> times;
  for (int i = 0; i < frames; ++i) {
    QElapsedTimer timer;
    timer.start();
    frame();
    times.push_back(double(timer.nsecsElapsed()) / 1e6);
  }
  std::sort(times.begin(), times.end());
  return {times.back(), times[times.size() / 2]};
}

// The slowest frame of all, for the goal line at the end.
double g_slowest = 0;

void print(const char* what, Figures f) {
  std::printf("%-34s slowest %7.2f ms   median %7.2f ms\n", what, f.slowest, f.median);
  g_slowest = std::max(g_slowest, f.slowest);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  AppTheme::dark().apply(app);
  setAppAssetFolder(QStringLiteral(ZELK_ASSET_DIR));

  auto nodes = std::make_shared<const std::vector<Node>>(varied(10000));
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
  const double bytesPerRow = double(after.uordblks - before.uordblks) / 10000.0;
  std::printf("table memory per row: %.0f bytes\n", bytesPerRow);

  QWidget* viewport = table->rowViewport();
  const auto paint = [&] { viewport->repaint(); };

  print("model reset with a new list",
        run(
            [&] {
              table->setNodes(std::make_shared<const std::vector<Node>>(*nodes));
              paint();
            },
            10));
  const std::pair<const char*, NodeFieldSort> fields[] = {{"region", NodeFieldSort::region},
                                                          {"protocol", NodeFieldSort::protocol},
                                                          {"ip type", NodeFieldSort::ipType},
                                                          {"risk", NodeFieldSort::risk}};
  for (const char* language : {"en", "zh"}) {
    DesktopLocaleScope::set(&window, QString::fromUtf8(language));
    for (const auto& [name, field] : fields) {
      const std::string label = std::string("sort ") + name + " (" + language + ") both ways";
      print(label.c_str(), run(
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
          run(
              [&] {
                table->cycleSort(metric);
                paint();
              },
              3));
  }
  NodesFilter filter;
  filter.query = QStringLiteral("node 1");
  print("filter and hand over",
        run(
            [&] {
              table->setNodes(std::make_shared<const std::vector<Node>>(filterNodes(*nodes, filter)));
              paint();
            },
            5));
  table->setNodes(nodes);
  QScrollBar* bar = table->rowView()->verticalScrollBar();
  const int pages = bar->maximum() / qMax(1, bar->pageStep()) + 1;
  int page = 0;
  print("scroll page by page", run(
                                   [&] {
                                     bar->setValue(page++ * bar->pageStep());
                                     paint();
                                   },
                                   pages));
  zelk::bench::goalLine("slowest frame", g_slowest, "ms", "<", 16);
  zelk::bench::goalLine("table memory per row", bytesPerRow, "bytes", "<", 1024);
  return 0;
}
