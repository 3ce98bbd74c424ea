#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/launch/startup_entry_repair.h"
#include "platform/launch/win32/startup_run_entry.h"

namespace zelk::win32 {
namespace {

// Keys of this test only, so that the prefix's real Run entry stays untouched;
// one set per process, since the cases run side by side in one Wine prefix.
const std::wstring kTestRoot =
    L"Software\\ZelkTests\\StartupRunEntry\\" + std::to_wstring(GetCurrentProcessId());
const std::wstring kRun = kTestRoot + L"\\Run";
const std::wstring kApproved = kTestRoot + L"\\StartupApproved\\Run";
const std::wstring kPath = L"C:\\Program Files\\Zelk\\Zelk.exe";
const std::wstring kQuoted = L"\"" + kPath + L"\"";

class StartupRunEntryTest : public ::testing::Test {
 protected:
  void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, kTestRoot.c_str()); }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kTestRoot.c_str()); }

  static void createKey(const std::wstring& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static void put(const std::wstring& path, DWORD type, const void* data, DWORD size) {
    createKey(path);
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, path.c_str(), L"Zelk", type, data, size), ERROR_SUCCESS);
  }
  static void putText(const std::wstring& path, DWORD type, const std::wstring& text) {
    put(path, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  static void putBytes(const std::wstring& path, std::vector<std::uint8_t> bytes) {
    put(path, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
  }
  // The stored value's type and bytes; REG_NONE when absent.
  static std::pair<DWORD, std::vector<std::uint8_t>> stored(const std::wstring& path) {
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), L"Zelk", RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                     &size) != ERROR_SUCCESS)
      return {REG_NONE, {}};
    std::vector<std::uint8_t> data(size);
    RegGetValueW(HKEY_CURRENT_USER, path.c_str(), L"Zelk", RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(),
                 &size);
    data.resize(size);
    return {type, data};
  }

  StartupRunEntry entry{L"Zelk", kQuoted, kRun, kApproved};

  bool enabledAfterRepair() const {
    return startupEntryEnabledAfterRepair([this] { return entry.query(); }, [this] { return entry.read(); },
                                          [this] { return entry.enable(); }, kPath);
  }
};

TEST_F(StartupRunEntryTest, EnableQueryDisable) {
  EXPECT_FALSE(entry.query());
  ASSERT_TRUE(entry.enable());
  EXPECT_TRUE(entry.query());
  const auto run = stored(kRun);
  EXPECT_EQ(run.first, static_cast<DWORD>(REG_SZ));
  const auto approved = stored(kApproved);
  EXPECT_EQ(approved.first, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(approved.second, (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(entry.disable());
  EXPECT_EQ(stored(kRun).first, static_cast<DWORD>(REG_NONE));
  EXPECT_EQ(stored(kApproved).first, static_cast<DWORD>(REG_NONE));
  EXPECT_FALSE(entry.query());
  // Turned off, nothing is left to repair.
  EXPECT_FALSE(enabledAfterRepair());
  EXPECT_EQ(stored(kRun).first, static_cast<DWORD>(REG_NONE));
  EXPECT_TRUE(entry.disable());
}

TEST_F(StartupRunEntryTest, ReadsTheTextTypesAndCountsOthersAsAbsent) {
  putText(kRun, REG_EXPAND_SZ, L"%ProgramFiles%\\Zelk\\Zelk.exe");
  createKey(kApproved);
  EXPECT_EQ(entry.read().run, std::optional<std::wstring>(L"%ProgramFiles%\\Zelk\\Zelk.exe"));
  putText(kRun, REG_LINK, kQuoted);
  EXPECT_EQ(entry.read().run, std::optional<std::wstring>(kQuoted));
  EXPECT_TRUE(entry.query());
  const DWORD number = 7;
  put(kRun, REG_DWORD, &number, sizeof number);
  EXPECT_EQ(entry.read().run, std::nullopt);
  EXPECT_FALSE(entry.query());
  // The switch counts only as REG_BINARY.
  putText(kRun, REG_SZ, kQuoted);
  putText(kApproved, REG_SZ, L"\x0003");
  EXPECT_EQ(entry.read().approved, std::nullopt);
  EXPECT_TRUE(entry.query());
  putBytes(kApproved, {3, 0, 0, 0});
  EXPECT_FALSE(entry.query());
  putBytes(kApproved, {});
  EXPECT_TRUE(entry.query());
}

TEST_F(StartupRunEntryTest, AMissingApprovalKeyFailsTheRawRead) {
  putText(kRun, REG_SZ, kPath);
  EXPECT_THROW(entry.read(), std::system_error);
  EXPECT_FALSE(enabledAfterRepair());
  EXPECT_EQ(stored(kApproved).first, static_cast<DWORD>(REG_NONE));
}

struct RepairCase {
  const char* name;
  std::wstring run;
  std::optional<std::vector<std::uint8_t>> approved;
  bool enabled;
  bool rewritten;
};

TEST_F(StartupRunEntryTest, LegacyEntriesAreRepairedOnlyWhenUnquotedAndNotSwitchedOff) {
  const RepairCase cases[] = {
      {"UnquotedNoSwitchValue", kPath, std::nullopt, true, true},
      {"UnquotedSwitchedOn", kPath, std::vector<std::uint8_t>{2, 0, 0, 0}, true, true},
      {"UnquotedSwitchedOff", kPath, std::vector<std::uint8_t>{3, 0, 0, 0}, false, false},
      {"OtherLetterCase", L"c:\\program files\\zelk\\zelk.exe", std::nullopt, false, false},
      {"Current", kQuoted, std::nullopt, true, false},
  };
  for (const RepairCase& c : cases) {
    RegDeleteTreeW(HKEY_CURRENT_USER, kTestRoot.c_str());
    putText(kRun, REG_SZ, c.run);
    createKey(kApproved);
    if (c.approved) putBytes(kApproved, *c.approved);
    EXPECT_EQ(enabledAfterRepair(), c.enabled) << c.name;
    const auto run = stored(kRun);
    const std::wstring text(reinterpret_cast<const wchar_t*>(run.second.data()),
                            run.second.size() / sizeof(wchar_t) - 1);
    EXPECT_EQ(text, c.rewritten ? kQuoted : c.run) << c.name;
    if (c.rewritten) {
      EXPECT_EQ(stored(kApproved).second, (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace zelk::win32
