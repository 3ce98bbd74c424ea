// The application library's entry as the Windows host calls it
// (app/boundary_entry.cpp), with a host of the case's own: a real top-level
// window, a table of channel handlers and a queue of posted tasks, and an
// application start of the case's choosing. Each case finds no toolkit
// application and leaves none. Without an X server a case that makes
// windows runs again in a process of its own on a desktop with Wine's null
// display driver.
#include "app/boundary_entry.h"

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QWidget>

#include "core/base/program_end.h"
#include "engine/binary_messenger.h"
#include "tests/host/win32/headless_desktop_case.h"

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

class FakeHost {
 public:
  FakeHost() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"ZelkBoundaryCaseHost";
    RegisterClassW(&windowClass);
    m_window = CreateWindowExW(0, windowClass.lpszClassName, L"host", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480,
                               nullptr, nullptr, windowClass.hInstance, nullptr);
  }
  ~FakeHost() { DestroyWindow(m_window); }

  ZelkHostApi api() {
    ZelkHostApi api{};
    api.version = ZELK_APP_BOUNDARY_VERSION;
    api.argumentCount = 2;
    api.arguments = m_arguments;
    api.dataFolder = "C:\\Программы\\Zelk café\\data";
    api.host = this;
    api.topLevelWindow = m_window;
    api.send = [](void*, const char*, const uint8_t*, size_t, ZelkReplyFn, void*) {};
    api.setHandler = [](void* host, const char* channel, ZelkMessageHandlerFn handler, void*) {
      static_cast<FakeHost*>(host)->handlers[channel] = handler != nullptr;
    };
    api.postTask = [](void* host, ZelkTaskFn task, void* context) {
      static_cast<FakeHost*>(host)->tasks.emplace_back(task, context);
    };
    return api;
  }

  HWND window() const { return m_window; }
  std::map<std::string, bool> handlers;
  std::vector<std::pair<ZelkTaskFn, void*>> tasks;

 private:
  const char* m_arguments[2] = {"--updated", "--connect-after-elevation"};
  HWND m_window = nullptr;
};

// What the application was handed when it started.
struct Seen {
  bool started = false;
  std::vector<std::string> arguments;
  QString dataFolder;
  QString assetFolder;
  HWND view = nullptr;
  bool endRan = false;
};

ApplicationStart startThat(Seen& seen, bool succeeds) {
  return [&seen, succeeds](engine::EngineApi& engine, HostWindowFacility&, DisplayList&) {
    seen.started = true;
    seen.arguments = engine.arguments();
    seen.dataFolder = engine.dataFolder();
    seen.assetFolder = engine.assetFolder();
    seen.view = reinterpret_cast<HWND>(engine.window()->winId());
    engine.messenger().setMessageHandler(
        "zelk/case", [](const QByteArray&, const engine::BinaryMessenger::Reply& reply) { reply({}); });
    ProgramEnd::atEnd(engine.window(), [&seen] { seen.endRan = true; });
    return succeeds;
  };
}

TEST(BoundaryEntry, AHostItCannotServeIsRefusedBeforeAnythingIsMade) {
  FakeHost host;
  ZelkAppView view{};
  const ZelkHostApi good = host.api();
  ZelkHostApi otherVersion = good;
  otherVersion.version = ZELK_APP_BOUNDARY_VERSION + 1;
  ZelkHostApi noWindow = good;
  noWindow.topLevelWindow = nullptr;
  const struct {
    const char* what;
    const ZelkHostApi* host;
    ZelkAppView* view;
    int result;
  } rows[] = {
      {"no host", nullptr, &view, 2},
      {"no view to fill", &good, nullptr, 2},
      {"a host of another version", &otherVersion, &view, 2},
      {"no top-level window", &noWindow, &view, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Seen seen;
    EXPECT_EQ(enterFromHost(row.host, row.view, startThat(seen, true)), row.result);
    EXPECT_FALSE(seen.started);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
  }
}

// The application fails to start: everything the entry made goes again (the
// end actions run, the view and the toolkit go, the channels are withdrawn),
// and the host may call the entry again.
TEST(BoundaryEntry, AFailedStartReleasesEverythingAndTheEntryMayRunAgain) {
  if (host::win32::ranOnHeadlessDesktop()) return;
  FakeHost host;
  ASSERT_NE(host.window(), nullptr);
  const ZelkHostApi api = host.api();
  ZelkAppView view{};
  Seen failed;
  ASSERT_EQ(enterFromHost(&api, &view, startThat(failed, false)), 4);
  ASSERT_TRUE(failed.started);
  EXPECT_EQ(failed.arguments, (std::vector<std::string>{"--updated", "--connect-after-elevation"}));
  EXPECT_EQ(failed.dataFolder, QStringLiteral("C:/Программы/Zelk café/data"));
  EXPECT_EQ(failed.assetFolder, QStringLiteral("C:/Программы/Zelk café/data/app_assets"));
  EXPECT_TRUE(failed.endRan);
  EXPECT_FALSE(IsWindow(failed.view));
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_EQ(host.handlers, (std::map<std::string, bool>{{"zelk/case", false}}));
  EXPECT_EQ(view.shutDown, nullptr);

  Seen started;
  ASSERT_EQ(enterFromHost(&api, &view, startThat(started, true)), 0);
  EXPECT_NE(QCoreApplication::instance(), nullptr);
  EXPECT_EQ(GetAncestor(static_cast<HWND>(view.viewWindow), GA_PARENT), host.window());
  EXPECT_EQ(static_cast<HWND>(view.viewWindow), started.view);
  ASSERT_NE(view.shutDown, nullptr);
  EXPECT_NE(view.messageHook, nullptr);
  // A second entry while one runs is refused.
  ZelkAppView second{};
  Seen again;
  EXPECT_EQ(enterFromHost(&api, &second, startThat(again, true)), 3);
  EXPECT_FALSE(again.started);

  view.shutDown(view.app);
  EXPECT_TRUE(started.endRan);
  EXPECT_FALSE(IsWindow(started.view));
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_EQ(host.handlers, (std::map<std::string, bool>{{"zelk/case", false}}));
}

}  // namespace
}  // namespace zelk::app
