#include "core/storage/process_rules_cache.h"

#include "core/base/iso_time.h"

namespace zelk {

namespace {

constexpr const char* kRules = "rules";
constexpr const char* kInstalledApps = "installed_apps_cache";
constexpr const char* kInstalledAppsVersion = "installed_apps_cache_version";
constexpr const char* kInstalledAppsScannedAt = "installed_apps_scanned_at";
constexpr auto kFreshFor = std::chrono::hours(24);

std::vector<BoxValue> mapsUnder(const Box& box, const char* key) {
  const auto stored = box.get(key);
  return stored ? stored->mapElements() : std::vector<BoxValue>{};
}

}  // namespace

ProcessRulesCache::ProcessRulesCache(std::shared_ptr<Box> box, Clock& clock)
    : m_box(std::move(box)), m_clock(clock) {}

std::vector<BoxValue> ProcessRulesCache::readRawRules() const { return mapsUnder(*m_box, kRules); }

SharedResult<> ProcessRulesCache::writeRawRules(std::vector<BoxValue> rules) {
  return m_box->put(kRules, BoxValue(BoxList(std::move(rules))));
}

SharedResult<> ProcessRulesCache::writeEncodedRules(std::string_view rules) {
  return m_box->putEncoded(kRules, rules);
}

std::vector<BoxValue> ProcessRulesCache::readInstalledApps() const {
  return mapsUnder(*m_box, kInstalledApps);
}

SharedResult<> ProcessRulesCache::writeInstalledApps(std::vector<BoxValue> apps) {
  return SharedResult<>::run(writeApps(m_box, BoxValue(BoxList(std::move(apps))), m_clock.now()));
}

QCoro::Task<> ProcessRulesCache::writeApps(std::shared_ptr<Box> box, BoxValue apps, WallTime now) {
  auto puttingApps = box->put(kInstalledApps, std::move(apps));
  co_await puttingApps;
  auto puttingVersion = box->put(kInstalledAppsVersion, kInstalledAppsCacheVersion);
  co_await puttingVersion;
  auto puttingScanTime = box->put(kInstalledAppsScannedAt, isoUtc(now));
  co_await puttingScanTime;
}

std::optional<WallTime> ProcessRulesCache::installedAppsScannedAt() const {
  const auto stored = m_box->get(kInstalledAppsScannedAt);
  if (!stored || !stored->isText()) return std::nullopt;
  return parseIsoTime(stored->asString());
}

bool ProcessRulesCache::isAppsCacheFresh() const {
  const auto version = m_box->get(kInstalledAppsVersion);
  if (!version || !version->numericallyEquals(BoxValue(kInstalledAppsCacheVersion))) return false;
  const auto scannedAt = installedAppsScannedAt();
  return scannedAt && m_clock.now() - *scannedAt < kFreshFor;
}

}  // namespace zelk
