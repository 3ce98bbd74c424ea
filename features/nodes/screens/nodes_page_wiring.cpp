#include "features/nodes/screens/nodes_page_wiring.h"

#include "app/services/neighbour_services.h"
#include "core/base/error_text.h"
#include "core/mihomo/mihomo_providers.h"
#include "features/connect/connection_controller_providers.h"
#include "features/nodes/screens/node_parameter_dialog.h"
#include "features/nodes/screens/nodes_screen.h"
#include "features/nodes/state/nodes_providers.h"

namespace zelk {

namespace {

class NodesImportDialogs final : public app::SubscriptionImportDialogs {
 public:
  NodesImportDialogs(ServiceContainer& services, std::function<void(const QString&)> navigate)
      : m_services(services), m_navigate(std::move(navigate)) {}
  void showImportSubscriptionDialog(QObject* context, bool initialFree, bool fromEmptySidebar) override {
    auto* widget = qobject_cast<QWidget*>(context);
    if (widget == nullptr) return;
    zelk::showImportSubscriptionDialog(widget, importSubscriptionInputs(m_services, m_navigate), fromEmptySidebar,
                                       initialFree);
  }

 private:
  ServiceContainer& m_services;
  std::function<void(const QString&)> m_navigate;
};

}  // namespace

ImportSubscriptionInputs importSubscriptionInputs(ServiceContainer& services,
                                                  std::function<void(const QString&)> navigate) {
  NodesService& service = nodesServiceProvider(services);
  DesktopConnectionController& controller = desktopConnectionControllerProvider(services);
  ImportSubscriptionInputs in;
  in.addSubscription = [&service](const QString& name, const QString& url, std::int64_t interval) {
    return service.addSubscription(name, url, interval);
  };
  in.storedUrls = [&service] {
    std::vector<QString> urls;
    for (const auto& record : service.listSubscriptions()) {
      const auto url = record.find("url");
      if (url != record.end() && url->is_string()) urls.push_back(QString::fromStdString(url->get<std::string>()));
    }
    return urls;
  };
  NodesNotifier& nodes = nodesProvider(services);
  in.refreshNodes = [&nodes] { return nodes.refresh(); };
  in.subscriptions = &subscriptionsProvider(services);
  in.freeImportRequest = &services.get<SidebarFreeImportRequestState>();
  in.catalog = &freeSubscriptionsProvider(services).catalog();
  in.views = &services.get<FreeSubscriptionViews>();
  in.connectSubscription = [&controller](const NodeSubscription& s) { return controller.connectSubscription(s); };
  in.navigate = std::move(navigate);
  return in;
}

NodesScreen* createNodesScreen(ServiceContainer& services, std::function<void(const QString&)> navigate,
                               const QString& initialTab, QWidget* parent) {
  NodesNotifier& nodes = nodesProvider(services);
  DesktopConnectionController& controller = desktopConnectionControllerProvider(services);
  NodesScreenInputs in{
      .nodes = nodes,
      .subscriptions = subscriptionsProvider(services),
      .freeImport = sidebarFreeImportWorkflowProvider(services),
      .freeImportRequest = services.get<SidebarFreeImportRequestState>(),
      .testNavigation = services.get<SubscriptionTestNavigation>(),
      .connectionProgress = connectionOutletStateProvider(services).subscriptionConnectionProgress(),
      .coreState = &mihomoBridgeProvider(services).state(),
      .selectNode = [&controller](const Node& node) { return controller.selectNode(node); },
      .connect = [&controller] { return controller.connect(); },
      .connectSubscription = [&controller](const NodeSubscription& s) { return controller.connectSubscription(s); },
      .navigate = navigate,
      .showImportDialog =
          [&services](QWidget* context) {
            services.get<app::SubscriptionImportDialogs>().showImportSubscriptionDialog(context, false, false);
          },
      .showEditDialog = [&nodes](QWidget* context,
                                 const Node& node) { showEditNodeDialog(context, NodeStore::of(nodes), node); },
      .addNode = AddNodeMenuEnvironment::system(NodeStore::of(nodes)),
      .log = [](LogLevel level, const QString& category,
                const QString& message) { ConnectionLog::instance().record(level, category, message); },
      .unhandled =
          [](std::exception_ptr error) {
            ConnectionLog::instance().record(LogLevel::Error, QStringLiteral("application"),
                                             errorText(error) + QLatin1Char('\n'));
          },
      .clock = Clock::system(),
      .initialTab = initialTab,
  };
  return new NodesScreen(std::move(in), parent);
}

void registerNodeScreenServices(ServiceContainer& services, std::function<void(const QString&)> navigate) {
  services.registerFactory<app::SubscriptionImportDialogs>([navigate](ServiceContainer& c) {
    return std::make_unique<NodesImportDialogs>(c, navigate);
  });
}

}  // namespace zelk
