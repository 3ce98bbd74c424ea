#pragma once

#include <functional>

#include <QString>

#include "core/base/service_container.h"

class QWidget;

namespace zelk {

// The node-groups page over the application-wide holders and controller.
QWidget* createNodeGroupsScreen(ServiceContainer& services, std::function<void(const QString&)> navigate,
                                QWidget* parent);

}  // namespace zelk
