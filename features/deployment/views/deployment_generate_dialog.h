#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QWidget>

#include "core/base/shared_result.h"
#include "features/deployment/models/deployment_server.h"
#include "features/deployment/views/deployment_screen.h"

namespace zelk {

class ModalDialogHost;

// The suggested port of a new link of that kind; FormatError when none is left.
using DeploymentPortSuggestion = std::function<int(DeploymentProtocol protocol, bool usesLocalNetwork)>;

// Asks for the name, network exit, kind and port of a new link of `server`
// and checks them; answers none when it is cancelled or dismissed. It makes no
// remote call. `opened`, when given, receives the dialog's host.
SharedResult<std::optional<DeploymentLinkChoice>> showDeploymentGenerateDialog(
    QWidget* context, const DeploymentServer& server, DeploymentPortSuggestion portSuggestion,
    DeploymentSharingView sharing, ModalDialogHost** opened = nullptr);

}  // namespace zelk
