// The connection-log dialog over a full log (1,000 lines of 300 characters):
// opening it, toggling the errors filter and a burst of 100 new records must
// each stay under 50 ms, and scrolling the list must keep 60 frames a second.
#include <chrono>
#include <cstdio>
#include <functional>

#include <QApplication>
#include <QDeadlineTimer>
#include <QPlainTextEdit>
#include <QScrollBar>

#include "bench/bench_timing.h"
#include "bench/goal_line.h"
#include "bench/scratch_folder.h"
#include "core/diagnostics/connection_log.h"
#include "features/settings/views/connection_logs_dialog.h"
#include "ui/theme/theme.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"

namespace {

using namespace zelk;

using bench::elapsedMs;
using bench::waitFor;

void record(ConnectionLog& log, int i) {
  const LogLevel level = i % 5 == 0 ? LogLevel::Error : (i % 5 == 1 ? LogLevel::Warning : LogLevel::Info);
  const QString head = QStringLiteral("event %1 from 127.0.0.1:7890 ").arg(i);
  log.record(level, QStringLiteral("connection"), head + QString(300 - 60 - head.size(), QLatin1Char('x')));
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  AppTheme::dark().apply(app);
  bench::ScratchFolder folder;
  ConnectionLog log([&folder] { return folder.path(); }, Clock::system());
  waitFor([&] { return log.initialize().isDone(); });
  for (int i = 0; i < ConnectionLog::kMaxLines; ++i) record(log, i);
  waitFor([&] { return log.flush().isDone(); });

  QWidget window;
  window.resize(1280, 800);
  NoticeHost::install(&window, Clock::system());
  window.show();
  QCoreApplication::processEvents();
  SettingsPageContext context;
  context.log = &log;
  context.clock = &Clock::system();

  const int rounds = bench::sized(10, 1);
  double open = 0, toggle = 0, burst = 0, frame = 0;
  int frames = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    ModalDialogHost* host = ConnectionLogsDialog::open(&window, context);
    auto* dialog = static_cast<ConnectionLogsDialog*>(host->dialog());
    window.repaint();
    QCoreApplication::processEvents();
    open += elapsedMs(start);

    start = std::chrono::steady_clock::now();
    dialog->setErrorsOnly(true);
    window.repaint();
    toggle += elapsedMs(start);
    dialog->setErrorsOnly(false);

    start = std::chrono::steady_clock::now();
    const int first = ConnectionLog::kMaxLines + round * 100;
    for (int i = 0; i < 100; ++i) record(log, first + i);
    const QString last = QStringLiteral("event %1 ").arg(first + 99);
    waitFor([&] { return dialog->shownText().left(200).contains(last); });
    window.repaint();
    burst += elapsedMs(start);

    auto* list = dialog->findChild<QPlainTextEdit*>(QStringLiteral("connection-log-list"));
    QScrollBar* bar = list->verticalScrollBar();
    for (int step = 0; step < 30; ++step) {
      start = std::chrono::steady_clock::now();
      bar->setValue(bar->value() + bar->pageStep() / 4);
      list->viewport()->repaint();
      frame += elapsedMs(start);
      ++frames;
    }
    host->close();
    QCoreApplication::processEvents();
  }
  std::printf("connection-log dialog over %d lines of 300 characters (%d rounds)\n", ConnectionLog::kMaxLines,
              rounds);
  std::printf("  open to painted:            mean %.2f ms\n", open / rounds);
  std::printf("  errors filter toggled:      mean %.2f ms\n", toggle / rounds);
  std::printf("  100 records in a burst:     mean %.2f ms\n", burst / rounds);
  std::printf("  one scroll step painted:    mean %.2f ms\n", frame / frames);
  zelk::bench::goalLine("open the logs dialog (mean)", open / rounds, "ms", "<", 50);
  zelk::bench::goalLine("toggle the errors filter (mean)", toggle / rounds, "ms", "<", 50);
  zelk::bench::goalLine("100 records in a burst (mean)", burst / rounds, "ms", "<", 50);
  zelk::bench::goalLine("scroll frame (mean)", frame / frames, "ms", "<", 1000.0 / 60);
  return 0;
}
