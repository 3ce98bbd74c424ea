#pragma once

#include <functional>

#include <QWidget>

#include "core/base/service_container.h"

namespace zelk {

// Settings-box key of the Reality SNI a new server starts with, and its value
// when unset: a public HTTPS site that answers TLS on port 443.
inline constexpr char kDeploymentDefaultSniKey[] = "deployment_default_sni";
inline constexpr char kDeploymentDefaultSni[] = "www.microsoft.com";

// The deployment page over the application's services: the deployment
// service, its dialogs, network sharing and the node list.
QWidget* createDeploymentScreen(ServiceContainer& services, std::function<void(const QString&)> navigate,
                                QWidget* parent);

}  // namespace zelk
