#pragma once

#include <cstdio>

#include <QDir>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "app/placeholders/placeholders.h"
#include "app/startup/app_startup.h"
#include "ui/window/main_window.h"
#include "core/base/fake_clock.h"
#include "core/diagnostics/connection_log.h"
#include "engine/binary_messenger.h"
#include "engine/channel_names.h"
#include "engine/method_channel.h"
#include "tests/support/fake_services.h"
#include "tests/support/fake_window.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk::test {

// Start-up against fakes: a fake window and displays, a host channel that
// answers "ready", the boxes in the sandbox, a fake system proxy.
class StartupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::LinkedMessenger::link(host, app);
    hostChannel =
        std::make_unique<engine::MethodChannel>(host, std::string(engine::kWindowActivationChannel));
    hostChannel->setMethodCallHandler(
        [this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> r) {
          if (call.method == "ready") {
            ++readyCalls;
            r->success(engine::ChannelValue(readyReply));
          }
        });
    installMainWindowEnvironment({&window, &displays, &clock, &app});
    displays.primary = display(QStringLiteral("main"), {1920, 1080}, QPointF(0, 0), QSizeF(1920, 1040));
    displays.all = {*displays.primary};
    documents = sandboxRoot() + QStringLiteral("/Documents");
    QDir().mkpath(documents);
    environment.documentsFolder = [this] { return documents; };
    environment.executablePath = QStringLiteral("/opt/zelk/Zelk");
    environment.clock = &clock;
    environment.window = &window;
    environment.displays = &displays;
    environment.launchAtStartup = &launch;
    environment.configureServices = [this](ServiceContainer& c) {
      containers.push_back(c.liveness());
      auto proxy = std::make_unique<FakeSystemProxy>();
      systemProxy = proxy.get();
      c.set<SystemProxy>(std::move(proxy));
      if (configure) configure(c);
    };
  }
  void TearDown() override {
    // The log tells what start-up did when a test fails.
    if (HasFailure()) {
      for (const QString& line : ConnectionLog::instance().entries())
        std::fprintf(stderr, "log: %s\n", qPrintable(line));
      std::fprintf(stderr, "window calls: %s\n", qPrintable(window.calls.join(QStringLiteral(", "))));
    }
    // An answer still on its way between the two sides (the host's reply to
    // "ready") arrives while both messengers are here to carry it.
    drainEvents();
    installMainWindowEnvironment({});
  }

  // The lines of one category, without time and level.
  static QStringList logLines(const QString& category) {
    QStringList lines;
    const QString tag = QStringLiteral("[") + category + QStringLiteral("] ");
    for (const QString& line : ConnectionLog::instance().entries()) {
      if (line.contains(tag)) lines << line.section(tag, 1);
    }
    return lines;
  }
  static bool logged(const QString& category, const QString& text) {
    for (const QString& line : logLines(category)) {
      if (line.startsWith(text)) return true;
    }
    return false;
  }
  // Lets the event loop run until `done` holds (real time only as a guard).
  template <typename Done>
  static bool runUntil(Done done, int limitMs = 10000) {
    QDeadlineTimer deadline(limitMs);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
  }

  FakeClock clock;
  FakeWindowFacility window;
  FakeDisplayList displays;
  engine::LinkedMessenger host;
  engine::LinkedMessenger app;
  std::unique_ptr<engine::MethodChannel> hostChannel;
  bool readyReply = false;
  int readyCalls = 0;
  RecordingLaunchAtStartup launch;
  QString documents;
  StartupEnvironment environment;
  std::function<void(ServiceContainer&)> configure;
  std::vector<std::shared_ptr<const bool>> containers;
  FakeSystemProxy* systemProxy = nullptr;
};

}  // namespace zelk::test
