#pragma once

#include <functional>
#include <memory>

#include <QObject>

#include "ui/services/neighbour_services.h"
#include "core/base/service_container.h"
#include "core/base/shared_result.h"
#include "core/base/state.h"
#include "core/mihomo/mihomo_state.h"

namespace zelk {

// Keeps the session record in step with the core for the rest of the run:
// every settled status (connected, recovering, disconnected, error) is
// recorded; connecting and disconnecting are passing states and are not.
class ConnectionResumeObserver final : public QObject {
  Q_OBJECT
 public:
  ConnectionResumeObserver(State<MihomoState>& coreState, app::ConnectionResumeStore& store,
                           QObject* parent = nullptr);

 private:
  void onCoreState();

  State<MihomoState>& m_coreState;
  app::ConnectionResumeStore& m_store;
  MihomoStatus m_status;
};

// Start-up resume: decides once per start whether to turn the connection
// back on and does so once the node, group and policy lists have loaded.
// The store, the lists and the controller come from the container.
class StartupConnectionResume final : public app::AutomaticConnection {
  Q_OBJECT
 public:
  // `autoConnectOnStart` reads the user's "auto_connect_on_start" setting.
  StartupConnectionResume(ServiceContainer& services, State<MihomoState>& coreState,
                          std::function<bool()> autoConnectOnStart);
  ~StartupConnectionResume() override;

  SharedResult<> resumeConnectionAfterFirstFrame(bool connectAfterElevation, bool resumeLegacyConnection,
                                                 bool updated) override;
  // True when the program should reconnect; starts the resume observer.
  SharedResult<bool> initializeStartupConnection(bool resumeLegacyConnection, bool updated);
  // Connects once the lists have loaded, unless the core moved meanwhile;
  // never fails (a failure becomes the core's error state).
  SharedResult<> restoreStartupConnection(bool shouldConnect);

  // Starts the observer on first use; it lives as long as this service.
  ConnectionResumeObserver& resumeObserver();

 private:
  QCoro::Task<> resume(bool connectAfterElevation, bool resumeLegacyConnection, bool updated);
  QCoro::Task<bool> initialize(bool resumeLegacyConnection, bool updated);
  QCoro::Task<> restore(bool shouldConnect);

  ServiceContainer& m_services;
  std::shared_ptr<const bool> m_alive;
  State<MihomoState>& m_coreState;
  app::ConnectionResumeStore& m_store;
  std::function<bool()> m_autoConnectOnStart;
  std::unique_ptr<ConnectionResumeObserver> m_observer;
};

}  // namespace zelk
