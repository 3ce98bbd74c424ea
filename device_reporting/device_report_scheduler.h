#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/shared_result.h"

namespace zelk {

// Sends the device report from time to time: the first one of a run within a
// minute of start (unless a stored due time lies at most 8 h ahead), then every
// 4 to 8 h, and after failures 15 min doubling to 6 h, each with ±20 %. The
// schedule is written through `writeState` each time a due time is set, so it
// survives restarts.
class DeviceReportScheduler {
 public:
  using Send = std::function<QCoro::Task<>()>;
  using ReadState = std::function<std::optional<nlohmann::json>()>;
  using WriteState = std::function<SharedResult<>(const nlohmann::ordered_json& record)>;
  // Uniform numbers in [0, 1).
  using Random = std::function<double()>;

  static constexpr Millis kSendLimit{45'000};
  static constexpr Millis kStartupWindow{60'000};
  static constexpr Millis kMaxStoredAhead{28'800'000};
  static constexpr Millis kSuccessBase{21'600'000};
  static constexpr Millis kFailureFirst{900'000};
  static constexpr Millis kMaxDelay{21'600'000};
  static constexpr int kMaxFailures = 6;

  DeviceReportScheduler(Send send, ReadState readState, WriteState writeState, Clock& clock = Clock::system(),
                        Random random = {});
  ~DeviceReportScheduler();
  DeviceReportScheduler(const DeviceReportScheduler&) = delete;
  DeviceReportScheduler& operator=(const DeviceReportScheduler&) = delete;

  void start();
  // Stops for good; a report in flight finishes but no longer changes the schedule.
  void dispose();

  std::optional<WallTime> dueTime() const { return m_due; }
  int failures() const { return m_failures; }
  bool isSending() const { return m_sending; }
  // Completes when every schedule write queued so far has ended.
  SharedResult<> writesIdle() const { return m_writes; }

 private:
  void setDue(WallTime due);
  void arm();
  QCoro::Task<> runReport();
  Millis successDelay();
  Millis failureDelay();

  Send m_send;
  ReadState m_readState;
  WriteState m_writeState;
  Clock& m_clock;
  Random m_random;
  std::unique_ptr<Timer> m_timer;
  std::optional<WallTime> m_due;
  int m_failures = 0;
  bool m_started = false;
  bool m_sending = false;
  bool m_disposed = false;
  SharedResult<> m_writes = SharedResult<>::completed();
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
