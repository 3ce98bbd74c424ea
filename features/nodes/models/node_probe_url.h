#pragma once

#include <functional>
#include <optional>

#include <QString>

namespace zelk {

class AppStorage;

// The probe URL is a setting of the "settings" box, the shipped public
// endpoint when absent (core/storage/shipped_settings.h).
inline constexpr const char* kNodeProbeUrlKey = "node_probe_url";

// The URL of every latency and egress test unless a node group names its own:
// the source's URL when one is set (the application reads the setting there
// at every call, so a changed key counts from the next test), else the shipped
// endpoint.
QString defaultNodeProbeUrl();
// The default of earlier versions, still found in stored node groups.
QString formerDefaultNodeProbeUrl();

// Where defaultNodeProbeUrl() reads the URL in effect; none gives the shipped
// endpoint back.
void setNodeProbeUrlSource(std::function<QString()> source);

// The stored probe URL when it is an acceptable one: https with a host, or
// plain http to a loopback address, without user information. An absent, empty
// or unacceptable value gives the shipped endpoint: a test without a URL would
// read every node as dead.
QString storedNodeProbeUrl(const AppStorage& storage);

// Absent or the former default gives the current default; anything else stays.
QString migrateDefaultNodeProbeUrl(const std::optional<QString>& url);

}  // namespace zelk
