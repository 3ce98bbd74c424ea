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

#include "tests/host/win32/headless_desktop_case.h"
#include "tests/windows_program/adapter_case.h"
#include "ui/theme/system_fonts.h"

namespace {

namespace fs = std::filesystem;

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
  const fs::path icons = fs::path(zelk::test::testProgramFolder().toStdWString()).parent_path() / "bin" /
                         "data" / "app_assets" / "assets" / "fonts" / "MaterialIcons-Regular.ttf";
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
  if (zelk::host::win32::ranOnHeadlessDesktop()) return;
  int argc = 1;
  char name[] = "adapter_tests";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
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
