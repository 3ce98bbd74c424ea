#pragma once

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/state.h"
#include "core/mihomo/traffic_rate_state.h"
#include "features/traffic/models/traffic_history.h"

namespace zelk {

// Owns the routed-traffic history: every rate sample of the core fetches the
// core's connection list once (never a second while one is in flight) and
// appends one sample of direct and proxied rates.
class TrafficHistoryNotifier final : public State<TrafficHistory> {
 public:
  using FetchConnections = std::function<QCoro::Task<nlohmann::ordered_json>()>;

  TrafficHistoryNotifier(FetchConnections fetch, Clock& clock);
  ~TrafficHistoryNotifier() override;

  // The core pushed a rate sample.
  void onRateSample();
  // Back to the empty history; a fetch already running cannot append after it.
  void clear();
  bool inFlight() const { return m_inFlight; }

 private:
  QCoro::Task<> sampleConnections();

  FetchConnections m_fetch;
  Clock& m_clock;
  RoutedTrafficSampler m_sampler;
  bool m_inFlight = false;
  std::uint64_t m_generation = 0;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Every rate sample of the core, equal rates included, takes one history
// sample: the routed-traffic chart never stands still on old figures.
void followTrafficSamples(TrafficRateState& rates, TrafficHistoryNotifier& history);

}  // namespace zelk
