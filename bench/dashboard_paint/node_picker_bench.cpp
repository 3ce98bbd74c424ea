// The node picker with 5,000 nodes in three subscriptions and the own list,
// offscreen: opening it (build, show, first frame) and one keystroke in its
// search field (filter and the repainted frame), each repeated and the median
// and slowest kept, wall and CPU time. Goal: a keystroke under 16 ms.
#include "bench/dashboard_paint/node_picker_bench.h"

#include <ctime>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListView>

#include "ui/widgets/modal_dialog_host.h"
#include "bench/goal_line.h"
#include "features/connect/views/node_picker_dialog.h"

namespace zelk::bench {

namespace {

std::vector<Node> pickerBenchNodes(int count) {
  const char* countries[] = {"US", "JP", "DE", "SG", "HK", "GB", "FR", "KR", "", "CA"};
  std::vector<Node> nodes;
  nodes.reserve(std::size_t(count));
  for (int i = 0; i < count; ++i) {
    Node node;
    node.id = i + 1;
    node.name = QStringLiteral("Node %1 \u00B7 %2").arg(i).arg(QString(i % 30, QLatin1Char('x')));
    node.protocol = NodeProtocol(i % 19);
    node.country = QString::fromUtf8(countries[i % 10]);
    node.server = QStringLiteral("srv%1.example.net").arg(i);
    node.port = 1024 + i % 50000;
    node.latencyMs = 20 + i % 400;
    nodes.push_back(node);
  }
  return nodes;
}

struct PickerTimes {
  double wallMs;
  double cpuMs;
};

double cpuNow() { return double(std::clock()) * 1000.0 / CLOCKS_PER_SEC; }

void printTimes(const char* what, std::vector<PickerTimes> times) {
  std::sort(times.begin(), times.end(), [](auto a, auto b) { return a.wallMs < b.wallMs; });
  const PickerTimes median = times[times.size() / 2];
  std::printf("node picker %s: median %.2f ms (CPU %.2f ms), slowest %.2f ms\n", what, median.wallMs,
              median.cpuMs, times.back().wallMs);
}

}  // namespace

double runNodePickerBench() {
  const std::vector<Node> nodes = pickerBenchNodes(5000);
  std::vector<NodeSubscription> subscriptions;
  for (int s = 0; s < 3; ++s) {
    NodeSubscription subscription;
    subscription.id = 100 + s;
    subscription.name = QStringLiteral("Subscription %1").arg(s);
    for (int i = 1000 + s * 1200; i < 2200 + s * 1200; ++i) subscription.nodeIds.push_back(i + 1);
    subscriptions.push_back(subscription);
  }
  QWidget window;
  window.resize(1280, 800);
  window.show();
  std::vector<PickerTimes> opens;
  std::vector<PickerTimes> keys;
  const QString typed = QStringLiteral("us trojan 1");
  for (int round = 0; round < 15; ++round) {
    QElapsedTimer timer;
    double cpu = cpuNow();
    timer.start();
    NodePickerDialog::open(&window, nodes, subscriptions, std::int64_t(42), false);
    auto* dialog = window.findChild<NodePickerDialog*>();
    window.repaint();
    QCoreApplication::processEvents();
    opens.push_back({double(timer.nsecsElapsed()) / 1e6, cpuNow() - cpu});
    const QString text = typed.left(1 + round % typed.size());
    cpu = cpuNow();
    timer.restart();
    dialog->search()->setText(text);
    dialog->list()->viewport()->repaint();
    keys.push_back({double(timer.nsecsElapsed()) / 1e6, cpuNow() - cpu});
    ModalDialogHost::enclosing(dialog)->close();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  printTimes("open", opens);
  printTimes("keystroke", keys);
  std::sort(keys.begin(), keys.end(), [](auto a, auto b) { return a.wallMs < b.wallMs; });
  return keys.back().wallMs;
}

}  // namespace zelk::bench
