#include "engine/win32/app_library.h"

namespace zelk::engine::win32 {

AppLibrary::Start AppLibrary::start(const std::wstring& path, const ZelkHostApi& host, bool createdConsole) {
  unload();
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) return Start::NoLibrary;
  const auto entry =
      reinterpret_cast<ZelkAppMainFn>(reinterpret_cast<void*>(GetProcAddress(module, ZELK_APP_ENTRY_POINT)));
  if (entry == nullptr) {
    FreeLibrary(module);
    return Start::NoEntryPoint;
  }
  if (createdConsole) {
    const auto resync = reinterpret_cast<ZelkResyncOutputFn>(
        reinterpret_cast<void*>(GetProcAddress(module, ZELK_APP_RESYNC_OUTPUT)));
    if (resync != nullptr) resync();
  }
  ZelkAppView view{};
  if (entry(&host, &view) != 0) {
    FreeLibrary(module);
    return Start::EntryPointFailed;
  }
  if (view.viewWindow == nullptr) {
    // The application started but has nothing to show: let it release what
    // it holds before the library goes.
    if (view.shutDown != nullptr) view.shutDown(view.app);
    FreeLibrary(module);
    return Start::NoView;
  }
  m_module = module;
  m_view = view;
  return Start::Started;
}

void AppLibrary::unload() {
  if (m_module == nullptr) return;
  if (m_view.shutDown != nullptr) m_view.shutDown(m_view.app);
  // A view window the application left behind would outlive its window
  // procedure, which may live in the library.
  const auto view = static_cast<HWND>(m_view.viewWindow);
  if (IsWindow(view)) DestroyWindow(view);
  m_view = {};
  FreeLibrary(m_module);
  m_module = nullptr;
}

}  // namespace zelk::engine::win32
