#pragma once

#include <QString>

#include "core/base/clock.h"
#include "core/mihomo/mihomo_state.h"
#include "engine/channel_value.h"
#include "features/traffic/models/traffic_history.h"

namespace zelk {

// The model the host's floating bubble draws, as the channel map it is sent
// as: "enabled", "connected", "upload", "download", "hasTraffic",
// "uploadFraction", "fillBoundary", "closeLabel", in this order. The two
// fractions are always doubles (the host reads an integer as 0.5).
engine::ChannelValue floatingTrafficModel(const QString& closeLabel, bool enabled,
                                          const TrafficHistory& history, WallTime now, MihomoStatus status);

// The height, as a fraction of the diameter measured from one edge, of the
// chord that cuts off the share `fraction` of a disc's area.
double sphereFillBoundary(double fraction);

}  // namespace zelk
