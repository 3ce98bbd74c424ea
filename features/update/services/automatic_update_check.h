#pragma once

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "features/update/models/update_models.h"

namespace zelk {

class UpdateManager;

// The decisions of the automatic update check, apart from its view: asks the
// maker at most once a minute, offers each release once per run and only
// while the window is visible, keeping the offer for later otherwise.
class AutomaticUpdateChecker {
 public:
  struct Environment {
    std::function<bool()> shown;         // the main shell is on screen
    std::function<bool()> autoCheck;     // "auto_check_update"
    std::function<bool()> autoDownload;  // "auto_download_update"
    // Whether the main window is visible; a failed question counts as visible.
    std::function<SharedResult<bool>()> windowVisible;
    // Shows the update dialog; completes when it has closed.
    std::function<SharedResult<>(const UpdateInfo&)> showDialog;
  };

  static constexpr Millis kMinimumGap{60'000};

  AutomaticUpdateChecker(UpdateManager& manager, Environment environment, Clock& clock);

  // One trigger: the first frame, the application resumed, the window focused.
  SharedResult<> check();

  bool checking() const { return m_checking; }
  const std::optional<UpdateInfo>& pendingOffer() const { return m_pendingOffer; }

 private:
  QCoro::Task<> checkTask();
  QCoro::Task<> offerIfVisible(UpdateInfo info);
  bool alreadyOffered(const UpdateInfo& info) const;

  UpdateManager& m_manager;
  Environment m_env;
  Clock& m_clock;
  bool m_checking = false;
  std::optional<Millis> m_lastCheckAt;
  std::optional<UpdateInfo> m_pendingOffer;
};

}  // namespace zelk
