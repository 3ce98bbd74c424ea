#include <gtest/gtest.h>

#include "engine/win32/app_library.h"

namespace zelk::engine::win32 {
namespace {

std::wstring besideTheTest(const wchar_t* name) {
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring path(exe);
  return path.substr(0, path.find_last_of(L'\\') + 1) + name;
}

// What the stand-in library reports back through the host's context.
struct HostCounters {
  int shutDowns = 0;
  int resyncsBeforeStart = 0;
};

ZelkHostApi hostApi(const char* const* arguments, HostCounters& counters) {
  ZelkHostApi host{};
  host.version = ZELK_APP_BOUNDARY_VERSION;
  host.argumentCount = 1;
  host.arguments = arguments;
  host.host = &counters;
  return host;
}

TEST(AppLibrary, StartsOnlyWithAnEntryPointThatSucceedsAndAView) {
  struct Case {
    const char* name;
    std::wstring library;
    const char* mode;
    AppLibrary::Start start;
    int shutDowns;  // while starting
  };
  const std::wstring app = besideTheTest(L"boundary_test_app.dll");
  const Case cases[] = {
      {"started", app, "run", AppLibrary::Start::Started, 0},
      {"entry point fails", app, "fail", AppLibrary::Start::EntryPointFailed, 0},
      {"no view: the application is shut down", app, "no-view", AppLibrary::Start::NoView, 1},
      {"no library", besideTheTest(L"missing.so"), "run", AppLibrary::Start::NoLibrary, 0},
      {"a library without the entry point", L"kernel32.dll", "run", AppLibrary::Start::NoEntryPoint, 0},
  };
  for (const Case& c : cases) {
    HostCounters counters;
    const char* arguments[] = {c.mode};
    AppLibrary library;
    EXPECT_EQ(library.start(c.library, hostApi(arguments, counters)), c.start) << c.name;
    EXPECT_EQ(library.started(), c.start == AppLibrary::Start::Started) << c.name;
    EXPECT_EQ(counters.shutDowns, c.shutDowns) << c.name;
    library.unload();
    EXPECT_EQ(counters.shutDowns, c.shutDowns + (c.start == AppLibrary::Start::Started ? 1 : 0))
        << c.name << ": a started application is shut down once when it goes";
  }
}

TEST(AppLibrary, AsksTheLibraryToWriteToAConsoleTheHostOpenedBeforeItStarts) {
  const std::wstring app = besideTheTest(L"boundary_test_app.dll");
  const char* arguments[] = {"run"};
  for (const bool createdConsole : {false, true}) {
    HostCounters counters;
    AppLibrary library;
    ASSERT_EQ(library.start(app, hostApi(arguments, counters), createdConsole), AppLibrary::Start::Started);
    EXPECT_EQ(counters.resyncsBeforeStart, createdConsole ? 1 : 0) << "console created: " << createdConsole;
    library.unload();
  }
}

}  // namespace
}  // namespace zelk::engine::win32
