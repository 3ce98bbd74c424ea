#pragma once

#include "free_subscriptions/views/free_subscription_views.h"

namespace zelk {

// The package's own views: the catalog panel and the first-use gate.
class ZelkFreeViews final : public FreeSubscriptionViews {
 public:
  using FreeSubscriptionViews::FreeSubscriptionViews;
  QWidget* makePanel(FreeSubscriptionPanelInputs inputs, QWidget* parent) override;
  QWidget* makeGate(FreeOnboardingGateInputs inputs, QWidget* parent) override;
};

}  // namespace zelk
