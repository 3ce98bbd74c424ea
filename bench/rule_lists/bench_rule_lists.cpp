// The long lists of the routing screens, offscreen in a 1200 x 800 window: a
// policy of 2,000 rules in the rule editor; 2,000 per-application rules with
// 1,000 target nodes on the rules page; the app picker with 1,000 installed
// applications (icons in a temporary cache) and 1,000 running processes.
// Prints the time to open each, the slowest frame scrolling from top to
// bottom, a keystroke in rule 1,000, a keystroke in the grid's search, a drag
// of the first row to the end, and how many row widgets exist.
// Goals: open under 300 ms; every frame, keystroke and drop under 16 ms; under
// 100 row widgets. Build with optimisation to measure. Each figure is the
// wall time; the UI thread's CPU time follows in brackets (a loaded machine
// inflates the first). ZELK_BENCH_EACH=1 prints every scrolling frame.
#include "bench/bench_timing.h"
#include "bench/goal_line.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "bench/scratch_folder.h"
#include "core/storage/app_storage.h"
#include "core/storage/box_store.h"
#include "core/storage/process_rules_cache.h"
#include "ui/widgets/reorderable_row_list.h"
#include "features/policy/views/rule_editor.h"
#include "features/process_rules/views/app_picker_dialog.h"

namespace {

using namespace zelk;

template <typename T>
T wait(const SharedResult<T>& result) {
  while (!result.isDone())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  return result.get();
}

void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// Wall and UI-thread CPU time of one step, in ms.
struct Span {
  double wall = 0;
  double cpu = 0;
  Span& keepSlowest(const Span& other) {
    wall = std::max(wall, other.wall);
    cpu = std::max(cpu, other.cpu);
    return *this;
  }
};

Span timed(const std::function<void()>& step) {
  QElapsedTimer timer;
  const double cpu = zelk::bench::threadCpuMs();
  timer.start();
  step();
  return {double(timer.nsecsElapsed()) / 1e6, zelk::bench::threadCpuMs() - cpu};
}

// Scrolls `area` from top to bottom a viewport at a time, painting each frame.
Span slowestScrollFrame(QAbstractScrollArea* area, QWidget* window) {
  static const bool detail = qEnvironmentVariableIntValue("ZELK_BENCH_EACH") != 0;
  QScrollBar* bar = area->verticalScrollBar();
  bar->setValue(0);
  settle();
  Span slowest;
  const int step = std::max(1, area->viewport()->height() - 40);
  for (int value = 0; value <= bar->maximum(); value += step) {
    const Span frame = timed([&] {
      bar->setValue(value);
      QCoreApplication::processEvents();
      window->repaint();
    });
    if (detail) std::printf("  frame at %d: %.2f ms (cpu %.2f)\n", value, frame.wall, frame.cpu);
    slowest.keepSlowest(frame);
  }
  return slowest;
}

Span dragFirstRowToEnd(ReorderableRowList* list, QWidget* window, QScrollArea* area) {
  area->verticalScrollBar()->setValue(0);
  settle();
  QWidget* row = list->rowAt(0);
  auto* grip = row->findChild<DragGrip*>();
  const QPoint start = grip->rect().center();
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(start), QPointF(grip->mapToGlobal(start)),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(grip, &press);
  const QPoint end = list->mapToGlobal(QPoint(10, list->height() + 10));
  return timed([&] {
    QMouseEvent move(QEvent::MouseMove, QPointF(grip->mapFromGlobal(end)), QPointF(end), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grip, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(grip->mapFromGlobal(end)), QPointF(end),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(grip, &release);
    QCoreApplication::processEvents();
    window->repaint();
  });
}

struct Figures {
  Span open;
  Span frame;
  Span keystroke;
  Span drop;
  int widgets = 0;
};

Figures ruleEditor(AppStorage& storage) {
  PolicyProviders providers(storage, QStringLiteral("en"));
  wait(providers.list().settled());
  Policy policy;
  policy.name = QStringLiteral("Bench");
  for (int i = 0; i < 2000; ++i) {
    policy.rules.emplace_back(RuleType(i % 4), QStringLiteral("value-%1.example.com").arg(i),
                              RuleAction(i % 3), std::nullopt, RuleDnsMode::automatic, RuleNetwork::any,
                              i % 5 == 0 ? QStringLiteral("%1-%2").arg(i).arg(i + 10) : QString());
  }
  const PolicyRef saved = wait(providers.list().save(policy));
  providers.selectedPolicyId().set(saved->id);
  PolicyDraftNotifier drafts(providers);
  Figures figures;
  QWidget window;
  window.resize(1200, 800);
  auto* layout = new QVBoxLayout(&window);
  RuleEditor* editor = nullptr;
  figures.open = timed([&] {
    editor = new RuleEditor(drafts, &window);
    layout->addWidget(editor);
    window.show();
    QCoreApplication::processEvents();
    window.repaint();
  });
  figures.frame = slowestScrollFrame(editor, &window);
  RuleRow* row = editor->showRow(999);
  settle();
  row->valueField()->setFocus();
  figures.keystroke = timed([&] {
    QTest::keyClick(row->valueField(), Qt::Key_X);
    QCoreApplication::processEvents();
    window.repaint();
  });
  figures.drop = dragFirstRowToEnd(editor->rules(), &window, editor);
  figures.widgets = editor->rules()->findChildren<RuleRow*>().size();
  return figures;
}

Figures rulesPage(ProcessRulesState& state, ProcessScanState& scan, const std::vector<QString>& nodes) {
  std::vector<ProcessRule> rules;
  for (int i = 0; i < 2000; ++i) {
    rules.emplace_back(QStringLiteral("Application %1").arg(i), RuleMatchType(i % 2),
                       QStringLiteral("process-%1").arg(i), process_rules::RuleAction(i % 3),
                       QStringLiteral("Node %1").arg(i % 1000), std::nullopt, std::nullopt, i % 7 != 0);
  }
  wait(state.rules().addBatch(std::move(rules)));
  StateNotifier changed;
  Figures figures;
  QWidget window;
  window.resize(1200, 800);
  auto* layout = new QVBoxLayout(&window);
  ProcessRulesScreen* screen = nullptr;
  figures.open = timed([&] {
    screen = new ProcessRulesScreen({state, scan, nullptr, {[&nodes] { return nodes; }, &changed}, {}, {}},
                                    &window);
    layout->addWidget(screen);
    window.show();
    QCoreApplication::processEvents();
    window.repaint();
  });
  auto* area = screen->findChild<QScrollArea*>(QStringLiteral("process-rules-scroll"));
  figures.frame = slowestScrollFrame(area, &window);
  figures.drop = dragFirstRowToEnd(screen->rulesList(), &window, area);
  wait(state.rules().idle());
  figures.widgets = screen->rulesList()->findChildren<ProcessRuleRow*>().size();
  return figures;
}

class BenchScanner final : public ProcessScanner {
 public:
  std::vector<RunningProcess> running;
  std::vector<InstalledApp> installed;
  SharedResult<std::vector<RunningProcess>> scanRunning() override {
    return SharedResult<std::vector<RunningProcess>>::completed(running);
  }
  SharedResult<std::vector<InstalledApp>> scanInstalled() override {
    return SharedResult<std::vector<InstalledApp>>::completed(installed);
  }
  SharedResult<IconMap> iconsForExecutables(QStringList) override {
    return SharedResult<IconMap>::completed({});
  }
};

struct PickerFigures {
  Span open;
  Span gridFrame;
  Span search;
  Span runningFrame;
};

PickerFigures picker(ProcessRulesState& state, ProcessScanState& scan, const std::vector<QString>& nodes) {
  PickerFigures figures;
  QWidget window;
  window.resize(1200, 800);
  window.show();
  settle();
  StateNotifier changed;
  AppPickerDialog* dialog = nullptr;
  figures.open = timed([&] {
    showAppPickerDialog(&window, {state.rules(), scan, {[&nodes] { return nodes; }, &changed}, {}});
    QCoreApplication::processEvents();
    window.repaint();
  });
  dialog = window.findChild<AppPickerDialog*>();
  figures.gridFrame = slowestScrollFrame(dialog->grid()->view(), &window);
  figures.search = timed([&] {
    QTest::keyClick(dialog->grid()->searchField(), Qt::Key_A);
    QCoreApplication::processEvents();
    window.repaint();
  });
  dialog->setTab(1);
  settle();
  figures.runningFrame = slowestScrollFrame(dialog->runningView(), &window);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  AppTheme::dark().apply(application);
  bench::ScratchFolder folder;
  BoxStore store;
  store.setFolder(folder.path());
  auto settingsBox = wait(store.open(QStringLiteral("settings")));
  auto rulesBox = wait(store.open(QStringLiteral("process_rules")));
  AppStorage storage(settingsBox);
  ProcessRulesCache cache(rulesBox);
  ProcessRulesState state(cache, storage, [](QStringList) -> QCoro::Task<> { co_return; });

  BenchScanner scanner;
  for (int i = 0; i < 1000; ++i) {
    const QString icon = folder.path() + QStringLiteral("/icon%1.png").arg(i % 50);
    if (i < 50) {
      QImage image(64, 64, QImage::Format_ARGB32);
      image.fill(QColor::fromHsv(i * 7 % 360, 160, 220));
      image.save(icon);
    }
    scanner.installed.push_back({QStringLiteral("Application %1").arg(i),
                                 QStringLiteral("/usr/bin/app%1").arg(i), QStringLiteral("app%1").arg(i),
                                 icon, QString()});
    scanner.running.push_back({QStringLiteral("proc%1").arg(i), 1000 + i,
                               QStringLiteral("/usr/bin/proc%1").arg(i), i % 3 == 0 ? icon : QString()});
  }
  ProcessScanState scan(scanner, cache);
  std::vector<QString> nodes;
  for (int i = 0; i < 1000; ++i) nodes.push_back(QStringLiteral("Node %1").arg(i % 700));

  const Figures editor = ruleEditor(storage);
  std::printf(
      "rule editor, 2,000 rules: open %.1f ms (%.1f), slowest frame %.1f ms (%.1f), keystroke in rule 1,000 "
      "%.1f ms (%.1f), drag first to end %.1f ms (%.1f), %d row widgets\n",
      editor.open.wall, editor.open.cpu, editor.frame.wall, editor.frame.cpu, editor.keystroke.wall,
      editor.keystroke.cpu, editor.drop.wall, editor.drop.cpu, editor.widgets);
  const Figures page = rulesPage(state, scan, nodes);
  std::printf(
      "rules page, 2,000 rules, 1,000 targets: open %.1f ms (%.1f), slowest frame %.1f ms (%.1f), drag first "
      "to end %.1f ms (%.1f), %d row widgets\n",
      page.open.wall, page.open.cpu, page.frame.wall, page.frame.cpu, page.drop.wall, page.drop.cpu,
      page.widgets);
  const PickerFigures pick = picker(state, scan, nodes);
  std::printf(
      "app picker, 1,000 apps and 1,000 processes: open %.1f ms (%.1f), slowest grid frame %.1f ms (%.1f), "
      "search keystroke %.1f ms (%.1f), slowest running frame %.1f ms (%.1f)\n",
      pick.open.wall, pick.open.cpu, pick.gridFrame.wall, pick.gridFrame.cpu, pick.search.wall,
      pick.search.cpu, pick.runningFrame.wall, pick.runningFrame.cpu);

  bench::goalLine("rule editor open", editor.open.wall, "ms", "<", 300);
  bench::goalLine("rule editor slowest frame", editor.frame.wall, "ms", "<", 16);
  bench::goalLine("rule editor keystroke", editor.keystroke.wall, "ms", "<", 16);
  bench::goalLine("rule editor drop", editor.drop.wall, "ms", "<", 16);
  bench::goalLine("rule editor row widgets", editor.widgets, "widgets", "<", 100);
  bench::goalLine("rules page open", page.open.wall, "ms", "<", 300);
  bench::goalLine("rules page slowest frame", page.frame.wall, "ms", "<", 16);
  bench::goalLine("rules page drop", page.drop.wall, "ms", "<", 16);
  bench::goalLine("rules page row widgets", page.widgets, "widgets", "<", 100);
  bench::goalLine("picker open", pick.open.wall, "ms", "<", 300);
  bench::goalLine("picker slowest grid frame", pick.gridFrame.wall, "ms", "<", 16);
  bench::goalLine("picker search keystroke", pick.search.wall, "ms", "<", 16);
  bench::goalLine("picker slowest running frame", pick.runningFrame.wall, "ms", "<", 16);
  return 0;
}
