#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "core/storage/box.h"

namespace zelk {

// The per-application rules and the last scan of installed applications, in
// the "process_rules" box. Records are maps (BoxValue of kind Map).
class ProcessRulesCache {
 public:
  // The layout of the installed-applications cache; any other version is stale.
  static constexpr std::int64_t kInstalledAppsCacheVersion = 3;

  explicit ProcessRulesCache(std::shared_ptr<Box> box, Clock& clock = Clock::system());

  std::vector<BoxValue> readRawRules() const;
  SharedResult<> writeRawRules(std::vector<BoxValue> rules);
  // The same with the list already encoded (BoxFrame::beginList followed by
  // the maps' encodings).
  SharedResult<> writeEncodedRules(std::string_view rules);

  std::vector<BoxValue> readInstalledApps() const;
  // Stores the applications, the cache version and the scan time, each write
  // waiting for the one before.
  SharedResult<> writeInstalledApps(std::vector<BoxValue> apps);
  std::optional<WallTime> installedAppsScannedAt() const;
  // True for a cache of the current version scanned less than 24 hours ago
  // (a scan time in the future counts as fresh).
  bool isAppsCacheFresh() const;

  Box& box() const { return *m_box; }

 private:
  static QCoro::Task<> writeApps(std::shared_ptr<Box> box, BoxValue apps, WallTime now);

  std::shared_ptr<Box> m_box;
  Clock& m_clock;
};

}  // namespace zelk
