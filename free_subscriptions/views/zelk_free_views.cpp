#include "free_subscriptions/views/zelk_free_views.h"

#include <QVBoxLayout>

#include "free_subscriptions/views/free_subscription_panel.h"

namespace zelk {

QWidget* ZelkFreeViews::makePanel(FreeSubscriptionPanelInputs inputs, QWidget* parent) {
  return new FreeSubscriptionPanel(std::move(inputs), parent);
}

QWidget* ZelkFreeViews::makeGate(FreeOnboardingGateInputs inputs, QWidget* parent) {
  auto* gate = new QWidget(parent);
  auto* layout = new QVBoxLayout(gate);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (inputs.child != nullptr) layout->addWidget(inputs.child);
  return gate;
}

}  // namespace zelk
