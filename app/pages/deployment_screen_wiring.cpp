#include "app/pages/deployment_screen_wiring.h"

#include <QPointer>

#include <qcoro/qcorotask.h>

#include "core/i18n/desktop_locale_scope.h"
#include "core/storage/app_storage.h"
#include "core/storage/storage_providers.h"
#include "features/deployment/services/deployment_service.h"
#include "features/deployment/views/deployment_generate_dialog.h"
#include "features/deployment/views/deployment_screen.h"
#include "features/deployment/views/deployment_server_dialog.h"
#include "features/deployment/views/deployment_view_parts.h"
#include "features/deployment/views/sharing_actions.h"
#include "features/network_sharing/network_sharing_providers.h"
#include "features/nodes/state/nodes_providers.h"
#include "ui/services/neighbour_services.h"
#include "ui/widgets/file_choice.h"

namespace zelk {

using app::NetworkSharingService;
using app::SharingChannelState;

namespace {

// The platform's open-file dialog, without a filter; an empty path when cancelled.
SharedResult<QString> chooseDeploymentFile(QWidget* parent) {
  SharedResult<QString> chosen;
  const SharedResult<std::optional<QString>> asked = chooseFile(parent, {.mode = FileChoice::Mode::Open});
  asked.onDone([asked, chosen]() mutable { chosen.complete(asked.get().value_or(QString())); });
  return chosen;
}

QCoro::Task<> addDeploymentLinkToNodes(NodesNotifier* nodes, QString link, QString name) {
  // The list must be loaded before it can tell whether the link is there.
  SharedResult<> built = nodes->built();
  co_await built;
  for (const Node& node : nodes->list()) {
    if (node.link == link) co_return;
  }
  SharedResult<> adding = nodes->addNode(link, name);
  co_await adding;
}

}  // namespace

QWidget* createDeploymentScreen(ServiceContainer& services, std::function<void(const QString&)> navigate,
                                QWidget* parent) {
  ServiceContainer* container = &services;
  DeploymentService& deployments = deploymentProvider(services);
  QPointer<DeploymentService> service(&deployments);
  const bool sharingSupported = networkSharingSupportedProvider(services);
  NetworkSharingService* sharing = sharingSupported ? &services.get<NetworkSharingService>() : nullptr;
  QPointer<NetworkSharingService> sharingGuard(sharing);

  DeploymentScreenActions actions;
  actions.navigate = std::move(navigate);
  actions.editServer = [service, container](QWidget* page, std::optional<DeploymentServer> server) {
    if (!service) return;
    DeploymentServerDialogEnvironment environment;
    environment.chooseFile = chooseDeploymentFile;
    environment.defaultSni = appStorageProvider(*container)
                                 .get<QString>(QString::fromLatin1(kDeploymentDefaultSniKey))
                                 .value_or(QString::fromLatin1(kDeploymentDefaultSni));
    showDeploymentServerDialog(page, *service, std::move(server), std::move(environment));
  };
  actions.sharingService = sharing;
  actions.sharing.supported = sharing != nullptr;
  actions.sharing.localExitAvailable = [sharingGuard](const QString& serverId) {
    return sharingGuard && sharingGuard->canUse(serverId, sharingGuard->deviceId());
  };
  actions.sharing.deviceName = [sharingGuard] {
    return sharingGuard ? sharingGuard->deviceName() : QString();
  };
  actions.sharing.watch = [sharingGuard](QObject* owner, std::function<void()> onChange) {
    if (sharingGuard)
      QObject::connect(sharingGuard.data(), &NetworkSharingService::changed, owner, std::move(onChange));
  };
  actions.sharingDevice = [sharingGuard] {
    return sharingGuard ? std::make_pair(sharingGuard->deviceId(), sharingGuard->deviceName())
                        : std::pair<QString, QString>();
  };
  actions.sharingStateLabel = [sharingGuard](const QObject* context, const QString& serverId) {
    return sharingGuard ? sharingStateLabel(context, sharingGuard->stateFor(serverId)) : QString();
  };
  const DeploymentSharingView sharingView = actions.sharing;
  actions.chooseLink = [service, sharingView](QWidget* page, const DeploymentServer& server) {
    const QString id = server.id;
    DeploymentPortSuggestion suggestion = [service, id](DeploymentProtocol kind, bool local) {
      if (!service) throw std::runtime_error("Deployment service closed");
      return service->nextPort(id, kind, local);
    };
    return showDeploymentGenerateDialog(page, server, std::move(suggestion), sharingView);
  };
  actions.addToNodes = [container](const QString& link, const QString& name) {
    return SharedResult<>::run(addDeploymentLinkToNodes(&nodesProvider(*container), link, name));
  };
  return new DeploymentScreen(deployments, std::move(actions), parent);
}

}  // namespace zelk
