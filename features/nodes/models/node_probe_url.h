#pragma once

#include <optional>

#include <QString>

namespace zelk {

// The URL of every latency and egress test unless a node group names its own.
QString defaultNodeProbeUrl();
// The default of earlier versions, still found in stored node groups.
QString formerDefaultNodeProbeUrl();

// Absent or the former default gives the current default; anything else stays.
QString migrateDefaultNodeProbeUrl(const std::optional<QString>& url);

}  // namespace zelk
