#pragma once

#include <functional>
#include <string>

#include <QString>

#include "core/base/shared_result.h"
#include "engine/channel_value.h"

namespace zelk {

// The outside programs of network sharing, beside the running executable.
QString sharingCoreProgramName();  // the sharing core
QString sharingServiceToolName();  // the background service's tool
// The program's path in `folder` (empty: the running executable's folder).
QString sharingProgramPath(const QString& name, const QString& folder = {});

class AppStorage;

// A real Xray program to run as the sharing core, since the documents are
// Xray's and our own core cannot reach Reality servers: the environment
// variable first, then the settings key, else our core beside the program.
inline constexpr const char* kSharingXrayEnvironment = "TARNO_XRAY_PATH";
inline constexpr const char* kSharingXraySetting = "network_sharing.xray_path";
// Empty when neither names one.
QString sharingXrayProgram(const AppStorage& storage);

// One call on the host's "zelk/network_sharing" channel.
using SharingHostCall = std::function<SharedResult<engine::ChannelValue>(const std::string& method,
                                                                         engine::ChannelValue argument)>;

}  // namespace zelk
