/*
 * Feeds fixed text to the readers that turn Windows scan output into process and application
 * lists. The environment and the file system are replaced by the lookups env and exists, passed in
 * as arguments, so results do not depend on the machine. Cases go from raw text, through choosing
 * an executable and filtering applications, to merging and sorting. The set behind exists is
 * shared, and a test can change it.
 */
#include <gtest/gtest.h>

#include <set>

#include "features/process_rules/scanner/windows_scan_readers.h"

using namespace zelk::scan;

namespace {

// Compares names exactly, in just these two spellings. The %localappdata% row therefore resolves
// only when extractExe also asks for a casing other than the one in the text.
const EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
  if (name == "ProgramFiles") return "C:\\Program Files";
  if (name == "LOCALAPPDATA") return "C:\\Users\\u\\AppData\\Local";
  return std::nullopt;
};

// Matching is case-sensitive, unlike Windows paths. unins000.exe and setup.exe are present, so the
// filter must refuse them by name and not as missing files.
std::set<std::string> existing = {"C:\\Apps\\a.exe",     "C:\\Apps\\b.exe",  "C:\\Apps\\unins000.exe",
                                  "C:\\Apps\\setup.exe", "C:\\Other\\a.exe", "C:\\Apps\\c.exe"};
const FileExists exists = [](const std::string& path) { return existing.count(path) != 0; };

TEST(WindowsScanReaders, ProcessQueryOutput) {
  // Recorded: an array, one object, empty output, ids of other kinds.
  const std::string array =
      R"([{"Name":"System Idle Process","ProcessId":0,"ExecutablePath":null},)"
      R"({"Name":"chrome.exe","ProcessId":4242,"ExecutablePath":"C:\\Program Files\\Google\\chrome.exe"},)"
      R"({"Name":" svchost.exe ","ProcessId":812.0},"junk",{"Name":"","ProcessId":5},)"
      R"({"Name":"huge.exe","ProcessId":1e300},{"Name":"n\u0000ul.exe","ProcessId":7}])";
  // Seven elements go in and three come out, in input order. Id 0, the bare string, the empty name
  // and 1e300, far beyond any integer id, are skipped one by one; 812.0 counts as 812, and the
  // blanks around svchost.exe are trimmed.
  const auto processes = readProcessQuery(array);
  ASSERT_EQ(processes.size(), 3u);
  EXPECT_EQ(processes[0].name, "chrome.exe");
  EXPECT_EQ(processes[0].executablePath, "C:\\Program Files\\Google\\chrome.exe");
  EXPECT_EQ(processes[1].name, "svchost.exe");
  EXPECT_EQ(processes[1].processId, 812);
  EXPECT_EQ(processes[1].executablePath, "");
  EXPECT_EQ(processes[2].name, std::string("n\0ul.exe", 8));
  EXPECT_EQ(readProcessQuery(R"({"Name":"one.exe","ProcessId":3})").size(), 1u);
  EXPECT_TRUE(readProcessQuery("  \r\n").empty());
  EXPECT_THROW(readProcessQuery("not json"), std::runtime_error);
  // An id given as text fails the whole query, where an out-of-range number costs just its own
  // entry.
  EXPECT_THROW(readProcessQuery(R"([{"Name":"x","ProcessId":"12"}])"), std::runtime_error);
}

TEST(WindowsScanReaders, TaskListLines) {
  const std::string output =
      "\r\n\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n"
      "\"chrome.exe\",\"4242\",\"Console\",\"1\",\"120,000 K\"\r\n"
      "no quotes at all\r\n"
      "\"odd.exe\",\"12x\",\"Console\"\r\n"
      "\"big.exe\",\"99999999999999999999999\",\"Console\"\n"
      "\"\",\"5\"\n";
  const auto processes = readTaskList(output);
  // Unlike the JSON query, id 0 is kept here, and an unreadable id becomes 0 instead of dropping
  // the line: 12x is not cut to 12. The unquoted line and the empty name are dropped.
  ASSERT_EQ(processes.size(), 4u);
  EXPECT_EQ(processes[0].name, "System Idle Process");
  EXPECT_EQ(processes[0].processId, 0);
  EXPECT_EQ(processes[1].processId, 4242);
  EXPECT_EQ(processes[2].processId, 0);
  EXPECT_EQ(processes[3].processId, 0);
}

TEST(WindowsScanReaders, DisplayIconToExecutable) {
  // A trailing ",0" is cut off, but ",-101" yields no executable. A quote that is never closed
  // still gives its path, and an unknown variable stays in the text as written.
  const std::pair<std::optional<std::string>, std::optional<std::string>> rows[] = {
      {"\"C:\\Apps\\a.exe\",0", "C:\\Apps\\a.exe"},
      {"C:\\Apps\\a.exe,0", "C:\\Apps\\a.exe"},
      {"C:\\Apps\\a.exe,-101", std::nullopt},
      {"%ProgramFiles%\\App\\app.exe", "C:\\Program Files\\App\\app.exe"},
      {"%localappdata%\\x.exe", "C:\\Users\\u\\AppData\\Local\\x.exe"},
      {"%NOPE%\\x.exe", "%NOPE%\\x.exe"},
      {"C:\\Apps\\app.ico", std::nullopt},
      {"\"C:\\Apps\\open.exe", "C:\\Apps\\open.exe"},
      {",0", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [input, expected] : rows) {
    SCOPED_TRACE(input.value_or("<none>"));
    EXPECT_EQ(extractExe(input, env), expected);
  }
}

TEST(WindowsScanReaders, UserApplicationFilter) {
  const std::tuple<const char*, const char*, bool> rows[] = {
      {"App", "C:\\Apps\\a.exe", true},         {"Uninstall App", "C:\\Apps\\a.exe", false},
      {"remove app", "C:\\Apps\\a.exe", false}, {"App", "C:\\Apps\\unins000.exe", false},
      {"App", "C:\\Apps\\setup.exe", false},    {"App", "C:\\Apps\\gone.exe", false},
      {" ", "C:\\Apps\\a.exe", false},          {"App", "C:\\Apps\\a.lnk", false},
  };
  for (const auto& [name, path, expected] : rows) {
    SCOPED_TRACE(std::string(name) + " " + path);
    EXPECT_EQ(isUserApplication(name, path, exists), expected);
  }
}

TEST(WindowsScanReaders, MergeKeepsShortcutsFirstAndSortsByName) {
  const std::vector<AppEntry> startMenu = {{"Shortcut A", "C:\\Apps\\a.exe", "a.exe", ""}};
  const std::vector<AppEntry> registry = {{"Registry A", "C:\\Other\\a.exe", "a.exe", "Maker"},
                                          {"beta", "C:\\Apps\\b.exe", "b.exe", "Maker"},
                                          {"Alpha", "C:\\Apps\\c.exe", "c.exe", ""},
                                          {"Setup", "C:\\Apps\\setup.exe", "setup.exe", ""}};
  // Registry A has another path but the same a.exe process name as the shortcut, so it drops out
  // and the shortcut's empty publisher stays. Setup is filtered out. Upper case sorts before
  // lower, which puts beta last.
  const auto merged = mergeInstalled(startMenu, registry, exists);
  std::vector<std::string> names;
  for (const auto& app : merged) names.push_back(app.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Shortcut A", "beta"}));
  EXPECT_EQ(merged[1].publisher, "");
  // Names b and C: case-sensitive order; processes b.exe and C.exe: by lower case.
  const auto order = mergeInstalled(
      {}, {{"b", "C:\\Apps\\b.exe", "b.exe", ""}, {"C", "C:\\Apps\\c.exe", "c.exe", ""}}, exists);
  EXPECT_EQ(order[0].name, "C");
  std::vector<ProcessEntry> processes = {{"C.exe", 1, ""}, {"b.exe", 2, ""}};
  sortProcesses(processes);
  EXPECT_EQ(processes[0].name, "b.exe");
}

TEST(WindowsScanReaders, ShortcutQueryOutput) {
  const std::string output =
      R"([{"Name":"A","Target":"C:\\Apps\\a.exe"},{"Name":"A again","Target":"c:\\apps\\A.EXE"},)"
      R"({"Name":"Uninstall B","Target":"C:\\Apps\\b.exe"},{"Name":"Gone","Target":"C:\\gone.exe"}])";
  // Makes the second spelling exist, so that "A again" drops out as a duplicate differing in case
  // and not as a missing file. The entry stays in the shared set afterwards.
  existing.insert("c:\\apps\\A.EXE");
  const auto apps = readShortcutQuery(output, exists);
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].processName, "a.exe");
  EXPECT_THROW(readShortcutQuery("{broken", exists), std::runtime_error);
  EXPECT_TRUE(readShortcutQuery(" \r\n", exists).empty()) << "no shortcut at all is an answer";
  EXPECT_EQ(readShortcutQuery(R"({"Name":"A","Target":"C:\\Apps\\a.exe"})", exists).size(), 1u);
}

}  // namespace

#include "features/process_rules/scanner/icon_cache_key.h"

namespace {

TEST(IconCacheKey, Sha1OfPathTimeAndSize) {
  EXPECT_EQ(zelk::scan::sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(zelk::scan::sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // A thousand bytes span several 64-byte SHA-1 blocks; the digest stays 20 bytes, or 40 hex
  // digits.
  EXPECT_EQ(zelk::scan::sha1Hex(std::string(1000, 'a')).size(), 40u);
  // The key text is "path|µs|size".
  EXPECT_EQ(zelk::scan::iconCacheFileName("c:\\a.exe", 1700000000000000, 42),
            zelk::scan::sha1Hex("c:\\a.exe|1700000000000000|42") + ".png");
}

}  // namespace
