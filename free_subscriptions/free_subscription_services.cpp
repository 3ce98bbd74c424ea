#include "free_subscriptions/free_subscription_services.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "core/storage/storage_providers.h"
#include "free_subscriptions/ip_browser/ip_browser_settings.h"
#include "free_subscriptions/ip_browser/loopback_ip_browser_proxy.h"
#include "free_subscriptions/ip_browser/process_ip_browser.h"
#include "free_subscriptions/transport/zelk_free_transport.h"
#include "free_subscriptions/views/zelk_free_views.h"

namespace zelk {

namespace {

QCoro::Task<std::unique_ptr<LoopbackIPBrowserProxy>> startIPBrowserProxy(QString password,
                                                                         quint16 upstreamPort,
                                                                         QStringList allowedHosts,
                                                                         Clock& clock) {
  co_return TcpLoopbackIPBrowserProxy::start(password, upstreamPort, std::move(allowedHosts), clock);
}

// The node tester's exit-IP lookup: the loopback proxy and the browser
// program beside the app. Without the program (a tree built without it, a
// system that has none) nothing is installed and lookups give none at once.
void installNodeIPBrowser(ServiceContainer& services, Clock& clock) {
  const QString program = QDir(QCoreApplication::applicationDirPath()).filePath(ipBrowserProgramName());
  if (!QFileInfo(program).isExecutable()) {
    uninstallIPBrowser();
    return;
  }
  // Read at every lookup, so a changed host list counts from the next one.
  auto settings = [&services] { return IPBrowserSettings::read(appStorageProvider(services)); };
  installIPBrowser(
      {[settings, &clock](QString password, quint16 upstreamPort) {
         return startIPBrowserProxy(std::move(password), upstreamPort, settings().allowedHosts(), clock);
       },
       std::make_shared<ZelkNodeIPBrowser>(clock, settings, ipBrowserProcessMaker(program, clock)),
       [settings] { return !settings().pages().isEmpty(); }});
}

}  // namespace

void registerFreeSubscriptionServices(ServiceContainer& services, Clock& clock) {
  services.registerFactory<FreeSubscriptionTransport>([&clock](ServiceContainer& c) {
    AppStorage& storage = appStorageProvider(c);
    return std::make_unique<ZelkFreeTransport>([&storage] { return FreeTransportSettings::read(storage); },
                                               clock);
  });
  services.registerFactory<FreeSubscriptionViews>(
      [](ServiceContainer&) { return std::make_unique<ZelkFreeViews>(); });
  installNodeIPBrowser(services, clock);
}

}  // namespace zelk
