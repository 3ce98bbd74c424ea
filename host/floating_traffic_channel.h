#pragma once

#include <memory>
#include <string>

#include "engine/method_result.h"

namespace zelk::host {

// What the host keeps of an "update": the application formats every text and
// computes the fill; the host only draws it.
struct FloatingTrafficModel {
  bool enabled = false;
  bool connected = false;
  std::string upload = "↑ 0 B/s";
  std::string download = "↓ 0 B/s";
  std::string closeLabel = "Close floating window";
  bool hasTraffic = false;
  double fillBoundary = 0.5;

  // Every update replaces all fields: a bool counts only as a bool, the
  // boundary only as a double (an integer is ignored), texts with invalid
  // UTF-8 replaced and empty when absent.
  static FloatingTrafficModel fromMap(const engine::ChannelValue& map);

  // The boundary between the upload and download parts on the 124-unit
  // canvas: 8 + 108 x boundary, a non-finite boundary counting as 0.5 and the
  // value clamped to 0..1.
  double split() const;
};

// The bubble the host draws.
class FloatingTrafficView {
 public:
  virtual ~FloatingTrafficView() = default;
  // Takes the model; false when the bubble cannot be created.
  virtual bool update(const FloatingTrafficModel& model) = 0;
  virtual void dispose() = 0;
};

inline constexpr const char* kFloatingArgumentsCode = "floating_arguments";
inline constexpr const char* kFloatingArgumentsMessage = "Missing traffic model";
inline constexpr const char* kFloatingCreateCode = "floating_create";
inline constexpr const char* kFloatingCreateMessage = "Unable to create floating window";

// "zelk/floating_traffic": "update" and "dispose".
void handleFloatingTrafficCall(FloatingTrafficView& view, const engine::MethodCall& call,
                               std::unique_ptr<engine::MethodResult> result);

}  // namespace zelk::host
