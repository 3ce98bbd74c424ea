#include "features/process_rules/scanner/windows_scan_readers.h"

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace zelk::scan {

namespace {

using Json = nlohmann::json;

// A value that is not an array is one element; elements that are not objects are skipped.
std::vector<Json> objectsOf(const std::string& output, const char* query) {
  const std::string text = trimText(output);
  if (text.empty()) return {};
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::exception& error) {
    throw std::runtime_error(std::string(query) + " output is not JSON: " + error.what());
  }
  std::vector<Json> objects;
  if (!root.is_array()) root = Json::array({root});
  for (auto& element : root) {
    if (element.is_object()) objects.push_back(std::move(element));
  }
  return objects;
}

// The text form of a member: strings as they are, other scalars as JSON text.
std::string textOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// UTF-8 to UTF-16 code units, for the name order Windows users expect.
std::u16string utf16(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0 && i + 3 < text.size() + 0) {
      cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) |
           (text[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
      len = 2;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

bool endsWithExe(const std::string& path) {
  const std::string lower = lowerAscii(path);
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0;
}

}  // namespace

std::string lowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

std::string trimText(const std::string& text) {
  const char* blank = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blank);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(blank);
  return text.substr(first, last - first + 1);
}

std::vector<ProcessEntry> readProcessQuery(const std::string& output) {
  std::vector<ProcessEntry> processes;
  for (const Json& object : objectsOf(output, "process query")) {
    ProcessEntry entry;
    entry.name = trimText(textOf(object, "Name"));
    const auto id = object.find("ProcessId");
    if (id != object.end() && !id->is_null()) {
      if (!id->is_number()) throw std::runtime_error("process query: ProcessId is not a number");
      const double value = std::trunc(id->get<double>());
      // Ids beyond 64 bits are no process of this machine.
      entry.processId =
          std::isfinite(value) && std::fabs(value) < 9.2e18 ? static_cast<std::int64_t>(value) : 0;
    }
    if (entry.name.empty() || entry.processId <= 0) continue;
    entry.executablePath = trimText(textOf(object, "ExecutablePath"));
    processes.push_back(std::move(entry));
  }
  return processes;
}

std::vector<ProcessEntry> readTaskList(const std::string& output) {
  std::vector<ProcessEntry> processes;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find_first_of("\r\n", start);
    if (end == std::string::npos) end = output.size();
    const std::string line = trimText(output.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = line.find("\",\"", from)) != std::string::npos; from = at + 3)
      parts.push_back(line.substr(from, at - from));
    parts.push_back(line.substr(from));
    if (parts.size() < 2) continue;
    auto unquote = [](std::string text) {
      std::erase(text, '"');
      return trimText(text);
    };
    ProcessEntry entry;
    entry.name = unquote(parts[0]);
    if (entry.name.empty()) continue;
    const std::string id = unquote(parts[1]);
    const bool digits = !id.empty() && id.size() <= 18 &&
                        std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    entry.processId = digits ? std::stoll(id) : 0;
    processes.push_back(std::move(entry));
  }
  return processes;
}

std::vector<AppEntry> readShortcutQuery(const std::string& output, const FileExists& exists) {
  std::vector<AppEntry> apps;
  std::set<std::string> seen;
  for (const Json& object : objectsOf(output, "shortcut query")) {
    AppEntry app;
    app.name = trimText(textOf(object, "Name"));
    app.execPath = trimText(textOf(object, "Target"));
    if (!isUserApplication(app.name, app.execPath, exists)) continue;
    if (!seen.insert(lowerAscii(app.execPath)).second) continue;
    app.processName = fileNamePart(app.execPath);
    apps.push_back(std::move(app));
  }
  return apps;
}

std::string fileNamePart(const std::string& path) {
  const auto at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

std::string expandEnvironmentVariables(const std::string& text, const EnvLookup& env) {
  static const std::regex variable("%([^%]+)%");
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), variable), end; it != end; ++it) {
    const std::smatch& match = *it;
    out.append(last, match[0].first);
    const std::string name = match[1].str();
    std::optional<std::string> value = env(name);
    if (!value) {
      std::string upper = name;
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
      value = env(upper);
    }
    out += value ? *value : match[0].str();
    last = match[0].second;
  }
  out.append(last, text.cend());
  return out;
}

std::optional<std::string> extractExe(const std::optional<std::string>& displayIcon, const EnvLookup& env) {
  if (!displayIcon || displayIcon->empty()) return std::nullopt;
  std::string text = *displayIcon;
  if (text.front() == '"') {
    const auto close = text.find('"', 1);
    text = close == std::string::npos ? text.substr(1) : text.substr(1, close - 1);
  } else {
    const auto comma = text.rfind(',');
    if (comma != std::string::npos && comma != 0 && text.size() - comma - 1 <= 3)
      text = text.substr(0, comma);
  }
  const std::string expanded = expandEnvironmentVariables(trimText(text), env);
  if (!endsWithExe(expanded)) return std::nullopt;
  return expanded;
}

bool isUserApplication(const std::string& name, const std::string& path, const FileExists& exists) {
  const std::string lowerName = lowerAscii(trimText(name));
  const std::string fileName = lowerAscii(trimText(fileNamePart(path)));
  if (lowerName.empty() || fileName.empty()) return false;
  if (!endsWithExe(path)) return false;
  if (!exists(path)) return false;
  if (lowerName.rfind("uninstall ", 0) == 0 || lowerName.rfind("remove ", 0) == 0) return false;
  static const std::regex helper(
      "^(unins\\d*|uninstall|uninstaller|setup|update|updater|install|installer|maintenancetool)\\.exe$",
      std::regex::icase);
  return !std::regex_match(fileName, helper);
}

std::vector<AppEntry> mergeInstalled(const std::vector<AppEntry>& startMenu,
                                     const std::vector<AppEntry>& registry, const FileExists& exists) {
  std::vector<AppEntry> merged;
  std::set<std::string> taken;
  for (const AppEntry& app : startMenu) {
    if (taken.insert(lowerAscii(app.processName)).second) merged.push_back(app);
  }
  for (const AppEntry& app : registry) {
    if (!isUserApplication(app.name, app.execPath, exists)) continue;
    if (taken.insert(lowerAscii(app.processName)).second) merged.push_back(app);
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const AppEntry& a, const AppEntry& b) { return utf16(a.name) < utf16(b.name); });
  return merged;
}

void sortProcesses(std::vector<ProcessEntry>& processes) {
  std::stable_sort(processes.begin(), processes.end(), [](const ProcessEntry& a, const ProcessEntry& b) {
    return lowerAscii(a.name) < lowerAscii(b.name);
  });
}

}  // namespace zelk::scan
