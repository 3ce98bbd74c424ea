#include <gtest/gtest.h>

#include "host/win32/command_line.h"

namespace zelk::host::win32 {
namespace {

TEST(CommandLine, ArgumentsInUtf8InTheirPlaces) {
  struct Case {
    const char* name;
    std::wstring line;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"no arguments", L"Zelk.exe", {}},
      {"quoted, in order",
       L"\"C:\\Program Files\\Zelk.exe\" --wait-for-restart \"a b\" \u6838",
       {"--wait-for-restart", "a b", "\xe6\xa0\xb8"}},
      {"an unpaired surrogate empties only its argument",
       std::wstring(L"Zelk.exe x ") + L'\xD800' + L" y",
       {"x", "", "y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitCommandLine(c.line.c_str()), c.arguments) << c.name;

  // A 40,000-character argument is read up to 32,767 units.
  const std::wstring longLine = L"Zelk.exe " + std::wstring(40000, L'a');
  const std::vector<std::string> longArguments = splitCommandLine(longLine.c_str());
  ASSERT_EQ(longArguments.size(), 1u);
  EXPECT_EQ(longArguments[0].size(), kMaxArgumentUnits);
  EXPECT_EQ(toUtf8(nullptr), "");
}

TEST(CommandLine, OnlyTheExactRestartFlagWaits) {
  struct Case {
    std::vector<std::string> arguments;
    bool waits;
  };
  const Case cases[] = {
      {{"--wait-for-restart", "--connect-after-elevation"}, true},
      {{"--connect-after-elevation", "--wait-for-restart"}, true},
      {{"--Wait-For-Restart"}, false},
      {{"--wait-for-restart=1"}, false},
      {{"--wait-for-restart "}, false},
      {{}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(waitsForRestart(c.arguments), c.waits) << ::testing::PrintToString(c.arguments);
}

}  // namespace
}  // namespace zelk::host::win32
