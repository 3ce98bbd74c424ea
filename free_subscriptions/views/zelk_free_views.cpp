#include "free_subscriptions/views/zelk_free_views.h"

#include "free_subscriptions/onboarding/free_onboarding_gate.h"
#include "free_subscriptions/views/free_subscription_panel.h"

namespace zelk {

QWidget* ZelkFreeViews::makePanel(FreeSubscriptionPanelInputs inputs, QWidget* parent) {
  return new FreeSubscriptionPanel(std::move(inputs), parent);
}

QWidget* ZelkFreeViews::makeGate(FreeOnboardingGateInputs inputs, QWidget* parent) {
  return new FreeOnboardingGate(std::move(inputs), parent);
}

}  // namespace zelk
