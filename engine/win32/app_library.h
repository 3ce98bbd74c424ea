#pragma once

#include <string>

#include <windows.h>

#include "engine/zelk_app_boundary.h"

namespace zelk::engine::win32 {

// The application library loaded into the host: its entry point run once,
// the view it gave back, and its shut-down run when the library goes.
class AppLibrary {
 public:
  enum class Start { Started, NoLibrary, NoEntryPoint, EntryPointFailed, NoView };

  AppLibrary() = default;
  ~AppLibrary() { unload(); }
  AppLibrary(const AppLibrary&) = delete;
  AppLibrary& operator=(const AppLibrary&) = delete;

  // Loads the library and runs its entry point; anything but Started leaves
  // nothing loaded. `createdConsole`: the host opened a console of its own,
  // which the library is asked to write to before it starts.
  Start start(const std::wstring& path, const ZelkHostApi& host, bool createdConsole = false);
  // Runs the application's shut-down and frees the library.
  void unload();

  const ZelkAppView& view() const { return m_view; }
  bool started() const { return m_module != nullptr; }

 private:
  HMODULE m_module = nullptr;
  ZelkAppView m_view{};
};

}  // namespace zelk::engine::win32
