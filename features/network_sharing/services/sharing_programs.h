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

// One call on the host's "zelk/network_sharing" channel.
using SharingHostCall = std::function<SharedResult<engine::ChannelValue>(const std::string& method,
                                                                         engine::ChannelValue argument)>;

}  // namespace zelk
