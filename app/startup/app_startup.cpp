/*
 * Takes a starting process to a configured window and running services. The initializer opens the
 * stored boxes, settles whether this is a first run, wires a service container, repairs the system
 * proxy and hands back the view together with a callback. That callback makes the lifecycle,
 * starts the automatic connection and then goes through window, tray and activation in that order.
 * A process-wide record carries the first-run answer, the diagnostics result and the lifecycle
 * across both halves and across retries. The public functions at the end wrap the coroutines in
 * shared results.
 */
#include "app/startup/app_startup.h"

#include <map>

#include <QCoreApplication>
#include <QVBoxLayout>

#include "app/lifecycle/app_lifecycle.h"
#include "app/placeholders/placeholders.h"
#include "app/providers/app_providers.h"
#include "app/providers/connection_controller_providers.h"
#include "app/providers/tray_providers.h"
#include "app/shell/tarno_app.h"
#include "app/startup/startup_task.h"
#include "core/api/platform_words.h"
#include "core/base/program_end.h"
#include "core/base/timeout.h"
#include "core/diagnostics/connection_log.h"
#include "core/diagnostics/diagnostics.h"
#include "core/i18n/app_i18n.h"
#include "core/i18n/ui_language.h"
#include "core/storage/app_folders.h"
#include "core/storage/app_storage.h"
#include "core/storage/box_store.h"
#include "core/storage/shipped_settings.h"
#include "core/storage/storage_providers.h"
#include "device_reporting/device_report_providers.h"
#include "features/connections/providers/connections_providers.h"
#include "features/network_sharing/network_sharing_providers.h"
#include "features/nodes/state/nodes_providers.h"
#include "features/traffic/providers/traffic_providers.h"
#include "free_subscriptions/onboarding/free_onboarding.h"
#include "platform/launch/launch_at_startup.h"
#include "platform/loopback_probe.h"
#include "platform/platform_proxy_settings.h"
#include "platform/windows_system_proxy.h"
#include "ui/services/neighbour_services.h"
#include "ui/window/main_window.h"
#include "ui/window/window_facility.h"
#include "ui/window/window_geometry.h"

namespace zelk {

namespace {

// What has to outlast a failed start: a retry builds a new container, but finds these values as
// the earlier run left them.
struct ProcessMemos {
  std::optional<bool> freshInstall;
  std::optional<SharedResult<>> diagnostics;
  // Not owned here; null until the desktop services task sets it.
  AppLifecycle* lifecycle = nullptr;
};

// A function-local static is made on first use, so callers do not depend on the order in which
// globals are set up.
ProcessMemos& memos() {
  static ProcessMemos m;
  return m;
}

const QString kSettings = QStringLiteral("settings");

// Carries its text ready for the log, such as: the window did not answer "setOptions" within 3000
// ms.
class WindowCallTimeout : public std::runtime_error {
 public:
  explicit WindowCallTimeout(const QString& call)
      : std::runtime_error(QStringLiteral("the window did not answer \"%1\" within %2 ms")
                               .arg(call)
                               .arg(kWindowCallTimeout.count())
                               .toStdString()) {}
};

// One window call, at most 3 s; a late or failed call ends the configuration.
QCoro::Task<> windowCall(const char* name, SharedResult<> call, Clock& clock) {
  auto sendingInTime = withTimeout(call, kWindowCallTimeout, clock);
  // An empty answer means the limit passed. Throwing here stops the awaiting task at this call, so
  // no later window call is sent after one that got no answer.
  const auto answer = co_await sendingInTime;
  if (!answer) throw WindowCallTimeout(QString::fromLatin1(name));
}

// Used for both windows, the normal one and the small failure one. The environment is taken by
// value because the coroutine outlives the caller's reference; the clock and window it points to
// must still outlive the task. A retry that succeeds after a failure runs all of this again on the
// same window, so settings that differ between the two are given explicitly each way.
QCoro::Task<> initWindowTask(StartupEnvironment environment, bool showOnStart, bool startupFailure) {
  Clock& clock = *environment.clock;
  WindowFacility& window = *environment.window;
  if (environment.launchAtStartup != nullptr) {
    environment.launchAtStartup->setup(QStringLiteral("Zelk"),
                                       startupExecutablePath(startupProgramPath(environment.executablePath)));
  }
  auto callingEnsureInitialized = windowCall("ensureInitialized", window.ensureInitialized(), clock);
  co_await callingEnsureInitialized;

  // Stays empty for the failure window, which does not need a display, and when the display step
  // yields nothing within its 2 s.
  std::optional<Display> primary;
  if (!startupFailure) {
    DisplayList* displays = environment.displays;
    auto primaryStep = runDesktopStartupTask<Display>(
        QStringLiteral("primary display"), [displays] { return displays->primaryDisplay(); },
        kPrimaryDisplayTimeout, clock);
    primary = co_await primaryStep;
  }
  // The fallback for a normal start without a known display. With a display the preferred bounds
  // decide, and a failed start is 440 by 260 whatever the display.
  QSizeF size(1280, 720);
  if (startupFailure) {
    size = QSizeF(440, 260);
  } else if (primary) {
    size = preferredWindowBounds(*primary).size();
  }

  WindowOptions options;
  options.size = size;
  options.center = true;
  options.minimumSize = QSizeF(1, 1);
  // The value is read as alpha, red, green, blue: FF is fully opaque, then 05, 07 and 0D.
  options.backgroundColor = QColor::fromRgba(0xFF05070D);
  options.skipTaskbar = false;
  options.title = QStringLiteral("Zelk");
  // The program draws its own title bar; the small failure window keeps the system's.
  options.titleBarHidden = !startupFailure;
  auto callingSetOptions = windowCall("setOptions", window.setOptions(options), clock);
  co_await callingSetOptions;
  auto callingSetFullScreen = windowCall("setFullScreen", window.setFullScreen(false), clock);
  co_await callingSetFullScreen;
  auto callingSetMaximizable = windowCall("setMaximizable", window.setMaximizable(false), clock);
  co_await callingSetMaximizable;
  auto callingSetResizable = windowCall("setResizable", window.setResizable(false), clock);
  co_await callingSetResizable;
  if (!startupFailure) AdaptiveDesktopWindow::instance().start();
  // The normal window has its close request held back, while the failure window may simply be
  // closed.
  auto callingSetPreventClose = windowCall("setPreventClose", window.setPreventClose(!startupFailure), clock);
  co_await callingSetPreventClose;
  auto callingWaitForFrame = windowCall("waitForFrame", window.waitForFrame(), clock);
  co_await callingWaitForFrame;
  // Showing comes last, when size, title bar and close handling are set and the wait for a frame
  // is over. A minimized start skips it.
  if (showOnStart) {
    auto callingShow = windowCall("show", showMainWindowFromTray(), clock);
    co_await callingShow;
  }
}

SharedResult<> installDiagnosticsOnce() {
  // The log's first line names the version this program reports everywhere.
  if (QCoreApplication::applicationVersion().isEmpty()) {
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kAppVersion));
  }
  // The shared result is stored, not just the fact of the call, so a retry gets the first
  // installation's outcome instead of installing twice.
  if (!memos().diagnostics) memos().diagnostics = installDiagnostics();
  return *memos().diagnostics;
}

// Order matters throughout: the folder before any box, the existence checks before the opens, the
// boxes before the services that read them. From the proxy recovery on, a failure also disposes
// the container before it reaches the caller.
QCoro::Task<DesktopStartupResult> initializeTask(StartupEnvironment environment) {
  Clock& clock = *environment.clock;
  // Not awaited, so opening the storage does not wait for the diagnostics.
  runDesktopStartupTask<void>(QStringLiteral("diagnostics"), installDiagnosticsOnce, kDefaultStepTimeout,
                              clock);

  ConnectionLog::instance().record(LogLevel::Info, QStringLiteral("startup"),
                                   QStringLiteral("local storage started"));
  BoxStore& store = BoxStore::instance();
  store.setFolder(environment.documentsFolder());
  // Which of the three boxes were there before this run; none when a retry
  // runs, which keeps the first answer although the boxes exist by then.
  std::optional<std::map<QString, bool>> existed;
  // Has to come before the first open, after which a missing box would look like one from an
  // earlier run. The memo is set only once the settings box has opened, so a run that fails before
  // that leaves the question to the next one.
  if (!memos().freshInstall) {
    existed.emplace();
    for (const char* name : {"settings", "nodes_cache", "subscriptions"}) {
      // Named first: GCC 12 resumes a coroutine that suspended inside an if
      // condition into a broken frame.
      const SharedResult<bool> found = store.exists(QString::fromLatin1(name));
      const bool exists = co_await found;
      (*existed)[QString::fromLatin1(name)] = exists;
    }
  }
  auto openingSettings = store.open(kSettings);
  const std::shared_ptr<Box> settings = co_await openingSettings;
  // The memo is looked at again because the waits above let other code run, and an answer already
  // given must stand.
  if (existed && !memos().freshInstall) {
    // Settings that hold only the program's own configuration (shipped
    // services, the maker's hosts and keys, put there by an installer or an
    // administrator) are no sign of an earlier use.
    bool used = (*existed)[QStringLiteral("nodes_cache")] || (*existed)[QStringLiteral("subscriptions")];
    if (!used && (*existed)[QStringLiteral("settings")]) {
      // With only the settings box present, one key that is not configuration is enough to make
      // this a used installation. If every key is configuration, or there are none, it still
      // counts as fresh.
      for (const BoxKey& key : settings->keys()) used = used || !isConfigurationSetting(key.toString());
    }
    memos().freshInstall = !used;
  }
  auto openingNodesCache = store.open(QStringLiteral("nodes_cache"));
  co_await openingNodesCache;
  auto openingSubscriptions = store.open(QStringLiteral("subscriptions"));
  co_await openingSubscriptions;
  {
    const std::optional<BoxValue> stored = settings->get(AppStorage::kFreeOnboarding);
    // A stored value of another kind is left alone.
    if (!stored || stored->isNull() || stored->isText()) {
      // Stays empty for a missing or null value, so the onboarding can tell "nothing stored" from
      // a stored text.
      std::optional<QString> text;
      if (stored && stored->isText()) text = stored->asString();
      // Named first: GCC 12 destroys a lambda made inside a co_await expression twice.
      const StoreOnboardingMark store = [settings](const QString& value) {
        return settings->put(AppStorage::kFreeOnboarding, value);
      };
      // The memo can be read without a check: either the block above or an earlier run has filled
      // it. The callback holds its own share of the settings box, so it can write the mark after
      // this scope ends.
      SharedResult<> onboarding = initializeFreeOnboarding(text, *memos().freshInstall, store);
      co_await onboarding;
    }
  }
  // Not among the boxes that decide the first run, so its presence alone does not make an
  // installation a used one.
  auto openingProcessRules = store.open(QStringLiteral("process_rules"));
  co_await openingProcessRules;
  ConnectionLog::instance().record(LogLevel::Info, QStringLiteral("startup"),
                                   QStringLiteral("local storage completed"));

  // Shared by the recovery step, the view and the desktop services callback; each holds its own
  // share, so none depends on another staying alive.
  auto services = std::make_shared<ServiceContainer>();
  wireApplicationServices(*services, environment);
  try {
    // Awaited without a time limit and before the view is made, so no part of the interface works
    // with the services while a stale proxy is being undone.
    auto recovery = runDesktopStartupTask<void>(
        QStringLiteral("system proxy recovery"),
        [services] { return services->get<SystemProxy>().recoverStaleProxy(); }, kNoStepTimeout, clock);
    co_await recovery;
    // The wait may have let a shut-down dispose the container, and a view must not be built on
    // ended services.
    if (services->isDisposed()) throw std::runtime_error("the application closed during start-up");
    // Set before the view is made, so its first texts are already in the chosen language.
    AppI18n::setActiveLanguage(services->get<UiLanguage>().language());
    // Has no parent yet: whoever receives the result must adopt or delete it.
    auto* view = new ApplicationView(services);
    DesktopStartupResult result;
    result.applicationView = view;
    // Only stored here. The caller decides when it runs, and the captured copies keep the
    // container and environment usable until then.
    result.desktopServices = [services, environment] {
      return _initializeDesktopServices(services, environment);
    };
    co_return result;
  } catch (...) {
    // A failed attempt must not leave its services running beside those of the retry, which makes
    // a new container.
    services->dispose();
    throw;
  }
}

// Window configuration, tray, optional minimizing and activation run strictly one after another.
// After each of these waits the liveness flag is checked, because a shut-down may have ended the
// services meanwhile and the remaining steps would then use them too late.
QCoro::Task<> desktopServicesTask(std::shared_ptr<ServiceContainer> services,
                                  StartupEnvironment environment) {
  Clock& clock = *environment.clock;
  const std::shared_ptr<const bool> alive = services->liveness();
  // Lives to the end of the process; the tray and the host reach it.
  auto* lifecycle = new AppLifecycle(services, *environment.window, clock);
  // From here on a request to exit goes through the ordered shut-down; until now it would have
  // quit directly.
  memos().lifecycle = lifecycle;

  const bool connectAfterElevation =
      environment.arguments.contains(QString::fromLatin1(StartupFlag::connectAfterElevation));
  const bool resumeLegacy =
      environment.arguments.contains(QString::fromLatin1(StartupFlag::resumeLegacyConnection));
  const bool updated = environment.arguments.contains(QString::fromLatin1(StartupFlag::updated));
  // Not awaited: the connection is resumed while the window is still being configured, so a slow
  // window does not delay it.
  runDesktopStartupTask<void>(
      QStringLiteral("automatic connection"),
      [services, connectAfterElevation, resumeLegacy, updated] {
        return services->get<app::AutomaticConnection>().resumeConnectionAfterFirstFrame(
            connectAfterElevation, resumeLegacy, updated);
      },
      kNoStepTimeout, clock);

  bool startMinimized = false;
  try {
    // A start after an update shows the window even if the setting says minimized: setting on with
    // the update flag gives false. A setting that cannot be read also leads to a visible window.
    startMinimized = appStorageProvider(*services).startMinimized() && !updated;
  } catch (...) {
    startMinimized = false;
  }
  // Needs no limit of its own, since the window calls inside are limited to 3 s each and the
  // display query to 2 s.
  auto windowConfiguration = runDesktopStartupTask<void>(
      QStringLiteral("window configuration"),
      [environment, startMinimized] { return _initWindow(environment, !startMinimized, false); },
      kNoStepTimeout, clock);
  co_await windowConfiguration;
  if (!*alive) co_return;
  auto trayInitialization = runDesktopStartupTask<void>(
      QStringLiteral("tray initialization"), [lifecycle] { return lifecycle->init(); }, kDefaultStepTimeout,
      clock);
  co_await trayInitialization;
  if (!*alive) co_return;
  if (startMinimized) {
    auto minimizing = runDesktopStartupTask<void>(
        QStringLiteral("start minimized"), [] { return minimizeMainWindow(); }, kDefaultStepTimeout, clock);
    co_await minimizing;
    if (!*alive) co_return;
  }
  auto windowActivation = runDesktopStartupTask<void>(
      QStringLiteral("window activation"),
      [lifecycle] {
        // The callbacks keep a plain pointer, which is sound because the lifecycle is never
        // deleted. For a session end the reason is logged before the shut-down begins.
        return initializeWindowActivation([lifecycle] { return lifecycle->_shutdownForUpdate(); },
                                          [lifecycle](const QString& reason) {
                                            ConnectionLog::instance().record(
                                                LogLevel::Info, QStringLiteral("application"),
                                                QStringLiteral("Application ended: ") + reason);
                                            return lifecycle->shutdownForSessionEnd();
                                          });
      },
      kDefaultStepTimeout, clock);
  co_await windowActivation;
  if (!*alive) co_return;
  // Called for its effect, the result being unused. A shut-down during an awaited step above ends
  // the task before this point.
  deviceReportSchedulerProvider(*services);
}

// Works from the environment alone, since a failed start has no container or lifecycle to offer.
QCoro::Task<> failureWindowTask(StartupEnvironment environment) {
  auto _initWindowStep = _initWindow(environment, true, true);
  co_await _initWindowStep;
  // While the failure view shows, "activate" shows it and an update shut-down does nothing.
  auto initializingWindowActivation = initializeWindowActivation();
  co_await initializingWindowActivation;
}

}  // namespace

TarnoApp* ApplicationView::root() const { return m_root.data(); }

// The root is built from the member, because the parameter has been moved from by then; this
// relies on the container being declared before the root. The dispose callback holds a guarded
// pointer, so if the root has already gone with its parent, the delete does nothing.
ApplicationView::ApplicationView(std::shared_ptr<ServiceContainer> services, QWidget* parent)
    : QWidget(parent), m_services(std::move(services)), m_root(new TarnoApp(*m_services, this)) {
  setObjectName(QStringLiteral("applicationView"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_root);
  // The window outlives the services in the ordered shut-down (it goes last),
  // but its content calls into them from late events: the content goes first.
  m_services->beforeDispose([root = m_root] { delete root.data(); });
}

// Several services keep a reference to the clock, so it must outlive the container.
void wireApplicationServices(ServiceContainer& services, const StartupEnvironment& environment) {
  Clock& clock = *environment.clock;
  registerNetworkSharingServices(services, clock, environment.messenger);
  app::registerConnectionProviders(services, clock);
  // A restart with more rights ends this copy through the ordered shut-down.
  services.set(std::make_unique<ProgramExit>(ProgramExit{[]() -> SharedResult<> {
    // Before the desktop services have run there is no lifecycle, so the program quits directly
    // and reports the exit as done.
    if (AppLifecycle* lifecycle = appLifecycle()) return lifecycle->_shutdown();
    ProgramEnd::quit();
    return SharedResult<>::completed();
  }}));
  app::registerApplicationProviders(services, environment.messenger);
  registerTrafficServices(services, clock, [](ServiceContainer& c) {
    NodesNotifier& nodes = nodesProvider(c);
    // The feed reads the node list anew at each call and gives an empty list while no data is
    // there. It refers to the notifier, which must therefore live as long as the feed.
    return TrafficNodeFeed{[&nodes] {
                             const NodesValue& value = nodes.nodes().value();
                             return value.hasData() ? value.value() : std::vector<Node>{};
                           },
                           &nodes.nodes()};
  });
  registerConnectionsServices(services, clock);
  registerTrayServices(services, clock, environment.messenger);
  // A factory rather than a ready object, because making it reads the stored port; the initializer
  // asks for it only after the settings box is open.
  services.registerFactory<SystemProxy>([&clock](ServiceContainer& c) -> std::unique_ptr<SystemProxy> {
    // The mixed port as stored when the service is made: the port whose stale
    // loopback proxy the start-up repair turns off.
    const int port = appStorageProvider(c).mihomoMixedPort();
    auto proxy =
        std::make_unique<WindowsSystemProxy>(createPlatformProxySettings(AppFolders::appSupport()), port,
                                             [&clock](int p) { return hasLoopbackListener(p, clock); });
    proxy->setShutdownDelay(createPlatformShutdownDelay());
    proxy->setAvailability(systemProxyUnavailableReason);
    return proxy;
  });
  // Must stay last: a registration made after it could override a replacement put in here.
  if (environment.configureServices) environment.configureServices(services);
}

// The reference has to be valid only during this call, since the coroutine keeps its own copy.
// What the copy points to must last longer.
SharedResult<DesktopStartupResult> _initializeApplication(const StartupEnvironment& environment) {
  return SharedResult<DesktopStartupResult>::run(initializeTask(environment));
}

SharedResult<> _initializeDesktopServices(std::shared_ptr<ServiceContainer> services,
                                          const StartupEnvironment& environment) {
  return SharedResult<>::run(desktopServicesTask(std::move(services), environment));
}

SharedResult<> _initWindow(const StartupEnvironment& environment, bool showOnStart, bool startupFailure) {
  return SharedResult<>::run(initWindowTask(environment, showOnStart, startupFailure));
}

SharedResult<> showStartupFailureWindow(const StartupEnvironment& environment) {
  return SharedResult<>::run(failureWindowTask(environment));
}

// Empty means not yet decided, which callers must keep apart from false.
std::optional<bool> freshInstallFlag() { return memos().freshInstall; }

AppLifecycle* appLifecycle() { return memos().lifecycle; }

}  // namespace zelk
