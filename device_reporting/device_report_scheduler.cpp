#include "device_reporting/device_report_scheduler.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "core/base/timeout.h"

namespace zelk {

namespace {

std::int64_t epochMillis(WallTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

QCoro::Task<> chainWrite(SharedResult<> previous, DeviceReportScheduler::WriteState write,
                         nlohmann::ordered_json record) {
  co_await previous;  // never fails: each link swallows its own error
  try {
    SharedResult<> written = write(record);
    co_await written;
  } catch (...) {
    // A schedule that cannot be stored is ignored; the one in memory goes on.
  }
}

}  // namespace

DeviceReportScheduler::DeviceReportScheduler(Send send, ReadState readState, WriteState writeState,
                                             Clock& clock, Random random)
    : m_send(std::move(send)),
      m_readState(std::move(readState)),
      m_writeState(std::move(writeState)),
      m_clock(clock),
      m_random(std::move(random)) {
  if (!m_random) {
    m_random = [engine = std::make_shared<std::mt19937_64>(std::random_device{}())] {
      return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
    };
  }
}

DeviceReportScheduler::~DeviceReportScheduler() {
  *m_alive = false;
  dispose();
}

void DeviceReportScheduler::start() {
  if (m_started || m_disposed) return;
  m_started = true;
  try {
    const std::optional<nlohmann::json> stored = m_readState ? m_readState() : std::nullopt;
    if (stored && stored->is_object()) {
      auto next = stored->find("next_at_ms");
      if (next != stored->end() && next->is_number_integer()) {
        const std::int64_t ms = next->get<std::int64_t>();
        // Out of the range of times we can hold: ignored like any other bad value.
        constexpr std::int64_t kLimit = 8'640'000'000'000'000;
        if (ms >= -kLimit && ms <= kLimit) m_due = WallTime(std::chrono::milliseconds(ms));
      }
      auto failures = stored->find("failures");
      if (failures != stored->end() && failures->is_number_integer()) {
        const std::int64_t n =
            failures->is_number_unsigned()
                ? static_cast<std::int64_t>(std::min<std::uint64_t>(failures->get<std::uint64_t>(), 6))
                : failures->get<std::int64_t>();
        m_failures = static_cast<int>(std::clamp<std::int64_t>(n, 0, kMaxFailures));
      }
    }
  } catch (...) {
    m_due.reset();
    m_failures = 0;
  }
  const WallTime now = m_clock.now();
  if (m_due && *m_due > now && *m_due - now <= kMaxStoredAhead) {
    arm();
    return;
  }
  const auto delay = Millis(std::llround(m_random() * kStartupWindow.count()));
  setDue(now + delay);
}

void DeviceReportScheduler::dispose() {
  m_started = false;
  m_disposed = true;
  if (m_timer) m_timer->stop();
  m_timer.reset();
}

void DeviceReportScheduler::setDue(WallTime due) {
  m_due = due;
  nlohmann::ordered_json record{{"next_at_ms", epochMillis(due)}, {"failures", m_failures}};
  if (m_writeState) m_writes = SharedResult<>::run(chainWrite(m_writes, m_writeState, std::move(record)));
  arm();
}

void DeviceReportScheduler::arm() {
  if (m_timer) m_timer->stop();
  if (!m_started || !m_due || m_sending) return;
  if (!m_timer) m_timer = m_clock.createTimer();
  const auto wait = std::max(Millis(0), std::chrono::duration_cast<Millis>(*m_due - m_clock.now()));
  m_timer->start(wait, false, [this] { SharedResult<>::run(runReport()); });
}

QCoro::Task<> DeviceReportScheduler::runReport() {
  if (!m_started || m_sending) co_return;
  m_sending = true;
  auto alive = m_alive;
  bool success = false;
  try {
    SharedResult<> sending = SharedResult<>::run(m_send());
    auto sendingInTime = withTimeout(sending, kSendLimit, m_clock);
    auto inTime = co_await sendingInTime;
    success = inTime.has_value();
  } catch (...) {
    success = false;  // every failure only counts for the back-off
  }
  if (!*alive) co_return;
  m_sending = false;
  if (!m_started) co_return;
  Millis delay;
  if (success) {
    m_failures = 0;
    delay = successDelay();
  } else {
    m_failures = std::min(m_failures + 1, kMaxFailures);
    delay = failureDelay();
  }
  setDue(m_clock.now() + delay);
}

Millis DeviceReportScheduler::successDelay() {
  const double u = m_random();
  return Millis(std::llround((2.0 / 3.0 + 2.0 * u / 3.0) * static_cast<double>(kSuccessBase.count())));
}

Millis DeviceReportScheduler::failureDelay() {
  const double u = m_random();
  const double base = std::min(static_cast<double>(kFailureFirst.count()) * std::pow(2.0, m_failures - 1),
                               static_cast<double>(kMaxDelay.count()));
  const auto jittered = std::llround(base * (0.8 + 0.4 * u));
  return std::min(Millis(jittered), kMaxDelay);
}

}  // namespace zelk
