#include "features/update/services/update_hooks.h"

#include "core/base/timeout.h"
#include "core/diagnostics/connection_log.h"

namespace zelk {

namespace {

bool coreIsUp(MihomoStatus status) {
  return status == MihomoStatus::connected || status == MihomoStatus::recovering;
}

}  // namespace

UpdateInstallHooks::UpdateInstallHooks(app::CoreSupervisor& core, app::ConnectionResumeStore& resume,
                                       ControllerSource controller)
    : m_core(core), m_resume(resume), m_controller(std::move(controller)) {}

SharedResult<> UpdateInstallHooks::beforeInstall(const UpdateInfo& info) {
  return SharedResult<>::run(beforeTask(info));
}

SharedResult<> UpdateInstallHooks::afterFailure() { return SharedResult<>::run(afterTask()); }

QCoro::Task<> UpdateInstallHooks::beforeTask(UpdateInfo info) {
  m_wasConnected = coreIsUp(m_core.status());
  m_resumePrepared = true;
  SharedResult<> recorded = m_resume.prepareUpdate(m_wasConnected, info.latestVersion);
  co_await recorded;
  SharedResult<> stopped = m_core.stop();
  co_await stopped;
  // The stop may queue a record of its own; it has to be on disk before the
  // process ends.
  SharedResult<> landed = m_resume.idle();
  co_await landed;
}

QCoro::Task<> UpdateInstallHooks::afterTask() {
  if (!m_resumePrepared) co_return;
  m_resumePrepared = false;
  SharedResult<> cancelled = m_resume.cancelUpdate();
  co_await cancelled;
  const MihomoStatus now = m_core.status();
  if (m_wasConnected && (now == MihomoStatus::disconnected || now == MihomoStatus::error)) {
    SharedResult<> connected = m_controller().connect();
    co_await connected;
  }
}

QCoro::Task<> exitAfterHandOff(std::function<SharedResult<>()> pendingWrites, Clock& clock,
                               std::function<void()> end, Millis limit) {
  ConnectionLog::instance().flushSync();
  if (pendingWrites) {
    SharedResult<> writes = pendingWrites();
    QCoro::Task<std::optional<std::monostate>> waiting = withTimeout(writes, limit, clock);
    try {
      co_await waiting;
    } catch (...) {
      // A failed write is past helping now; the new program starts regardless.
    }
  }
  end();
}

}  // namespace zelk
