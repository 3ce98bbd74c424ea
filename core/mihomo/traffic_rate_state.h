#pragma once

#include "core/base/state.h"
#include "core/mihomo/traffic_stats.h"

namespace zelk {

// The core's traffic rates. `changed` fires only when the rates differ, but
// whoever draws a time series needs every sample: an idle core reports 0/0
// again and again, and each of those must still advance a chart. They watch
// `samples()`, which fires once per sample the core sends.
class TrafficRateState final : public State<TrafficStats> {
 public:
  void sample(TrafficStats value) {
    set(value);
    emit m_samples.changed();
  }
  StateNotifier& samples() { return m_samples; }

 private:
  StateNotifier m_samples;
};

}  // namespace zelk
