#pragma once

#include <functional>

#include <qcoro/qcorotask.h>

#include "ui/services/neighbour_services.h"
#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "features/update/models/update_models.h"

namespace zelk {

// What runs around an installation: before it, the resume record and the
// core's stop; after a failed one, the record taken back and the connection
// made again when it had been up.
class UpdateInstallHooks {
 public:
  using ControllerSource = std::function<app::DesktopConnectionController&()>;

  UpdateInstallHooks(app::CoreSupervisor& core, app::ConnectionResumeStore& resume,
                     ControllerSource controller);

  SharedResult<> beforeInstall(const UpdateInfo& info);
  SharedResult<> afterFailure();

  bool wasConnected() const { return m_wasConnected; }
  bool resumePrepared() const { return m_resumePrepared; }

 private:
  QCoro::Task<> beforeTask(UpdateInfo info);
  QCoro::Task<> afterTask();

  app::CoreSupervisor& m_core;
  app::ConnectionResumeStore& m_resume;
  ControllerSource m_controller;
  bool m_wasConnected = false;
  bool m_resumePrepared = false;
};

// Ends the process once the new program has been started: the connection log
// written out, queued box writes given at most `limit`, then exit code 0 with
// no orderly shut-down. `pendingWrites` completes when the writes landed;
// `end` ends the process (tests pass a recorder).
QCoro::Task<> exitAfterHandOff(std::function<SharedResult<>()> pendingWrites, Clock& clock,
                               std::function<void()> end, Millis limit = Millis(2000));

}  // namespace zelk
