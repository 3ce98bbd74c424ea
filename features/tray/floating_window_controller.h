#pragma once

#include <functional>
#include <memory>

#include <QPointer>

#include "ui/services/neighbour_services.h"
#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "core/base/state.h"
#include "core/mihomo/mihomo_state.h"
#include "features/traffic/models/traffic_history.h"

namespace zelk {

namespace engine {
class BinaryMessenger;
class MethodChannel;
}  // namespace engine

// What the controller reads, stores and calls.
struct FloatingWindowSources {
  // The stored switch; a stored value of another kind counts as off.
  std::function<bool()> storedEnabled;
  std::function<SharedResult<>(bool enabled)> storeEnabled;
  // Watched: every change of the core state sends the model.
  State<MihomoState>* coreState = nullptr;
  std::function<TrafficHistory()> history;
  std::function<SharedResult<>()> showMainWindow;
  // The host's side of "zelk/floating_traffic"; without one (tests without a
  // host, the failure path) the model goes nowhere.
  engine::BinaryMessenger* messenger = nullptr;
};

// The switch of the host's floating traffic bubble and the feed of its model:
// one "update" right after it is made, one per second while on, one per
// change of the core state and of the switch, then "dispose" at the end.
class FloatingWindowController final : public app::FloatingWindowController {
  Q_OBJECT
 public:
  FloatingWindowController(FloatingWindowSources sources, Clock& clock, QObject* parent = nullptr);
  ~FloatingWindowController() override;

  // The switch.
  bool state() const { return m_state; }
  // Queues one send of the model; the completion never fails.
  SharedResult<> refresh();
  // Stores and applies the switch; a failing store reaches the caller and
  // leaves everything as it was.
  SharedResult<> setEnabled(bool enabled);
  void shutdown() override;

  bool isTimerRunning() const { return m_timer != nullptr; }
  bool isDisposed() const { return m_disposed; }

 signals:
  void stateChanged(bool enabled);

 private:
  void _startTimer();
  void onHostCall(const QString& method, std::function<void(std::exception_ptr)> answer);
  static QCoro::Task<> sendAfter(QPointer<FloatingWindowController> self, SharedResult<> previous);
  static QCoro::Task<> setEnabledTask(QPointer<FloatingWindowController> self, bool enabled);

  FloatingWindowSources m_sources;
  Clock& m_clock;
  bool m_state = false;
  std::unique_ptr<Timer> m_timer;
  std::unique_ptr<Timer> m_firstSend;
  bool m_disposed = false;
  SharedResult<> m_chain = SharedResult<>::completed();
  std::shared_ptr<engine::MethodChannel> m_channel;
};

}  // namespace zelk
