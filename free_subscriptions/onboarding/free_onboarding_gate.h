#pragma once

#include <memory>

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "free_subscriptions/views/free_subscription_views.h"

namespace zelk {

// Around the application's page content: offers the first-use dialog once,
// after the first frame, while the stored mark is "pending", unless the user
// already has data of their own. It adds nothing visible. The mark becomes
// "complete" as soon as the dialog is open, so the offer is made once even
// when the program ends with the dialog still open.
class FreeOnboardingGate final : public QWidget {
 public:
  static constexpr int kRetryMs = 100;

  FreeOnboardingGate(FreeOnboardingGateInputs inputs, QWidget* parent = nullptr);
  ~FreeOnboardingGate() override;

  bool handled() const { return m_handled; }
  bool busy() const { return m_busy; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool onScreen() const;
  void schedule();
  void waitForNavigator();
  QCoro::Task<> showIfNeeded();

  FreeOnboardingGateInputs m_in;
  bool m_frameScheduled = false;
  bool m_busy = false;
  bool m_handled = false;
  QTimer m_retry;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
