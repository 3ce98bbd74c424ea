#include "core/mihomo/connection_health_monitor.h"

#include "core/mihomo/mihomo_exceptions.h"

namespace zelk {

namespace {

enum class Kind { Egress, Fatal, Other };

Kind kindOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ConnectionEgressException&) {
    return Kind::Egress;
  } catch (const ConnectionHealthException& e) {
    return e.recoverable() ? Kind::Other : Kind::Fatal;
  } catch (...) {
    return Kind::Other;
  }
}

}  // namespace

ConnectionHealthMonitor::ConnectionHealthMonitor(Callbacks callbacks, Clock& clock)
    : m_callbacks(std::move(callbacks)), m_clock(clock) {}

ConnectionHealthMonitor::~ConnectionHealthMonitor() { *m_alive = false; }

void ConnectionHealthMonitor::start() {
  giveUpTimer();
  ++m_generation;
  m_failures = 0;
  m_attempts = 0;
  m_backoffEnd.reset();
  m_firstEgressFailure.reset();
  m_timer = m_clock.createTimer();
  m_timer->start(kPeriod, true, [this]() { checkNow(); });
}

QCoro::Task<> ConnectionHealthMonitor::stop() {
  ++m_generation;
  giveUpTimer();
  if (m_inFlight) {
    SharedResult<> run = *m_inFlight;
    co_await run;
  }
}

SharedResult<> ConnectionHealthMonitor::checkNow() {
  if (!m_timer) return SharedResult<>::completed();
  if (m_inFlight) return *m_inFlight;
  auto result = SharedResult<>::run(run(m_generation));
  if (!result.isDone()) {
    m_inFlight = result;
    auto alive = m_alive;
    result.onDone([this, alive, result]() {
      if (*alive && m_inFlight && *m_inFlight == result) m_inFlight.reset();
    });
  }
  return result;
}

QCoro::Task<> ConnectionHealthMonitor::run(std::uint64_t generation) {
  auto alive = m_alive;
  auto current = [this, alive, generation]() {
    return *alive && m_generation == generation && m_timer != nullptr;
  };
  std::exception_ptr error;
  try {
    auto checking = m_callbacks.check();
    co_await checking;
  } catch (...) {
    error = std::current_exception();
  }
  if (!current()) co_return;
  if (!error) {
    m_failures = 0;
    m_attempts = 0;
    m_backoffEnd.reset();
    m_firstEgressFailure.reset();
    m_callbacks.onHealthy();
    co_return;
  }
  m_callbacks.onFailure(error);
  if (!current()) co_return;
  const Kind kind = kindOf(error);
  const Millis now = m_clock.monotonic();
  if (kind == Kind::Egress) {
    if (!m_firstEgressFailure) m_firstEgressFailure = now;
    if (now - *m_firstEgressFailure < kEgressGrace) {
      m_failures = 0;
      m_attempts = 0;
      m_backoffEnd.reset();
      co_return;
    }
    giveUpTimer();
    auto onFatalStepError = m_callbacks.onFatal(error);
    co_await onFatalStepError;
    co_return;
  }
  m_firstEgressFailure.reset();
  if (kind == Kind::Fatal) {
    giveUpTimer();
    auto onFatalStepError2 = m_callbacks.onFatal(error);
    co_await onFatalStepError2;
    co_return;
  }
  ++m_failures;
  if (m_failures == 1) co_return;
  if (m_backoffEnd && now < *m_backoffEnd) co_return;
  ++m_attempts;

  std::exception_ptr second;
  try {
    auto recoverStep = m_callbacks.recover(error, current);
    co_await recoverStep;
    if (!current()) co_return;
    auto checking2 = m_callbacks.check();
    co_await checking2;
  } catch (...) {
    second = std::current_exception();
  }
  if (!current()) co_return;
  if (!second) {
    m_failures = 0;
    m_attempts = 0;
    m_backoffEnd.reset();
    m_callbacks.onHealthy();
    co_return;
  }
  m_callbacks.onFailure(second);
  if (!current()) co_return;
  if (m_attempts > 2 || kindOf(second) == Kind::Fatal) {
    giveUpTimer();
    auto onFatalStepSecond = m_callbacks.onFatal(second);
    co_await onFatalStepSecond;
    co_return;
  }
  m_backoffEnd = m_clock.monotonic() + kBackoffUnit * (1 << m_attempts);
}

}  // namespace zelk
