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
    int shutDowns = 0;
    const char* arguments[] = {c.mode};
    ZelkHostApi host{};
    host.version = ZELK_APP_BOUNDARY_VERSION;
    host.argumentCount = 1;
    host.arguments = arguments;
    host.host = &shutDowns;
    AppLibrary library;
    EXPECT_EQ(library.start(c.library, host), c.start) << c.name;
    EXPECT_EQ(library.started(), c.start == AppLibrary::Start::Started) << c.name;
    EXPECT_EQ(shutDowns, c.shutDowns) << c.name;
    library.unload();
    EXPECT_EQ(shutDowns, c.shutDowns + (c.start == AppLibrary::Start::Started ? 1 : 0))
        << c.name << ": a started application is shut down once when it goes";
  }
}

}  // namespace
}  // namespace zelk::engine::win32
