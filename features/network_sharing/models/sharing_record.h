#pragma once

#include <optional>

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

namespace zelk {

// The user's sharing settings as kept in the secure store.
struct SharingSettings {
  bool enabled = false;
  bool allowLan = false;
  QString lanNetworks;
  QStringList servers;  // in the order they were switched on

  bool operator==(const SharingSettings&) const = default;
};

// The stored record: one JSON object, members in the order written here.
QString encodeSharingRecord(const QString& deviceId, const SharingSettings& settings, bool serviceMode);

// The settings of a stored record (none: the defaults). A record of another
// device id gives the defaults too. Throws FormatError when the text is not a
// JSON object or a member that counts has the wrong type.
SharingSettings decodeSharingRecord(const std::optional<QString>& text, const QString& deviceId);

// The members shared by the stored record and the background service's reply:
// only a JSON true counts for the flags; "lanNetworks" a string or absent,
// "servers" a list of strings or absent. Throws FormatError otherwise.
SharingSettings readSharingSettings(const nlohmann::ordered_json& object);

}  // namespace zelk
