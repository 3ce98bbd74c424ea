#pragma once

#include <windows.h>

#include <propsys.h>
#include <shobjidl.h>

#include <string>

namespace zelk::host::win32 {

inline constexpr const wchar_t* kAppUserModelId = L"online.zelk.desktop";
inline constexpr const wchar_t* kRelaunchDisplayName = L"Zelk";

// The running executable's full path; empty when it cannot be read whole.
std::wstring executablePath();
// data\app_assets\assets\icon\zelk-rounded.ico beside the executable.
std::wstring appIconPath(const std::wstring& executable);
// Both paths resolved through the file system as far as they exist, then
// compared ignoring case; false when either cannot be resolved.
bool samePath(const std::wstring& a, const std::wstring& b);
// A regular file (not a folder, link or junction).
bool isRegularFile(const std::wstring& path);

// Reaches a shortcut's property store, where its AppUserModel id lives; null
// stands for the shell link's own. Tests bring one where Wine's keeps nothing.
using ShortcutPropertyStore = HRESULT (*)(IShellLinkW* link, IPropertyStore** store);

// The identity Windows groups the taskbar button, jump list and pinned
// shortcuts by, and how the taskbar relaunches the program.
class AppIdentity {
 public:
  // The process's id, and pinned taskbar shortcuts to this executable given
  // the same id and the rounded icon. Runs before any window exists, inside
  // the thread's COM apartment.
  static void apply();
  // The relaunch command, display name, icon and id on a top-level window;
  // false (nothing set) without the icon file.
  static bool setRelaunchProperties(HWND window);
  static void clearRelaunchProperties(HWND window);
  // True when the shortcut already pointed here with the icon and id, or was
  // repaired; shortcuts of other programs are left alone.
  static bool repairPinnedShortcut(const std::wstring& link, const std::wstring& executable,
                                   const std::wstring& icon, ShortcutPropertyStore propertyStore = nullptr);
};

}  // namespace zelk::host::win32
