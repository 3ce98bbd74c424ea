#pragma once

#include <QWidget>

#include "core/base/service_container.h"
#include "features/policy/views/policy_screen.h"

namespace zelk {

// The policy page over the application-wide holders and the connection
// controller, which applies a chosen policy.
PolicyScreen* createPolicyScreen(ServiceContainer& services, QWidget* parent);

}  // namespace zelk
