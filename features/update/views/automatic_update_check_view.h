#pragma once

#include <functional>
#include <memory>

#include <QWidget>

#include "core/base/clock.h"
#include "core/base/service_container.h"
#include "core/base/shared_result.h"
#include "features/update/views/update_dialog.h"

namespace zelk {

class AutomaticUpdateChecker;
class UpdateManager;

// Wraps the main shell and shows it unchanged; after the first frame, when
// the application becomes active and when the window gains focus it runs the
// automatic update check, which offers a new release in the update dialog.
class AutomaticUpdateCheck final : public QWidget {
  Q_OBJECT
 public:
  struct Environment {
    UpdateManager* manager = nullptr;
    Clock* clock = nullptr;
    std::function<bool()> autoCheck;
    std::function<bool()> autoDownload;
    // Whether the main window is visible; a failure counts as visible.
    std::function<SharedResult<bool>()> windowVisible;
    // Completes after the window's first frame.
    std::function<SharedResult<>()> firstFrame;
    UpdateDialogEnvironment dialog;
  };

  AutomaticUpdateCheck(Environment environment, QWidget* child, QWidget* parent = nullptr);
  // Over the application's services, the main window's facility and the system clock.
  static AutomaticUpdateCheck* create(ServiceContainer& services, QWidget* child, QWidget* parent = nullptr);
  ~AutomaticUpdateCheck() override;

  // One trigger (also what focus and activation run).
  void trigger();
  const AutomaticUpdateChecker& checker() const { return *m_checker; }

 protected:
  bool event(QEvent* event) override;

 private:
  Environment m_env;
  // Shared with every running check, which may outlive this view.
  std::shared_ptr<AutomaticUpdateChecker> m_checker;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
