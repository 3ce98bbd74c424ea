// The deployment page with 10 expanded servers of 100 links each in a
// 1200 x 800 window, offscreen, while remote operations append at least 200
// log lines: each line is stored (the whole list written to the store) and
// shown (the busy card updated in place, the frame painted). Prints the mean
// time per line from the operation's start to the line being on screen, and
// the longest stall of the event loop meanwhile.
// Goals: under 16 ms per line; no stall over 50 ms. Build with optimisation to
// measure.
#include "bench/goal_line.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QVBoxLayout>

#include "app/theme/theme.h"
#include "bench/bench_timing.h"
#include "bench/deployment_server_fixture.h"
#include "features/deployment/models/deployment_ids.h"
#include "features/deployment/models/deployment_stored_list.h"
#include "features/deployment/services/deployment_service.h"
#include "features/deployment/views/deployment_screen.h"

namespace {

using namespace zelk;

// The SSH check passes (one log line) and the inspection that follows fails,
// so every test appends a line, records an error and ends.
class RefusingConnection final : public DeploymentConnection {
 public:
  QCoro::Task<QString> run(QString, DeploymentRunOptions) override {
    if (m_runs++ == 0) co_return QStringLiteral("Debian GNU/Linux 12 · systemd 252 · apt");
    throw std::runtime_error("Remote command failed (1): connection reset by peer");
  }
  void close() override {}
  QString fingerprint() const override { return QStringLiteral("SHA256:benchmarkhostkey"); }

 private:
  int m_runs = 0;
};

std::vector<DeploymentServer> servers(int count, int links) {
  const DeploymentProtocol kinds[] = {DeploymentProtocol::socks5, DeploymentProtocol::http,
                                      DeploymentProtocol::ss, DeploymentProtocol::vmess};
  std::vector<DeploymentServer> list;
  for (int s = 0; s < count; ++s) {
    DeploymentServer server =
        bench::readyRealityServer(deploymentRandomUuid(), QStringLiteral("Server %1").arg(s),
                                  QStringLiteral("203.0.113.%1").arg(s + 1));
    for (int l = 0; l < links; ++l) {
      DeploymentLink link;
      link.name = QStringLiteral("link %1-%2").arg(s).arg(l);
      link.uuid = deploymentRandomUuid();
      link.protocol = kinds[l % 4];
      link.port = 10000 + l;
      link.username = QStringLiteral("zelk-%1").arg(l);
      server.links.push_back(link);
    }
    list.push_back(server);
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  AppTheme::dark().apply(app);

  const std::vector<DeploymentServer> list = servers(10, 100);
  auto stored = std::make_shared<QString>(QString::fromStdString(writeStoredDeploymentServers(list)));
  DeploymentServiceOptions options;
  options.defaultOpener = [](DeploymentServer) -> QCoro::Task<std::shared_ptr<DeploymentConnection>> {
    co_return std::make_shared<RefusingConnection>();
  };
  DeploymentService service([stored] { return SharedResult<std::optional<QString>>::completed(*stored); },
                            [stored](const QString& text) {
                              *stored = text;
                              return SharedResult<>::completed();
                            },
                            options);
  service.load();
  bench::waitFor([&] { return !service.loading(); });

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* page = new DeploymentScreen(service, {}, &window);
  layout->addWidget(page);
  window.resize(1200, 800);
  window.show();
  for (const DeploymentServer& server : list) page->toggle(server.id);
  QApplication::processEvents();

  // The longest gap between two turns of the event loop.
  double longestStall = 0;
  QElapsedTimer sinceTick;
  sinceTick.start();
  QTimer watchdog;
  watchdog.setTimerType(Qt::PreciseTimer);
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    longestStall = std::max(longestStall, double(sinceTick.nsecsElapsed()) / 1e6);
    sinceTick.restart();
  });

  int lines = 0;
  QObject::connect(&service, &DeploymentService::logAppended, [&](const QString& id) {
    if (id == list.front().id) ++lines;
  });

  const auto started = std::chrono::steady_clock::now();
  watchdog.start(1);
  int operations = 0;
  while (lines < 200 && operations < 400) {
    // The operation may finish without returning to the event loop: that
    // whole stretch counts as one stall.
    QElapsedTimer stretch;
    stretch.start();
    SharedResult<> test = service.test(list.front().id);
    longestStall = std::max(longestStall, double(stretch.nsecsElapsed()) / 1e6);
    bench::waitFor([&] { return test.isDone(); });
    stretch.restart();
    window.repaint();
    longestStall = std::max(longestStall, double(stretch.nsecsElapsed()) / 1e6);
    QApplication::processEvents();
    sinceTick.restart();
    ++operations;
  }
  watchdog.stop();
  const double total = bench::elapsedMs(started);
  const double perLine = lines > 0 ? total / lines : total;
  std::printf("%d log lines in %d operations on 10 expanded servers of 100 links: %.1f ms in all\n", lines,
              operations, total);
  bench::goalLine("time to store and show one log line", perLine, "ms", "<", 16);
  bench::goalLine("longest event-loop stall", longestStall, "ms", "<", 50);
  return 0;
}
