// Launch at login on Windows (platform/launch/windows_launch_at_startup.cpp):
// the current user's Run value and the start-up manager's switch beside it,
// written and read through the adapter. The entry is named for the case, so
// the prefix's own entries stay as they are.
#include "platform/launch/windows_launch_at_startup.h"

#include <windows.h>

#include "tests/windows_program/adapter_case.h"

namespace zelk {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kApprovedKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

class WindowsLaunchAtStartupCase : public test::QtCase {
 protected:
  void TearDown() override {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, m_name.toStdWString().c_str());
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kApprovedKey, m_name.toStdWString().c_str());
    test::QtCase::TearDown();
  }

  // The Run value as Windows holds it, read without the adapter.
  std::optional<std::wstring> runValue() const {
    wchar_t text[1024] = {};
    DWORD size = sizeof text;
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, m_name.toStdWString().c_str(), RRF_RT_REG_SZ, nullptr, text,
                     &size) != ERROR_SUCCESS)
      return std::nullopt;
    return std::wstring(text);
  }

  const QString m_name = QStringLiteral("Zelk case %1 ünïcode").arg(GetCurrentProcessId());
};

TEST_F(WindowsLaunchAtStartupCase, TheEntryRunsThePathOutsideAsciiAsWritten) {
  const QString command =
      startupExecutablePath(QStringLiteral("C:\\Users\\Пользователь\\Программы\\Zelk café\\Zelk.exe"));
  EXPECT_EQ(command, QStringLiteral("\"C:\\Users\\Пользователь\\Программы\\Zelk café\\Zelk.exe\""));
  WindowsLaunchAtStartup facility;
  facility.setup(m_name, command);
  EXPECT_FALSE(facility.query());

  ASSERT_TRUE(facility.enable());
  EXPECT_EQ(runValue(), command.toStdWString());
  EXPECT_TRUE(facility.query());
  const app::LaunchAtStartupEntry entry = facility.readEntry();
  EXPECT_EQ(entry.run, command);
  EXPECT_EQ(entry.approved, QByteArray("\x02", 1) + QByteArray(11, '\0'));

  ASSERT_TRUE(facility.disable());
  EXPECT_FALSE(runValue().has_value());
  EXPECT_FALSE(facility.query());
  const app::LaunchAtStartupEntry gone = facility.readEntry();
  EXPECT_FALSE(gone.run.has_value());
  EXPECT_FALSE(gone.approved.has_value());
}

// Switched off in the start-up manager (bit 0 of the first byte), the entry
// is off whatever the Run value says, and the adapter reads the switch's
// bytes as they are.
TEST_F(WindowsLaunchAtStartupCase, TheStartupManagersSwitchIsReadAsStored) {
  const QString command = startupExecutablePath(QStringLiteral("C:\\Zelk\\Zelk.exe"));
  WindowsLaunchAtStartup facility;
  facility.setup(m_name, command);
  ASSERT_TRUE(facility.enable());
  const BYTE off[12] = {3, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kApprovedKey, m_name.toStdWString().c_str(), REG_BINARY, off,
                            sizeof off),
            ERROR_SUCCESS);
  EXPECT_FALSE(facility.query());
  EXPECT_EQ(facility.readEntry().approved, QByteArray(reinterpret_cast<const char*>(off), sizeof off));
}

}  // namespace
}  // namespace zelk
