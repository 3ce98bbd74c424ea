#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QString>
#include <nlohmann/json.hpp>

#include "features/deployment/models/deployment_server.h"

namespace zelk {

// The server half of network sharing inside the Xray document.

// Rewrites the rules that send each link with an egress device into that
// device's reverse tunnel (or the blackhole while the link is off). `links`
// are the server's links as they will be. Throws deployment::DeploymentStateError.
void synchronizeSharingRoutes(nlohmann::ordered_json& config, const std::vector<DeploymentLink>& links);

// Adds one device's sharing entry; the text unchanged (and the stored entry)
// when the device's entry is intact. Throws FormatError or deployment::DeploymentStateError.
std::pair<std::string, DeploymentNetworkShare> prepareNetworkShare(std::string_view configText,
                                                                   const DeploymentServer& server,
                                                                   const QString& deviceId,
                                                                   const QString& deviceName,
                                                                   const QString& uuid);

// Whether `xray version` output names 26.3.27 or later.
bool supportsNetworkSharing(const QString& output);

}  // namespace zelk
