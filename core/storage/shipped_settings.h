#pragma once

#include <optional>

#include <QList>
#include <QString>

namespace zelk {

// A public outside service the program uses out of the box, and the settings
// key that overrides it.
struct ShippedSetting {
  const char* key;
  const char* value;
};

// Every public service address the program ships with, each https with a
// host. A key stored in the "settings" box wins over its entry here; a stored
// empty text turns that call off.
const QList<ShippedSetting>& shippedSettings();

// The shipped value of `key`, none for a key without one.
std::optional<QString> shippedSetting(const QString& key);

// Whether `key` holds configuration of the program itself (a shipped service,
// a maker's host or key) rather than anything the user made or chose.
bool isConfigurationSetting(const QString& key);

}  // namespace zelk
