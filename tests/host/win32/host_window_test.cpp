#include <objbase.h>
#include <propidl.h>
#include <propsys.h>
#include <shobjidl.h>
#include <windows.h>

// GDI+'s headers expect the min and max of the Windows headers.
#include <objidl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/win32/app_identity.h"
#include "host/win32/floating_traffic_bubble.h"
#include "host/win32/host_window.h"
#include "host/win32/win32_window.h"
#include "tests/host/win32/headless_desktop_case.h"

namespace zelk::host::win32 {
namespace {

namespace fs = std::filesystem;

// A folder of its own under the temporary folder, removed afterwards.
struct TempFolder {
  fs::path path;
  explicit TempFolder(const char* name) {
    path = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

struct ComApartment {
  ComApartment() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  ~ComApartment() { CoUninitialize(); }
};

void touch(const fs::path& file) { std::ofstream(file) << "x"; }

// The AppUserModel id key of the shell's property system.
constexpr PROPERTYKEY kTestAppIdKey = {
    {0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}}, 5};

// A shortcut's property store that keeps the AppUserModel id in the
// shortcut's description, which Wine saves with the file: Wine's own store
// accepts the id and keeps nothing. Other keys read as empty.
class DescriptionPropertyStore final : public IPropertyStore {
 public:
  static HRESULT open(IShellLinkW* link, IPropertyStore** store) {
    *store = new DescriptionPropertyStore(link);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IPropertyStore) {
      *object = static_cast<IPropertyStore*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --m_references;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override {
    if (index != 0) return E_INVALIDARG;
    *key = kTestAppIdKey;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    PropVariantInit(value);
    if (!isIdKey(key)) return S_OK;
    wchar_t text[INFOTIPSIZE] = {};
    if (FAILED(m_link->GetDescription(text, INFOTIPSIZE))) return E_FAIL;
    const std::size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    if (bytes == sizeof(wchar_t)) return S_OK;
    value->pwszVal = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
    if (value->pwszVal == nullptr) return E_OUTOFMEMORY;
    std::memcpy(value->pwszVal, text, bytes);
    value->vt = VT_LPWSTR;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) override {
    if (!isIdKey(key) || value.vt != VT_LPWSTR) return E_INVALIDARG;
    return m_link->SetDescription(value.pwszVal);
  }
  HRESULT STDMETHODCALLTYPE Commit() override { return S_OK; }

 private:
  explicit DescriptionPropertyStore(IShellLinkW* link) : m_link(link) { m_link->AddRef(); }
  ~DescriptionPropertyStore() { m_link->Release(); }
  static bool isIdKey(REFPROPERTYKEY key) {
    return key.fmtid == kTestAppIdKey.fmtid && key.pid == kTestAppIdKey.pid;
  }

  IShellLinkW* m_link;
  ULONG m_references = 1;
};

// A shortcut to `target` with an icon location and an AppUserModel id (none
// when empty), as the shell saves one.
void makeShortcut(const fs::path& link, const std::wstring& target, const std::wstring& icon, int iconIndex,
                  const std::wstring& appId = {}) {
  IShellLinkW* shellLink = nullptr;
  ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                         reinterpret_cast<void**>(&shellLink))));
  shellLink->SetPath(target.c_str());
  if (!icon.empty()) shellLink->SetIconLocation(icon.c_str(), iconIndex);
  if (!appId.empty()) {
    IPropertyStore* store = nullptr;
    ASSERT_TRUE(SUCCEEDED(DescriptionPropertyStore::open(shellLink, &store)));
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_LPWSTR;
    value.pwszVal = const_cast<wchar_t*>(appId.c_str());
    EXPECT_TRUE(SUCCEEDED(store->SetValue(kTestAppIdKey, value)));
    store->Release();
  }
  IPersistFile* file = nullptr;
  ASSERT_TRUE(SUCCEEDED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))));
  ASSERT_TRUE(SUCCEEDED(file->Save(link.c_str(), TRUE)));
  file->Release();
  shellLink->Release();
}

// A saved shortcut loaded for reading, released when it goes.
struct LoadedShortcut {
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  explicit LoadedShortcut(const fs::path& path) {
    CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                     reinterpret_cast<void**>(&link));
    if (link != nullptr) link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
    if (file != nullptr) file->Load(path.c_str(), STGM_READ);
  }
  ~LoadedShortcut() {
    if (file != nullptr) file->Release();
    if (link != nullptr) link->Release();
  }
  LoadedShortcut(const LoadedShortcut&) = delete;
  LoadedShortcut& operator=(const LoadedShortcut&) = delete;
};

std::pair<std::wstring, int> iconOf(const fs::path& link) {
  LoadedShortcut shortcut(link);
  wchar_t location[MAX_PATH] = {};
  int index = -1;
  if (shortcut.file != nullptr) shortcut.link->GetIconLocation(location, MAX_PATH, &index);
  return {location, index};
}

std::wstring appIdOf(const fs::path& link) {
  LoadedShortcut shortcut(link);
  std::wstring id;
  IPropertyStore* store = nullptr;
  if (shortcut.file == nullptr || FAILED(DescriptionPropertyStore::open(shortcut.link, &store))) return id;
  PROPVARIANT value;
  PropVariantInit(&value);
  if (SUCCEEDED(store->GetValue(kTestAppIdKey, &value)) && value.vt == VT_LPWSTR &&
      value.pwszVal != nullptr) {
    id = value.pwszVal;
  }
  PropVariantClear(&value);
  store->Release();
  return id;
}

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(AppIdentity, PinnedShortcutsToThisProgramGetTheIconAndTheOthersAreLeftAlone) {
  ComApartment com;
  TempFolder folder("zelk-identity");
  const fs::path exe = folder.path / "Zelk.exe";
  const fs::path other = folder.path / "Other.exe";
  const fs::path icon = folder.path / "zelk-rounded.ico";
  const fs::path oldIcon = folder.path / "old.ico";
  for (const fs::path& file : {exe, other, icon, oldIcon}) touch(file);
  std::wstring upperCaseExe = exe.wstring();
  for (wchar_t& c : upperCaseExe) c = static_cast<wchar_t>(towupper(c));

  struct Case {
    const char* name;
    std::wstring target;
    std::wstring icon;
    int index;
    std::wstring appId;
    bool repaired;
    bool rewritten;
    std::wstring iconAfter;
  };
  const std::wstring ourId = kAppUserModelId;
  const Case cases[] = {
      {"already right", exe.wstring(), icon.wstring(), 0, ourId, true, false, icon.wstring()},
      {"another icon", exe.wstring(), oldIcon.wstring(), 0, ourId, true, true, icon.wstring()},
      {"another icon index", exe.wstring(), icon.wstring(), 3, ourId, true, true, icon.wstring()},
      {"no icon", exe.wstring(), L"", 0, L"", true, true, icon.wstring()},
      {"the right icon without the id", exe.wstring(), icon.wstring(), 0, L"", true, true, icon.wstring()},
      {"the right icon with another id", exe.wstring(), icon.wstring(), 0, L"online.zelk.other", true, true,
       icon.wstring()},
      {"the target in other letter case", upperCaseExe, oldIcon.wstring(), 0, L"", true, true,
       icon.wstring()},
      {"another program", other.wstring(), oldIcon.wstring(), 0, L"", false, false, oldIcon.wstring()},
  };
  int number = 0;
  for (const Case& c : cases) {
    const fs::path link = folder.path / ("pinned-" + std::to_string(++number) + ".lnk");
    makeShortcut(link, c.target, c.icon, c.index, c.appId);
    // An old time: a rewrite within the clock's tick would otherwise keep it.
    const fs::file_time_type made = fs::last_write_time(link) - std::chrono::hours(24 * 400);
    fs::last_write_time(link, made);
    const std::string bytes = contentsOf(link);
    EXPECT_EQ(AppIdentity::repairPinnedShortcut(link.wstring(), exe.wstring(), icon.wstring(),
                                                &DescriptionPropertyStore::open),
              c.repaired)
        << c.name;
    const bool untouched = contentsOf(link) == bytes && fs::last_write_time(link) == made;
    EXPECT_EQ(untouched, !c.rewritten) << c.name;
    const auto [location, index] = iconOf(link);
    EXPECT_TRUE(samePath(location, c.iconAfter)) << c.name;
    EXPECT_EQ(index, c.repaired ? 0 : c.index) << c.name;
    if (c.repaired) {
      EXPECT_EQ(appIdOf(link), ourId) << c.name;
    }
  }

  // Without the icon file nothing is touched.
  const fs::path link = folder.path / "no-icon-yet.lnk";
  makeShortcut(link, exe.wstring(), oldIcon.wstring(), 0);
  EXPECT_FALSE(
      AppIdentity::repairPinnedShortcut(link.wstring(), exe.wstring(), (folder.path / "none.ico").wstring()));
  EXPECT_TRUE(samePath(iconOf(link).first, oldIcon.wstring()));
}

TEST(AppIdentity, PathsAndTheIconBesideTheProgram) {
  TempFolder folder("zelk-paths");
  touch(folder.path / "a.txt");
  fs::create_directories(folder.path / "sub");
  EXPECT_TRUE(samePath((folder.path / "A.TXT").wstring(), (folder.path / "sub" / ".." / "a.txt").wstring()));
  EXPECT_TRUE(samePath((folder.path / "missing" / "x").wstring(), (folder.path / "MISSING" / "X").wstring()));
  EXPECT_FALSE(samePath((folder.path / "a.txt").wstring(), (folder.path / "b.txt").wstring()));
  EXPECT_TRUE(isRegularFile((folder.path / "a.txt").wstring()));
  EXPECT_FALSE(isRegularFile((folder.path / "sub").wstring()));
  EXPECT_FALSE(isRegularFile((folder.path / "none").wstring()));
  EXPECT_EQ(appIconPath(L"C:\\Program Files\\Zelk\\Zelk.exe"),
            L"C:\\Program Files\\Zelk\\data\\app_assets\\assets\\icon\\zelk-rounded.ico");
}

// The main window the bubble follows.
struct MainWindow {
  HWND handle = CreateWindowExW(0, L"STATIC", L"main", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                nullptr, nullptr);
  ~MainWindow() {
    if (handle != nullptr) DestroyWindow(handle);
  }
};

RECT windowRect(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return rect;
}

// Wine has no "Segoe UI": the bubble's texts then come in the system's
// message font instead of not at all.
TEST(FloatingTrafficBubble, ItsTextsAreDrawnInAFontTheSystemHas) {
  Gdiplus::GdiplusStartupInput input;
  ULONG_PTR token = 0;
  ASSERT_EQ(Gdiplus::GdiplusStartup(&token, &input, nullptr), Gdiplus::Ok);
  {
    const std::unique_ptr<Gdiplus::FontFamily> chosen = bubbleFontFamily();
    ASSERT_TRUE(chosen);
    Gdiplus::FontFamily& family = *chosen;
    ASSERT_EQ(family.GetLastStatus(), Gdiplus::Ok);
    EXPECT_TRUE(family.IsAvailable());
    wchar_t name[LF_FACESIZE] = {};
    family.GetFamilyName(name);
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0));
    if (!Gdiplus::FontFamily(L"Segoe UI").IsAvailable() &&
        Gdiplus::FontFamily(metrics.lfMessageFont.lfFaceName).IsAvailable()) {
      EXPECT_EQ(std::wstring(name), std::wstring(metrics.lfMessageFont.lfFaceName));
    }
    // Drawn as the bubble draws its title: some pixel is no longer clear.
    Gdiplus::Bitmap bitmap(96, 32, PixelFormat32bppPARGB);
    Gdiplus::Graphics g(&bitmap);
    g.Clear(Gdiplus::Color(0, 0, 0, 0));
    Gdiplus::Font title(&family, 13.0f, Gdiplus::FontStyleBold, Gdiplus::UnitPixel);
    Gdiplus::SolidBrush white(Gdiplus::Color(255, 255, 255, 255));
    ASSERT_EQ(g.DrawString(L"Zelk", 4, &title, Gdiplus::PointF(4, 4), &white), Gdiplus::Ok);
    int drawn = 0;
    for (UINT y = 0; y < 32; ++y) {
      for (UINT x = 0; x < 96; ++x) {
        Gdiplus::Color pixel;
        bitmap.GetPixel(x, y, &pixel);
        drawn += pixel.GetA() != 0;
      }
    }
    EXPECT_GT(drawn, 20);
  }
  Gdiplus::GdiplusShutdown(token);
}

TEST(FloatingTrafficBubble, ShowsBesideTheWorkAreasEdgeReportsClicksAndClosesOnRequest) {
  if (ranOnHeadlessDesktop()) return;
  MainWindow main;
  ASSERT_NE(main.handle, nullptr);
  std::vector<std::string> events;
  FloatingTrafficBubble bubble;
  bubble.attach(main.handle, [&](const char* event) { events.emplace_back(event); });

  FloatingTrafficModel model;
  model.enabled = true;
  model.connected = true;
  model.hasTraffic = true;
  model.fillBoundary = 0.25;
  ASSERT_TRUE(bubble.update(model));
  const HWND window = bubble.window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindowVisible(window)) << "shown although the main window is hidden";
  const UINT dpi = GetDpiForWindow(window);
  const RECT first = windowRect(window);
  EXPECT_EQ(first.right - first.left, bubbleSide(dpi));
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(main.handle, MONITOR_DEFAULTTONEAREST), &monitor));
  if (dpi == 96) {
    EXPECT_EQ(first.right, monitor.rcWork.right - 12);
  }
  EXPECT_EQ(GetWindowLongPtrW(window, GWL_EXSTYLE) & (WS_EX_NOACTIVATE | WS_EX_TOPMOST | WS_EX_LAYERED),
            WS_EX_NOACTIVATE | WS_EX_TOPMOST | WS_EX_LAYERED);

  // A press and release without moving is a click.
  SetCursorPos(first.left + 20, first.top + 20);
  SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, 0);
  SendMessageW(window, WM_LBUTTONUP, 0, 0);
  EXPECT_EQ(events, std::vector<std::string>{"showMain"});

  // A longer move drags, and the bubble stays inside the work area.
  SendMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, 0);
  SetCursorPos(first.left - 60, first.top + 40);
  SendMessageW(window, WM_MOUSEMOVE, MK_LBUTTON, 0);
  SetCursorPos(monitor.rcWork.right + 500, first.top + 40);
  SendMessageW(window, WM_MOUSEMOVE, MK_LBUTTON, 0);
  SendMessageW(window, WM_LBUTTONUP, 0, 0);
  EXPECT_EQ(events.size(), 1u) << "a drag is not a click";
  const RECT dragged = windowRect(window);
  EXPECT_EQ(dragged.right, monitor.rcWork.right);
  EXPECT_EQ(dragged.top, first.top + 20);

  // Disabled: hidden but kept; enabled again at the same place.
  model.enabled = false;
  ASSERT_TRUE(bubble.update(model));
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_TRUE(IsWindow(window));
  model.enabled = true;
  ASSERT_TRUE(bubble.update(model));
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(windowRect(window).left, dragged.left);

  SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"showMain", "close"}));
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_FALSE(bubble.model().enabled);

  bubble.dispose();
  EXPECT_EQ(bubble.window(), nullptr);
  EXPECT_FALSE(IsWindow(window));
}

// Counts the hooks the window object calls.
class CountingWindow final : public Win32Window {
 public:
  int destroys = 0;

 protected:
  void onDestroy() override { ++destroys; }
};

bool classRegistered() {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  return GetClassInfoExW(GetModuleHandleW(nullptr), kWindowClassName, &windowClass) != 0;
}

RECT clientOf(HWND window) {
  RECT rect{};
  GetClientRect(window, &rect);
  return rect;
}

TEST(Win32Window, CreatedHiddenAtItsDpiPlaceFilledByItsContentAndEndsTheLoopWhenDestroyed) {
  if (ranOnHeadlessDesktop()) return;
  {
    CountingWindow window;
    // Small enough for any screen (Windows keeps a window within the screen).
    ASSERT_TRUE(window.create(L"Zelk", {10, 10}, {640, 400}));
    const HWND handle = window.handle();
    EXPECT_FALSE(IsWindowVisible(handle)) << "showing it is the application's business";
    const RECT place = windowRect(handle);
    EXPECT_EQ((ScreenRect{place.left, place.top, place.right, place.bottom}),
              scaledWindowRect({10, 10}, 640, 400, GetDpiForWindow(handle)));

    const HWND content = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 5, 5, handle,
                                         nullptr, nullptr, nullptr);
    window.embedContent(content);
    EXPECT_EQ(clientOf(content).right, clientOf(handle).right);
    EXPECT_EQ(clientOf(content).bottom, clientOf(handle).bottom);
    SetWindowPos(handle, nullptr, 0, 0, 500, 300, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ(clientOf(content).right, clientOf(handle).right) << "the content follows a resize";
    EXPECT_EQ(clientOf(content).bottom, clientOf(handle).bottom);

    window.setQuitOnClose(true);
    const int destroysBefore = window.destroys;
    DestroyWindow(handle);
    EXPECT_EQ(window.handle(), nullptr);
    EXPECT_EQ(window.destroys, destroysBefore + 1);
    MSG quit{};
    EXPECT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the loop ends";
    EXPECT_TRUE(classRegistered()) << "the class stays while the object lives";
  }
  EXPECT_FALSE(classRegistered()) << "the last window object takes the class with it";
}

// A child that scales itself when told of its parent's DPI change, as a
// toolkit's window does under per-monitor awareness (Qt multiplies its
// geometry by the change); here from 96 to 144 dpi.
LRESULT CALLBACK selfScalingChild(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DPICHANGED_AFTERPARENT) {
    const RECT rect = windowRect(window);
    SetWindowPos(window, nullptr, 0, 0, (rect.right - rect.left) * 3 / 2, (rect.bottom - rect.top) * 3 / 2,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

TEST(Win32Window, AfterADpiChangeItTakesThePlaceSuggestedAndItsContentFillsItWhateverTheChildDid) {
  if (ranOnHeadlessDesktop()) return;
  CountingWindow window;
  ASSERT_TRUE(window.create(L"Zelk", {10, 10}, {400, 300}));
  const HWND handle = window.handle();
  const HWND content = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 5, 5, handle, nullptr,
                                       nullptr, nullptr);
  SetWindowLongPtrW(content, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&selfScalingChild));
  window.embedContent(content);

  // What Windows sends on a move to a monitor of 150 %: the new DPI and the
  // place it suggests to the top-level window, then the notice to its
  // children. Wine sends neither itself.
  const RECT before = windowRect(handle);
  RECT suggested{before.left, before.top, before.left + (before.right - before.left) * 3 / 2,
                 before.top + (before.bottom - before.top) * 3 / 2};
  SendMessageW(handle, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  SendMessageW(content, WM_DPICHANGED_AFTERPARENT, 0, 0);
  MSG message{};
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);

  const RECT place = windowRect(handle);
  EXPECT_EQ((ScreenRect{place.left, place.top, place.right, place.bottom}),
            (ScreenRect{suggested.left, suggested.top, suggested.right, suggested.bottom}));
  EXPECT_EQ(clientOf(content).right, clientOf(handle).right) << "the child's own scaling is undone";
  EXPECT_EQ(clientOf(content).bottom, clientOf(handle).bottom);
}

// What the host window released, in order, each with what was still held at
// that moment.
struct ReleaseLog {
  std::vector<std::string> lines;
  std::vector<std::string> applicationSaid;
  const HostWindow* window = nullptr;
  bool powerHeld = false;
  bool filterEngineOpen = false;
  bool jobOpen = false;
  HWND floatingWindow = nullptr;
  bool applicationRunning = true;
  bool held = false;

  void record(const std::string& what) {
    std::string still;
    const auto add = [&still](const std::string& name) { still += (still.empty() ? "" : ", ") + name; };
    std::string channels;
    for (const std::string& name : window->openChannels()) channels += (channels.empty() ? "" : " ") + name;
    if (!channels.empty()) add(channels);
    if (powerHeld) add("power request");
    if (filterEngineOpen) add("filter engine");
    if (jobOpen) add("process job");
    if (floatingWindow != nullptr && IsWindow(floatingWindow)) add("floating window");
    if (applicationRunning) add("application");
    lines.push_back(what + "; still held: " + (still.empty() ? "nothing" : still));
  }
};

ReleaseLog* releaseLog = nullptr;
WNDPROC mainWindowProc = nullptr;
WNDPROC floatingWindowProc = nullptr;

// The stand-in application reaches this by its address (same process).
void recordFromApplication(const char* line) {
  const std::string text(line);
  if (text == "shut down") {
    releaseLog->applicationRunning = false;
    releaseLog->record("application shut down");
  } else {
    releaseLog->held = releaseLog->held || text == "held";
    releaseLog->applicationSaid.push_back(text);
  }
}

// Only its name: the window object may be half gone when its last window goes.
LRESULT CALLBACK watchMainWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) releaseLog->lines.push_back("main window destroyed");
  return CallWindowProcW(mainWindowProc, window, message, wParam, lParam);
}

LRESULT CALLBACK watchFloatingWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) {
    releaseLog->floatingWindow = nullptr;
    releaseLog->record("floating window destroyed");
  }
  return CallWindowProcW(floatingWindowProc, window, message, wParam, lParam);
}

class RecordingPower final : public PowerRequestBackend {
 public:
  void acquire(Done done) override {
    releaseLog->powerHeld = true;
    done(0);
  }
  void release() override {
    releaseLog->powerHeld = false;
    releaseLog->record("power request released");
  }
};

class RecordingJob final : public ClosableProcessJob {
 public:
  std::uint32_t watch(std::int32_t) override {
    releaseLog->jobOpen = true;
    return 0;
  }
  void close() override {
    if (!releaseLog->jobOpen) return;
    releaseLog->jobOpen = false;
    releaseLog->record("process job closed");
  }
};

// A filtering platform that grants everything (Wine has none).
class RecordingFilteringPlatform final : public WfpApi {
 public:
  std::uint32_t interfaceIndex(const std::u16string&, std::uint32_t& index) override {
    index = 7;
    return 0;
  }
  std::uint32_t unicastAddresses(GuardLayer, std::uint32_t, std::vector<GuardAddress>&) override { return 0; }
  std::uint32_t openEngine(WfpHandle& engine) override {
    engine = 1;
    releaseLog->filterEngineOpen = true;
    return 0;
  }
  void closeEngine(WfpHandle) override {
    releaseLog->filterEngineOpen = false;
    releaseLog->record("filter engine closed");
  }
  std::uint32_t appId(const std::u16string&, WfpHandle& id) override {
    id = 2;
    return 0;
  }
  void freeAppId(WfpHandle) override {}
  std::uint32_t beginTransaction(WfpHandle) override { return 0; }
  std::uint32_t commitTransaction(WfpHandle) override { return 0; }
  void abortTransaction(WfpHandle) override {}
  std::uint32_t newSublayerKey(WfpGuid& key) override {
    key.bytes[0] = 1;
    return 0;
  }
  std::uint32_t addSublayer(WfpHandle, const WfpGuid&) override { return 0; }
  std::uint32_t addFilter(WfpHandle, const WfpGuid&, GuardLayer, const GuardFilter&,
                          const WfpAppIds&) override {
    return 0;
  }
  bool isTunReady(const std::u16string&) override { return true; }
};

TEST(HostWindow, ReleasesWhatItHoldsInItsFixedOrder) {
  if (ranOnHeadlessDesktop()) return;
  const std::string channels =
      "zelk/floating_traffic zelk/tun_guard zelk/network_sharing zelk/window_activation";
  struct Case {
    const char* name;
    bool windowClosedFirst;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"the window closed, then the object destroyed",
       true,
       {
           "main window destroyed",
           "power request released; still held: " + channels +
               ", filter engine, process job, floating window, application",
           "floating window destroyed; still held: " + channels + ", filter engine, process job, application",
           "filter engine closed; still held: zelk/window_activation, process job, application",
           "application shut down; still held: process job",
           // The job only goes with the object, after the message loop.
           "process job closed; still held: nothing",
       }},
      {"the object destroyed with its window open",
       false,
       {
           "power request released; still held: " + channels +
               ", filter engine, process job, floating window, application",
           "filter engine closed; still held: " + channels + ", process job, floating window, application",
           "process job closed; still held: " + channels + ", floating window, application",
           "floating window destroyed; still held: " + channels + ", application",
           "application shut down; still held: nothing",
           "main window destroyed",
       }},
  };
  for (const Case& c : cases) {
    ReleaseLog log;
    releaseLog = &log;
    RecordingPower power;
    RecordingJob job;
    RecordingFilteringPlatform filteringPlatform;
    EngineProject project;
    // The stand-in application, built beside this program.
    project.applicationLibrary = L"host_driver_app.dll";
    project.arguments = {
        "--mode=resources",
        "--record=" + std::to_string(reinterpret_cast<std::uintptr_t>(&recordFromApplication)),
        "--watch=" + std::to_string(GetCurrentProcessId()),
    };
    auto window =
        std::make_unique<HostWindow>(std::move(project), HostSystem{&filteringPlatform, &power, &job});
    log.window = window.get();
    ASSERT_TRUE(window->create(L"Zelk", {10, 10}, {640, 400})) << c.name;
    const HWND main = window->handle();
    mainWindowProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(main, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&watchMainWindow)));

    // The application takes everything the channels can hold.
    const ULONGLONG deadline = GetTickCount64() + 30'000;
    while (!log.held && GetTickCount64() < deadline) {
      MSG message;
      if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      } else {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
      }
    }
    ASSERT_TRUE(log.held) << c.name;
    EXPECT_EQ(log.applicationSaid, (std::vector<std::string>{
                                       "arguments: --mode=resources",
                                       "zelk/network_power setNeeded: null",
                                       "zelk/tun_guard enable: null",
                                       "zelk/network_sharing watchProcess: null",
                                       "zelk/floating_traffic update: null",
                                       "held",
                                   }))
        << c.name;
    log.floatingWindow = window->floatingWindow().window();
    ASSERT_NE(log.floatingWindow, nullptr) << c.name;
    floatingWindowProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
        log.floatingWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&watchFloatingWindow)));

    if (c.windowClosedFirst) {
      DestroyWindow(main);
      EXPECT_EQ(window->handle(), nullptr) << c.name;
    }
    window.reset();
    EXPECT_FALSE(IsWindow(main)) << c.name;
    EXPECT_EQ(log.lines, c.expected) << c.name;
    releaseLog = nullptr;
  }
}

}  // namespace
}  // namespace zelk::host::win32
