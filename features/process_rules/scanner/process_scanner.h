#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QHash>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "core/base/shared_result.h"

namespace zelk {

struct RunningProcess {
  QString name;  // image name, such as chrome.exe
  std::int64_t processId = 0;
  QString executablePath;  // empty when unknown
  QString iconPath;        // cached PNG, empty when none
  // Only the system's short form of the name is known (Linux keeps the first
  // 15 characters of a process it does not let this user look into).
  bool nameCut = false;

  bool operator==(const RunningProcess&) const = default;
};

struct InstalledApp {
  static constexpr int kCacheVersion = 3;

  QString name;
  QString execPath;
  QString processName;  // file name part of execPath
  std::optional<QString> iconPath;
  QString publisher;

  // {"name", "exec_path", "process_name", "icon_path" (when present), "publisher"}
  nlohmann::ordered_json toJson() const;
  // Missing texts are empty; a member of another kind throws FormatError.
  static InstalledApp fromJson(const nlohmann::ordered_json& json);

  bool operator==(const InstalledApp&) const = default;
};

// Map from the trimmed, lower-case executable path to its PNG icon.
using IconMap = QHash<QString, QString>;

// Lists running processes and installed applications with their icons.
class ProcessScanner {
 public:
  virtual ~ProcessScanner() = default;
  // Sorted by lower-case name.
  virtual SharedResult<std::vector<RunningProcess>> scanRunning() = 0;
  // Sorted by name.
  virtual SharedResult<std::vector<InstalledApp>> scanInstalled() = 0;
  // An entry for every given path whose executable exists and whose icon is
  // cached after the call. Fails when the cache folder cannot be made or an
  // extraction batch fails.
  virtual SharedResult<IconMap> iconsForExecutables(QStringList paths) = 0;
};

// The platform's scanner.
ProcessScanner& platformProcessScanner();

}  // namespace zelk
