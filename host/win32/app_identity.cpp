#include "host/win32/app_identity.h"

#include <objbase.h>
#include <propidl.h>
#include <propsys.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>
#include <vector>

namespace zelk::host::win32 {
namespace {

constexpr std::size_t kPathBufferUnits = 32768;

// The AppUserModel property set.
constexpr GUID kAppUserModelSet = {
    0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}};
constexpr PROPERTYKEY kRelaunchCommandKey = {kAppUserModelSet, 2};
constexpr PROPERTYKEY kRelaunchIconKey = {kAppUserModelSet, 3};
constexpr PROPERTYKEY kRelaunchDisplayNameKey = {kAppUserModelSet, 4};
constexpr PROPERTYKEY kAppUserModelIdKey = {kAppUserModelSet, 5};

// Releases a COM interface when it goes.
template <typename T>
struct ComRef {
  T* p = nullptr;
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (p != nullptr) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// A wide-string value in task memory, as the property stores expect.
bool writeTextProperty(IPropertyStore* store, const PROPERTYKEY& key, const std::wstring& text) {
  PROPVARIANT value;
  PropVariantInit(&value);
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
  if (copy == nullptr) return false;
  std::copy(text.c_str(), text.c_str() + text.size() + 1, copy);
  value.vt = VT_LPWSTR;
  value.pwszVal = copy;
  const HRESULT written = store->SetValue(key, value);
  PropVariantClear(&value);
  return SUCCEEDED(written);
}

bool hasOurId(IPropertyStore* store) {
  PROPVARIANT value;
  PropVariantInit(&value);
  if (FAILED(store->GetValue(kAppUserModelIdKey, &value))) return false;
  const bool ours =
      value.vt == VT_LPWSTR && value.pwszVal != nullptr && std::wstring(value.pwszVal) == kAppUserModelId;
  PropVariantClear(&value);
  return ours;
}

std::wstring pinnedShortcutFolder() {
  PWSTR roaming = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming))) {
    if (roaming != nullptr) CoTaskMemFree(roaming);
    return {};
  }
  std::filesystem::path folder(roaming);
  CoTaskMemFree(roaming);
  folder /= L"Microsoft";
  folder /= L"Internet Explorer";
  folder /= L"Quick Launch";
  folder /= L"User Pinned";
  folder /= L"TaskBar";
  return folder.wstring();
}

}  // namespace

std::wstring executablePath() {
  std::vector<wchar_t> buffer(kPathBufferUnits);
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return {};
  return std::wstring(buffer.data(), length);
}

std::wstring appIconPath(const std::wstring& executable) {
  std::filesystem::path folder = std::filesystem::path(executable).parent_path();
  return (folder / L"data" / L"app_assets" / L"assets" / L"icon" / L"zelk-rounded.ico").wstring();
}

bool isRegularFile(const std::wstring& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (error || status.type() != std::filesystem::file_type::regular) return false;
  // Junctions and other reparse points are not the icon itself.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool samePath(const std::wstring& a, const std::wstring& b) {
  std::error_code error;
  const std::wstring left = std::filesystem::weakly_canonical(a, error).wstring();
  if (error) return false;
  const std::wstring right = std::filesystem::weakly_canonical(b, error).wstring();
  if (error) return false;
  return CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                              static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

void AppIdentity::apply() {
  SetCurrentProcessExplicitAppUserModelID(kAppUserModelId);
  const std::wstring exe = executablePath();
  if (exe.empty()) return;
  const std::wstring icon = appIconPath(exe);
  const std::wstring folder = pinnedShortcutFolder();
  if (folder.empty()) return;
  std::error_code error;
  std::filesystem::directory_iterator entry(folder, error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    // Case-sensitive: ".LNK" is not one of ours.
    if (entry->path().extension().wstring() != L".lnk") continue;
    repairPinnedShortcut(entry->path().wstring(), exe, icon);
  }
}

bool AppIdentity::repairPinnedShortcut(const std::wstring& link, const std::wstring& executable,
                                       const std::wstring& icon, ShortcutPropertyStore propertyStore) {
  // Nothing is touched while the icon is missing.
  if (!isRegularFile(icon)) return false;
  ComRef<IShellLinkW> shellLink;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(shellLink.out())))) {
    return false;
  }
  ComRef<IPersistFile> file;
  if (FAILED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.out())))) return false;
  if (FAILED(file->Load(link.c_str(), STGM_READWRITE))) return false;
  std::vector<wchar_t> buffer(kPathBufferUnits);
  if (FAILED(shellLink->GetPath(buffer.data(), static_cast<int>(buffer.size()), nullptr, 0))) return false;
  const std::wstring target(buffer.data());
  // A shortcut of another program.
  if (target.empty() || !samePath(target, executable)) return false;
  ComRef<IPropertyStore> store;
  const HRESULT opened =
      propertyStore != nullptr
          ? propertyStore(shellLink.p, store.out())
          : shellLink->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(store.out()));
  if (FAILED(opened) || store.p == nullptr) return false;

  std::fill(buffer.begin(), buffer.end(), L'\0');
  int iconIndex = -1;
  const bool iconRead =
      SUCCEEDED(shellLink->GetIconLocation(buffer.data(), static_cast<int>(buffer.size()), &iconIndex));
  const std::wstring location(buffer.data());
  if (iconRead && !location.empty() && iconIndex == 0 && samePath(location, icon) && hasOurId(store.p)) {
    return true;
  }
  if (FAILED(shellLink->SetIconLocation(icon.c_str(), 0))) return false;
  if (!writeTextProperty(store.p, kAppUserModelIdKey, kAppUserModelId)) return false;
  if (FAILED(store->Commit())) return false;
  if (FAILED(file->Save(link.c_str(), TRUE))) return false;
  SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW | SHCNF_FLUSHNOWAIT, link.c_str(), nullptr);
  return true;
}

bool AppIdentity::setRelaunchProperties(HWND window) {
  const std::wstring exe = executablePath();
  if (exe.empty()) return false;
  const std::wstring icon = appIconPath(exe);
  if (!isRegularFile(icon)) return false;
  ComRef<IPropertyStore> store;
  if (FAILED(
          SHGetPropertyStoreForWindow(window, IID_IPropertyStore, reinterpret_cast<void**>(store.out())))) {
    return false;
  }
  const std::pair<const PROPERTYKEY*, std::wstring> values[] = {
      {&kRelaunchCommandKey, L"\"" + exe + L"\""},
      {&kRelaunchDisplayNameKey, kRelaunchDisplayName},
      {&kRelaunchIconKey, icon + L",0"},
      {&kAppUserModelIdKey, kAppUserModelId},
  };
  for (const auto& [key, text] : values) {
    if (!writeTextProperty(store.p, *key, text)) return false;
  }
  return true;
}

void AppIdentity::clearRelaunchProperties(HWND window) {
  ComRef<IPropertyStore> store;
  if (FAILED(
          SHGetPropertyStoreForWindow(window, IID_IPropertyStore, reinterpret_cast<void**>(store.out())))) {
    return;
  }
  PROPVARIANT empty;
  PropVariantInit(&empty);
  for (const PROPERTYKEY* key :
       {&kRelaunchCommandKey, &kRelaunchDisplayNameKey, &kRelaunchIconKey, &kAppUserModelIdKey}) {
    store->SetValue(*key, empty);
  }
}

}  // namespace zelk::host::win32
