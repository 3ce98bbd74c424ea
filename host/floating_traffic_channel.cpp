#include "host/floating_traffic_channel.h"

#include <algorithm>
#include <cmath>

#include "host/channel_arguments.h"

namespace zelk::host {

namespace {

bool readBool(const engine::ChannelValue& map, std::string_view key) {
  const engine::ChannelValue* value = findArgument(map, key);
  return value != nullptr && value->asBool() != nullptr && *value->asBool();
}

}  // namespace

FloatingTrafficModel FloatingTrafficModel::fromMap(const engine::ChannelValue& map) {
  FloatingTrafficModel model;
  model.enabled = readBool(map, "enabled");
  model.connected = readBool(map, "connected");
  model.upload = readTextArgument(map, "upload");
  model.download = readTextArgument(map, "download");
  model.closeLabel = readTextArgument(map, "closeLabel");
  model.hasTraffic = readBool(map, "hasTraffic");
  const engine::ChannelValue* boundary = findArgument(map, "fillBoundary");
  model.fillBoundary = boundary != nullptr && boundary->asDouble() != nullptr ? *boundary->asDouble() : 0.5;
  return model;
}

double FloatingTrafficModel::split() const {
  const double boundary = std::isfinite(fillBoundary) ? std::clamp(fillBoundary, 0.0, 1.0) : 0.5;
  return 8.0 + 108.0 * boundary;
}

void handleFloatingTrafficCall(FloatingTrafficView& view, const engine::MethodCall& call,
                               std::unique_ptr<engine::MethodResult> result) {
  if (call.method == "dispose") {
    view.dispose();
    result->success();
    return;
  }
  if (call.method != "update") {
    result->notImplemented();
    return;
  }
  if (call.arguments.asMap() == nullptr) {
    result->error(kFloatingArgumentsCode, kFloatingArgumentsMessage);
    return;
  }
  if (!view.update(FloatingTrafficModel::fromMap(call.arguments))) {
    result->error(kFloatingCreateCode, kFloatingCreateMessage);
    return;
  }
  result->success();
}

}  // namespace zelk::host
