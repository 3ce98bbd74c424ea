#pragma once

#include <QWidget>

#include "core/base/service_container.h"
#include "features/process_rules/views/process_rules_screen.h"

namespace zelk {

// The per-application rules page over the application-wide holders: the node
// names it offers as targets and the connection controller that applies a
// change.
ProcessRulesScreen* createProcessRulesScreen(ServiceContainer& services, QWidget* parent);

}  // namespace zelk
