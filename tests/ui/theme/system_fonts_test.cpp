// The reload of the system's fonts (Windows' WM_FONTCHANGE), in a Qt program
// on Windows or under Wine: a font the system gained after Qt's first lookup
// is found once the fonts are reloaded, a widget's text is measured in it,
// and the application's own fonts stay.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QString>

#include "tests/host/win32/headless_desktop.h"
#include "ui/theme/system_fonts.h"

namespace {

namespace fs = std::filesystem;
using zelk::host::win32::HeadlessDesktop;

fs::path programTree() {
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  return fs::path(exe).parent_path().parent_path();
}

// Replaces every `from` in `bytes` by `to`, of the same length.
void replaceAll(std::string& bytes, const std::string& from, const std::string& to) {
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
    bytes.replace(at, from.size(), to);
}
std::string utf16be(const std::string& ascii) {
  std::string wide;
  for (char c : ascii) wide += std::string{'\0', c};
  return wide;
}

// A copy of the program's icon font under a family name no system has: its
// names (family, full and PostScript, in the name table's one-byte and UTF-16
// records) rewritten in place. Both names keep their lengths.
fs::path fontNamed(const std::string& family, const std::string& postScript, const fs::path& folder) {
  const fs::path icons =
      programTree() / "bin" / "data" / "app_assets" / "assets" / "fonts" / "MaterialIcons-Regular.ttf";
  std::ifstream in(icons, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return {};
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"Material Icons", family},
                                 std::pair<std::string, std::string>{"MaterialIcons", postScript}}) {
    replaceAll(bytes, from, to);
    replaceAll(bytes, utf16be(from), utf16be(to));
  }
  const fs::path copy = folder / (postScript + ".ttf");
  std::ofstream(copy, std::ios::binary) << bytes;
  return copy;
}

bool listed(const QString& family) { return QFontDatabase::families().contains(family); }

TEST(SystemFonts, AFontInstalledSinceTheFirstLookupIsUsedOnceReloadedAndTheApplicationsOwnStay) {
  const fs::path folder = fs::temp_directory_path() / ("zelk-fonts-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(folder);
  const fs::path installed = fontNamed("Zelk Installed", "ZelkInstalled", folder);
  const fs::path own = fontNamed("Zelk Own Icons", "ZelkOwnIcons1", folder);
  ASSERT_FALSE(installed.empty()) << "no icon font in the program tree";
  const QString installedFamily = QStringLiteral("Zelk Installed");
  const QString ownFamily = QStringLiteral("Zelk Own Icons");

  // The application's own font, as the theme adds the icon font.
  ASSERT_GE(QFontDatabase::addApplicationFont(QString::fromStdWString(own.wstring())), 0);
  ASSERT_TRUE(listed(ownFamily));
  // A widget whose font the system does not have yet: its icon's name is
  // drawn as text in a fallback font.
  QFont font(installedFamily);
  font.setPixelSize(24);
  QLabel label(QStringLiteral("settings"));
  label.setFont(font);
  const int asText = label.sizeHint().width();

  // Installed for the session after Qt's first lookup (private to this
  // process: the test leaves the system as it was).
  ASSERT_GT(AddFontResourceExW(installed.c_str(), FR_PRIVATE, nullptr), 0);
  ASSERT_FALSE(listed(installedFamily)) << "Qt found the new font without a reload: the case shows nothing";

  zelk::reloadSystemFonts();

  EXPECT_TRUE(listed(installedFamily)) << "the new font is unknown after the reload";
  EXPECT_EQ(QFontInfo(font).family().toStdString(), installedFamily.toStdString());
  // The label measured its text again: the icon's name is one glyph now.
  EXPECT_LT(label.sizeHint().width(), asText / 2) << "as text " << asText << " px";
  EXPECT_TRUE(listed(ownFamily)) << "the application's own font went with the reload";
  EXPECT_EQ(QFontInfo(QFont(ownFamily)).family().toStdString(), ownFamily.toStdString());

  RemoveFontResourceExW(installed.c_str(), FR_PRIVATE, nullptr);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the cases needs no window system.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // Under Wine without an X server the cases run again in a process started
  // on a headless desktop: Wine picks a process's display driver once, from
  // the desktop it starts on, and Qt makes windows.
  if (HeadlessDesktop::needed() && !HeadlessDesktop::inside()) {
    HeadlessDesktop desktop;
    if (desktop.name().empty()) return 3;
    SetEnvironmentVariableW(L"ZELK_TEST_DESKTOP", desktop.name().c_str());
    HANDLE child = desktop.start(GetCommandLineW(), true);
    if (child == nullptr) return 4;
    DWORD code = 99;
    if (WaitForSingleObject(child, 300'000) == WAIT_OBJECT_0) GetExitCodeProcess(child, &code);
    CloseHandle(child);
    return static_cast<int>(code);
  }
  // The package's plug-ins, beside its DLLs (Wine hands the program no QT_*
  // variable of the environment).
  QCoreApplication::addLibraryPath(QString::fromStdWString((programTree() / "bin").wstring()));
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
