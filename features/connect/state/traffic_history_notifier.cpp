#include "features/connect/state/traffic_history_notifier.h"

#include "core/base/shared_result.h"

namespace zelk {

TrafficHistoryNotifier::TrafficHistoryNotifier(FetchConnections fetch, Clock& clock)
    : State<TrafficHistory>(TrafficHistory::empty()), m_fetch(std::move(fetch)), m_clock(clock) {}

TrafficHistoryNotifier::~TrafficHistoryNotifier() { *m_alive = false; }

void TrafficHistoryNotifier::onRateSample() {
  if (m_inFlight) return;
  SharedResult<>::run(sampleConnections());
}

void followTrafficSamples(TrafficRateState& rates, TrafficHistoryNotifier& history) {
  QObject::connect(&rates.samples(), &StateNotifier::changed, &history,
                   [&history] { history.onRateSample(); });
}

void TrafficHistoryNotifier::clear() {
  ++m_generation;
  m_sampler.clear();
  set(TrafficHistory::empty());
}

QCoro::Task<> TrafficHistoryNotifier::sampleConnections() {
  m_inFlight = true;
  const std::uint64_t ticket = m_generation;
  const std::shared_ptr<bool> alive = m_alive;
  bool failed = false;
  try {
    QCoro::Task<nlohmann::ordered_json> fetch = m_fetch();
    const nlohmann::ordered_json answer = co_await fetch;
    if (!*alive) co_return;
    if (ticket == m_generation) {
      const WallTime now = m_clock.now();
      const ConnectionsSnapshot snapshot = ConnectionsSnapshot::fromJson(answer, now);
      const RoutedTrafficRate rate = m_sampler.sample(snapshot, now);
      const TrafficHistory& old = value();
      set(TrafficHistory{appendSample(old.direct, rate.direct), appendSample(old.proxied, rate.proxied),
                         appendSample(old.proxiedUp, rate.proxiedUp),
                         appendSample(old.proxiedDown, rate.proxiedDown), now});
    }
  } catch (...) {
    failed = true;
  }
  if (!*alive) co_return;
  // A failed or malformed answer: the next sample starts its deltas afresh.
  if (failed) m_sampler.clear();
  m_inFlight = false;
}

}  // namespace zelk
