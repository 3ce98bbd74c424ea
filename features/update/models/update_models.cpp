#include "features/update/models/update_models.h"

#include <cmath>
#include <limits>

#include "core/api/platform_words.h"
#include "core/base/iso_time.h"

namespace zelk {

namespace {

using Json = nlohmann::ordered_json;

// The value under `key` when present and not null.
const Json* updateMember(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void wrongKind(const char* key, const char* expected, const Json& value) {
  throw UpdateTypeError(std::string("update check: \"") + key + "\" must be a " + expected + ", got " +
                        value.type_name());
}

bool updateBool(const Json& json, const char* key) {
  const Json* value = updateMember(json, key);
  if (!value) return false;
  if (!value->is_boolean()) wrongKind(key, "boolean", *value);
  return value->get<bool>();
}

std::optional<QString> updateText(const Json& json, const char* key) {
  const Json* value = updateMember(json, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) wrongKind(key, "string", *value);
  return QString::fromStdString(value->get<std::string>());
}

std::int64_t updateSize(const Json& json) {
  for (const char* key : {"size_bytes", "file_size", "size"}) {
    const Json* value = updateMember(json, key);
    if (!value) continue;
    if (!value->is_number()) wrongKind(key, "number", *value);
    // A negative size or one past 2^63 cannot describe a file; taking it would
    // turn into a wrapped or nonsensical size check later.
    if (value->is_number_unsigned()) {
      const auto u = value->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw UpdateTypeError(std::string("update check: \"") + key + "\" is out of range");
      return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) {
      const auto i = value->get<std::int64_t>();
      if (i < 0) throw UpdateTypeError(std::string("update check: \"") + key + "\" is negative");
      return i;
    }
    const double d = std::trunc(value->get<double>());
    if (!(d >= 0) || d >= 9223372036854775808.0)
      throw UpdateTypeError(std::string("update check: \"") + key + "\" is out of range");
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

}  // namespace

QString packageFormatKey(PackageFormat format) {
  return format == PackageFormat::linuxTarGz ? QStringLiteral("tar.gz") : QStringLiteral("exe");
}

QString packageFormatLabel(PackageFormat format) {
  return format == PackageFormat::linuxTarGz ? QStringLiteral("TAR.GZ") : QStringLiteral("EXE");
}

PackageFormat nativePackageFormat() {
  return kWindowsBuild ? PackageFormat::windowsExe : PackageFormat::linuxTarGz;
}

UpdateInfo UpdateInfo::fromJson(const Json& json, const QString& currentVersion, PackageFormat format) {
  if (!json.is_object()) throw UpdateTypeError("update check: data must be an object");
  UpdateInfo info;
  info.hasUpdate = updateBool(json, "has_update");
  info.latestVersion = updateText(json, "latest_version").value_or(currentVersion);
  info.currentVersion = currentVersion;
  info.forceUpdate = updateBool(json, "force_update");
  info.downloadUrl = updateText(json, "download_url").value_or(QString());
  info.sizeBytes = updateSize(json);
  info.sha256 = updateText(json, "sha256").value_or(QString());
  info.releaseNotes = updateText(json, "release_notes").value_or(QString());
  if (const Json* at = updateMember(json, "released_at"); at && at->is_string())
    info.releasedAt = parseIsoTime(QString::fromStdString(at->get<std::string>()));
  (void)updateText(json, "min_supported_version");  // only its kind is checked
  info.format = format;
  return info;
}

QString updateByteSize(std::int64_t bytes) {
  if (bytes < 1024) return QStringLiteral("%1 B").arg(bytes);
  if (bytes < 1024 * 1024) return QStringLiteral("%1 KB").arg(bytes / 1024.0, 0, 'f', 1);
  return QStringLiteral("%1 MB").arg(bytes / (1024.0 * 1024.0), 0, 'f', 1);
}

QString UpdateInfo::sizeLabel() const { return updateByteSize(sizeBytes); }

QString updatePhaseName(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::starting:
      return QStringLiteral("starting");
    case UpdatePhase::downloading:
      return QStringLiteral("downloading");
    case UpdatePhase::verifying:
      return QStringLiteral("verifying");
    case UpdatePhase::installing:
      return QStringLiteral("installing");
    case UpdatePhase::done:
      return QStringLiteral("done");
    case UpdatePhase::failed:
      return QStringLiteral("failed");
  }
  return QStringLiteral("starting");
}

double UpdateProgress::fraction() const {
  if (total < 1) return 0;
  const double f = static_cast<double>(received) / static_cast<double>(total);
  return f < 0 ? 0 : (f > 1 ? 1 : f);
}

}  // namespace zelk
