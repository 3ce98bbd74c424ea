#pragma once

#include <functional>

#include <QString>

#include "core/base/service_container.h"
#include "features/nodes/screens/import_subscription_dialog.h"

class QWidget;

namespace zelk {

class NodesScreen;

// The import dialog's inputs over the application-wide services.
ImportSubscriptionInputs importSubscriptionInputs(ServiceContainer& services,
                                                  std::function<void(const QString&)> navigate);

// The nodes page over the application-wide holders and controller.
NodesScreen* createNodesScreen(ServiceContainer& services, std::function<void(const QString&)> navigate,
                               const QString& initialTab, QWidget* parent);

// The first-use host around the page content, over the application's services.
QWidget* createFreeOnboardingHost(ServiceContainer& services, QObject* router,
                                  std::function<void(const QString&)> navigate, QWidget* child,
                                  QWidget* parent);

// Puts the real import dialog in the container, in place of the frame's stand-in.
void registerNodeScreenServices(ServiceContainer& services, std::function<void(const QString&)> navigate);

}  // namespace zelk
