#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>

#include <QString>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"

namespace zelk {

// The installer formats the maker publishes. The key is sent with the check
// and is the extension of the downloaded file; the label stands beside the size.
enum class PackageFormat { windowsExe, linuxTarGz };

QString packageFormatKey(PackageFormat format);
QString packageFormatLabel(PackageFormat format);
// The format of the program this build makes.
PackageFormat nativePackageFormat();

// A reply value of the wrong kind (or out of range) in the update check.
class UpdateTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The update-check reply. Whether an update exists, which one and whether it is
// forced is the server's word; the client never compares versions itself.
struct UpdateInfo {
  bool hasUpdate = false;
  QString latestVersion;
  QString currentVersion;  // from the request side, never from the reply
  bool forceUpdate = false;
  QString downloadUrl;
  std::int64_t sizeBytes = 0;  // 0: unknown
  QString sha256;              // kept as sent (case, blanks)
  QString releaseNotes;
  std::optional<WallTime> releasedAt;
  PackageFormat format = PackageFormat::windowsExe;

  // `json` is the reply's data object. Throws UpdateTypeError for a value of
  // another kind than the key's, and for a size that is negative or does not
  // fit 64 signed bits.
  static UpdateInfo fromJson(const nlohmann::ordered_json& json, const QString& currentVersion,
                             PackageFormat format);

  QString sizeLabel() const;

  bool operator==(const UpdateInfo&) const = default;
};

// A byte count as the update views write it: "512 B", "1.5 KB", "150.0 MB".
QString updateByteSize(std::int64_t bytes);

enum class UpdatePhase { starting, downloading, verifying, installing, done, failed };

QString updatePhaseName(UpdatePhase phase);

struct UpdateProgress {
  UpdatePhase phase = UpdatePhase::starting;
  std::int64_t received = 0;
  std::int64_t total = 0;  // 0: unknown
  std::int64_t speed = 0;  // bytes per second; 0: not measured yet
  std::optional<QString> error;

  static UpdateProgress starting() { return {}; }
  static UpdateProgress installing() { return {UpdatePhase::installing, 0, 0, 0, std::nullopt}; }
  static UpdateProgress failed(const QString& error) { return {UpdatePhase::failed, 0, 0, 0, error}; }

  double fraction() const;

  bool operator==(const UpdateProgress&) const = default;
};

}  // namespace zelk
