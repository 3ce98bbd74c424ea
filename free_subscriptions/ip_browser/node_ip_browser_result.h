#pragma once

#include <optional>

#include <QHostAddress>
#include <QString>
#include <nlohmann/json.hpp>

#include "free_subscriptions/ip_browser/node_ip_browser.h"

namespace zelk {

// The verdict of one page's script answer ({"ip", "type", "score"}) for the
// page kind "ping0" or "ippure"; none unless the address is public (IPv4 only
// for ippure), the type is one the pages show and the score is 0 to 100.
std::optional<NodeIPBrowserResult> nodeIPBrowserResultFromPage(const nlohmann::json& value,
                                                               const QString& kind);

// Whether an exit address is a public one: no loopback, link-local,
// multicast, private, shared, benchmarking or documentation range.
bool isPublicIPAddress(const QHostAddress& address);

}  // namespace zelk
