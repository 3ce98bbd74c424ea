#include "app/pages/nodes_page_wiring.h"

#include "ui/services/neighbour_services.h"
#include "core/base/error_text.h"
#include "core/i18n/app_i18n.h"
#include "core/mihomo/mihomo_providers.h"
#include "core/storage/storage_providers.h"
#include "app/providers/connection_controller_providers.h"
#include "features/nodes/screens/node_parameter_dialog.h"
#include "features/nodes/screens/nodes_screen.h"
#include "features/nodes/state/nodes_providers.h"
#include "features/nodes/views/free_onboarding_host.h"

namespace zelk {

namespace {

class NodesImportDialogs final : public app::SubscriptionImportDialogs {
 public:
  NodesImportDialogs(ServiceContainer& services, std::function<void(const QString&)> navigate)
      : m_services(services), m_navigate(std::move(navigate)) {}
  void showImportSubscriptionDialog(QObject* context, bool initialFree, bool fromEmptySidebar) override {
    auto* widget = qobject_cast<QWidget*>(context);
    if (widget == nullptr) return;
    zelk::showImportSubscriptionDialog(widget, importSubscriptionInputs(m_services, m_navigate),
                                       fromEmptySidebar, initialFree);
  }

 private:
  ServiceContainer& m_services;
  std::function<void(const QString&)> m_navigate;
};

// Completes once the group list has left its loading state.
QCoro::Task<> groupsLoadedRun(NodeGroupsNotifier* groups) {
  while (groups->groups().value().isLoading()) {
    SharedResult<> next;
    QMetaObject::Connection link =
        QObject::connect(&groups->groups(), &StateNotifier::changed, &groups->groups(), [next]() mutable {
          if (!next.isDone()) next.complete();
        });
    co_await next;
    QObject::disconnect(link);
  }
}

QCoro::Task<bool> hasExistingDataRun(NodesNotifier* nodes, NodeGroupsNotifier* groups,
                                     SubscriptionsNotifier* subscriptions) {
  SharedResult<> built = nodes->built();
  co_await built;
  if (nodes->nodes().value().hasError())
    throw std::runtime_error(nodes->nodes().value().errorText().toStdString());
  QCoro::Task<> loading = groupsLoadedRun(groups);
  co_await loading;
  if (groups->groups().value().hasError()) {
    throw std::runtime_error(groups->groups().value().errorText().toStdString());
  }
  const bool any =
      !nodes->list().empty() || !groups->list().empty() || !subscriptions->subscriptions().value().empty();
  co_return any;
}

}  // namespace

QWidget* createFreeOnboardingHost(ServiceContainer& services, QObject* router,
                                  std::function<void(const QString&)> navigate, QWidget* child,
                                  QWidget* parent) {
  AppStorage& storage = appStorageProvider(services);
  NodesNotifier& nodes = nodesProvider(services);
  NodeGroupsNotifier& groups = nodeGroupsProvider(services);
  SubscriptionsNotifier& subscriptions = subscriptionsProvider(services);
  // Obtained now so that the one scheduler lives from the first build on.
  SubscriptionRefreshSchedulerHolder& scheduler = subscriptionRefreshSchedulerProvider(services);
  FreeOnboardingHostInputs in;
  in.readMark = [&storage]() -> std::optional<QString> {
    const std::optional<BoxValue> value =
        storage.box().get(QString::fromLatin1(FreeOnboardingHost::kMarkKey));
    if (!value || !value->isText()) return std::nullopt;
    return value->asString();
  };
  in.writeMark = [&storage](const QString& value) {
    return storage.box().put(QString::fromLatin1(FreeOnboardingHost::kMarkKey), BoxValue(value));
  };
  in.hasExistingData = [&nodes, &groups, &subscriptions] {
    return SharedResult<bool>::run(hasExistingDataRun(&nodes, &groups, &subscriptions));
  };
  in.openImport = [&services, navigate](QWidget* context, bool free) {
    return showImportSubscriptionDialog(context, importSubscriptionInputs(services, navigate), false, free);
  };
  in.translate = [](const QString& chinese, const QString& english) {
    return AppI18n::pickCurrent(english, chinese);
  };
  in.setSchedulerActive = [&scheduler](bool active) { scheduler.scheduler().setActive(active); };
  in.views = &services.get<FreeSubscriptionViews>();
  return new FreeOnboardingHost(std::move(in), router, child, parent);
}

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
      if (url != record.end() && url->is_string())
        urls.push_back(QString::fromStdString(url->get<std::string>()));
    }
    return urls;
  };
  NodesNotifier& nodes = nodesProvider(services);
  in.refreshNodes = [&nodes] { return nodes.refresh(); };
  in.subscriptions = &subscriptionsProvider(services);
  in.freeImportRequest = &services.get<SidebarFreeImportRequestState>();
  in.catalog = &freeSubscriptionsProvider(services).catalog();
  in.views = &services.get<FreeSubscriptionViews>();
  in.connectSubscription = [&controller](const NodeSubscription& s) {
    return controller.connectSubscription(s);
  };
  in.showSubscription = [&services, navigate](std::int64_t id) {
    services.get<SubscriptionShowRequest>().set(id);
    if (navigate) navigate(QStringLiteral("/nodes?tab=subscriptions"));
  };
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
      .connectSubscription =
          [&controller](const NodeSubscription& s) { return controller.connectSubscription(s); },
      .navigate = navigate,
      .showImportDialog =
          [&services](QWidget* context) {
            services.get<app::SubscriptionImportDialogs>().showImportSubscriptionDialog(context, false,
                                                                                        false);
          },
      .showEditDialog = [&nodes](
                            QWidget* context,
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
      .showRequest = &services.get<SubscriptionShowRequest>(),
  };
  return new NodesScreen(std::move(in), parent);
}

void registerNodeScreenServices(ServiceContainer& services, std::function<void(const QString&)> navigate) {
  services.registerFactory<app::SubscriptionImportDialogs>(
      [navigate](ServiceContainer& c) { return std::make_unique<NodesImportDialogs>(c, navigate); });
}

}  // namespace zelk
