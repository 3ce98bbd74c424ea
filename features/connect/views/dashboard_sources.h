#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>
#include <QString>
#include <QWidget>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "core/base/state.h"
#include "features/connect/models/dashboard_vm.h"
#include "features/connect/services/speed_test_service.h"
#include "features/connect/state/connection_outlet_state.h"
#include "features/connect/state/connection_seams.h"
#include "features/policy/models/policy.h"
#include "features/traffic/models/traffic_history.h"

namespace zelk {

// The connection controller's operations as the dashboard starts them.
struct DashboardOperations {
  std::function<SharedResult<>()> connect;
  std::function<SharedResult<>()> reconnect;
  std::function<SharedResult<>()> disconnect;
  std::function<SharedResult<>(Node)> selectNode;
  std::function<SharedResult<>(NodeSubscription)> selectSubscription;
  std::function<SharedResult<>(NodeGroup)> selectNodeGroup;
  std::function<SharedResult<>(std::optional<Node>)> setFrontProxy;
  std::function<SharedResult<>(Policy)> selectPolicy;
};

// One speed test through the listener on `port`, reporting progress as it goes.
using SpeedTestRun = std::function<QCoro::Task<SpeedTestResult>(int port, SpeedTestService::OnProgress)>;

// Whether a speed test runs anywhere. It outlives the cards: a run started by
// a card that was dropped (the user left the page) goes on, and a new card
// must not start a second one beside it, or both figures would be wrong.
class SpeedTestGate final : public State<bool> {
 public:
  using State<bool>::State;
};

// Everything the dashboard's views read and start. The application fills it
// from its container; tests hand in holders and fakes.
struct DashboardSources {
  // The clock the chart's and the map's animations run on.
  Clock* clock = &Clock::system();
  State<DashboardVm>* vm = nullptr;
  State<TrafficHistory>* history = nullptr;
  State<bool>* preflight = nullptr;
  State<SubscriptionConnectionProgress>* progress = nullptr;
  // The node, group and subscription lists with the current node and group ids.
  ConnectionNodes* lists = nullptr;
  State<std::optional<std::int64_t>>* frontProxyNodeId = nullptr;
  std::function<std::optional<Node>()> currentNode;
  std::function<std::optional<NodeGroup>()> currentNodeGroup;
  std::function<std::optional<NodeSubscription>()> currentSubscription;
  // The last loaded policy list (none before the first load) and the active policy.
  std::function<std::optional<std::vector<Policy>>()> policies;
  std::function<std::optional<Policy>()> activePolicy;
  std::function<std::optional<int>()> speedTestPort;
  SpeedTestRun speedTest;
  SpeedTestGate* speedTestGate = nullptr;
  // The stored UI language ("system" or a code) and its setter.
  std::function<QString()> storedLocale;
  std::function<SharedResult<>(QString)> setLocale;
  // Tells the page that the stored language changed.
  StateNotifier* localeChanged = nullptr;
  DashboardOperations operations;
  // The world map; none leaves its place empty. The page hands it each view model.
  std::function<QWidget*(QWidget* parent)> worldMap;
  // The proxy listener bar; it takes no input from the page.
  std::function<QWidget*(QWidget* parent)> listenerBar;
};

}  // namespace zelk
