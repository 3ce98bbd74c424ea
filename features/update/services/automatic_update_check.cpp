#include "features/update/services/automatic_update_check.h"

#include "features/update/services/update_manager.h"

namespace zelk {

AutomaticUpdateChecker::AutomaticUpdateChecker(UpdateManager& manager, Environment environment, Clock& clock)
    : m_manager(manager), m_env(std::move(environment)), m_clock(clock) {}

SharedResult<> AutomaticUpdateChecker::check() { return SharedResult<>::run(checkTask()); }

bool AutomaticUpdateChecker::alreadyOffered(const UpdateInfo& info) const {
  return m_manager.dialogOpen() || m_manager.offeredIdentities().contains(UpdateManager::identity(info));
}

QCoro::Task<> AutomaticUpdateChecker::checkTask() {
  if (!m_env.shown() || m_checking) co_return;
  if (!m_env.autoCheck()) co_return;
  if (m_pendingOffer) {
    m_checking = true;
    QCoro::Task<> offering = offerIfVisible(*m_pendingOffer);
    co_await offering;
    m_checking = false;
    co_return;
  }
  if (m_env.autoDownload() && m_manager.hasActiveTask() && m_manager.activeInfo()) {
    const UpdateInfo active = *m_manager.activeInfo();
    const std::optional<UpdateProgress> progress = m_manager.progressFor(active);
    if (!m_manager.isRunning(active) &&
        (m_manager.isPrepared(active) || (progress && progress->phase == UpdatePhase::failed))) {
      m_checking = true;
      QCoro::Task<> offering = offerIfVisible(active);
      co_await offering;
      m_checking = false;
      co_return;
    }
  }
  const Millis now = m_clock.monotonic();
  if (m_lastCheckAt && now - *m_lastCheckAt < kMinimumGap) co_return;
  m_lastCheckAt = now;
  m_checking = true;
  // Failures of the automatic check never reach the user.
  try {
    SharedResult<UpdateInfo> asked = m_manager.check();
    const UpdateInfo info = co_await asked;
    if (m_env.shown() && info.hasUpdate && !alreadyOffered(info)) {
      if (m_env.autoDownload()) {
        SharedResult<QString> downloading = m_manager.download(info);
        try {
          co_await downloading;
        } catch (...) {
          // The failed progress stays with the manager; the dialog shows it.
        }
      }
      QCoro::Task<> offering = offerIfVisible(info);
      co_await offering;
    }
  } catch (...) {
  }
  m_checking = false;
}

QCoro::Task<> AutomaticUpdateChecker::offerIfVisible(UpdateInfo info) {
  if (!m_env.shown() || alreadyOffered(info)) co_return;
  bool visible = true;
  if (m_env.windowVisible) {
    try {
      const SharedResult<bool> asking = m_env.windowVisible();
      visible = co_await asking;
    } catch (...) {
      visible = true;
    }
  }
  if (!visible) {
    m_pendingOffer = info;
    co_return;
  }
  if (!m_env.shown() || alreadyOffered(info)) co_return;
  m_pendingOffer.reset();
  SharedResult<> shown = m_env.showDialog(info);
  try {
    co_await shown;
  } catch (...) {
  }
}

}  // namespace zelk
