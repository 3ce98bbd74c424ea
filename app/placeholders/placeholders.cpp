#include "app/placeholders/placeholders.h"

#include <stdexcept>

#include <QVBoxLayout>

#include "app/theme/theme.h"
#include "app/widgets/desktop_toolbar.h"
#include "core/base/iso_time.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/connect/connect_providers.h"
#include "features/connect/state/outlet_state.h"
#include "free_subscriptions/transport/free_subscription_transport.h"

namespace zelk::app {

namespace {

// A feature that is not there yet fails its actions plainly.
SharedResult<> notAvailable() {
  return SharedResult<>::failed(
      std::make_exception_ptr(std::runtime_error("Connection control is not available in this build yet")));
}

// Until the connection controller lands: no outlet selected, no extra
// listener ports. The controller replaces this entry with its holders.
class NullOutletState final : public OutletState {
 public:
  std::optional<Node> currentNode() const override { return std::nullopt; }
  std::optional<NodeGroup> currentNodeGroup() const override { return std::nullopt; }
  std::optional<Node> currentFrontProxyNode() const override { return std::nullopt; }
  std::optional<NodeSubscription> currentSubscription() const override { return std::nullopt; }
  std::optional<int> speedTestProxyPort() const override { return std::nullopt; }
  std::optional<int> sourceGeoProxyPort() const override { return std::nullopt; }
};

// Until the node list and the policy list land: no nodes, no active policy.

// Until the traffic usage store lands: nothing recorded, a summary of zeros,
// seven days of zeros, and a revision that never moves.
class NullTrafficUsageStore final : public TrafficUsageQueries {
 public:
  explicit NullTrafficUsageStore(Clock& clock) : m_clock(clock) {}
  TrafficSummary summary() const override { return {}; }
  TrafficTimeline timeline() const override {
    TrafficTimeline timeline;
    const WallTime now = m_clock.now();
    for (int n = 6; n >= 0; --n) {
      timeline.points.push_back({localDayKey(now - std::chrono::hours(24 * n)), 0, 0});
    }
    return timeline;
  }
  std::uint64_t revision() const override { return 0; }

 private:
  Clock& m_clock;
};

template <typename Base>
class EmptyList final : public Base {
 public:
  bool hasLoaded() const override { return true; }
  int count() const override { return 0; }
  SharedResult<QList<OutletEntry>> loaded() override {
    return SharedResult<QList<OutletEntry>>::completed({});
  }
};

class NullConnectionController final : public DesktopConnectionController {
 public:
  SharedResult<> connect() override { return notAvailable(); }
  SharedResult<> disconnect() override { return SharedResult<>::completed(); }
  SharedResult<> selectNode(const OutletEntry&) override { return notAvailable(); }
  SharedResult<> selectNodeGroup(const OutletEntry&) override { return notAvailable(); }
  SharedResult<> selectPolicy(const OutletEntry&) override { return notAvailable(); }
  SharedResult<> setSystemProxyEnabled(bool) override { return notAvailable(); }
};

class NullAutomaticConnection final : public AutomaticConnection {
 public:
  SharedResult<> resumeConnectionAfterFirstFrame(bool, bool, bool) override {
    return SharedResult<>::completed();
  }
};

class NullResumeStore final : public ConnectionResumeStore {
 public:
  SharedResult<> preserveForInstallerShutdown(bool) override { return SharedResult<>::completed(); }
  SharedResult<> idle() override { return SharedResult<>::completed(); }
};

class NullNetworkSharing final : public NetworkSharingService {
 public:
  bool enabled() const override { return false; }
  SharedResult<> shutdown() override { return SharedResult<>::completed(); }
};

// No connection control yet: no subscription is in use.
class NoCurrentSubscription final : public CurrentSubscriptionSource {
 public:
  std::optional<NodeSubscription> value() const override { return std::nullopt; }
};

// The maker's free-subscription service is not built in yet: no URL is one of
// its managed ones, and every request fails as an unavailable service would.
class NullFreeTransport final : public FreeSubscriptionTransport {
 public:
  bool isManagedUrl(const QString&) const override { return false; }
  SharedResult<nlohmann::ordered_json> catalog() override {
    return SharedResult<nlohmann::ordered_json>::failed(unavailable());
  }
  SharedResult<QString> fetchVerifiedSubscription(const QString&, FreeSecureSend) override {
    return SharedResult<QString>::failed(unavailable());
  }

 private:
  static std::exception_ptr unavailable() {
    return std::make_exception_ptr(std::runtime_error("Free subscription request unavailable"));
  }
};

class NoImportDialog final : public SubscriptionImportDialogs {
 public:
  void showImportSubscriptionDialog(QObject*, bool, bool) override {}
};

template <typename Interface, typename Made>
void standIn(ServiceContainer& services) {
  services.registerFactory<Interface>([](ServiceContainer&) { return std::make_unique<Made>(); });
}

}  // namespace

void registerPlaceholderServices(ServiceContainer& services, Clock& clock) {
  registerConnectServices(services, clock);
  standIn<OutletState, NullOutletState>(services);
  services.registerFactory<TrafficUsageQueries>(
      [&clock](ServiceContainer&) { return std::make_unique<NullTrafficUsageStore>(clock); });
  standIn<DesktopConnectionController, NullConnectionController>(services);
  standIn<AutomaticConnection, NullAutomaticConnection>(services);
  standIn<ConnectionResumeStore, NullResumeStore>(services);
  standIn<NetworkSharingService, NullNetworkSharing>(services);
  standIn<TrafficRecorder, TrafficRecorder>(services);
  standIn<CurrentSubscriptionSource, NoCurrentSubscription>(services);
  standIn<FreeSubscriptionTransport, NullFreeTransport>(services);
  standIn<SubscriptionImportDialogs, NoImportDialog>(services);
}

SharedResult<> initializeFreeOnboarding(std::optional<QString> stored, bool freshInstall, StoreText store) {
  if (!stored) return store(freshInstall ? QStringLiteral("pending") : QStringLiteral("complete"));
  if (*stored == QStringLiteral("pending") && !freshInstall) return store(QStringLiteral("complete"));
  return SharedResult<>::completed();
}

QString startupExecutablePath(const QString& path) { return QLatin1Char('"') + path + QLatin1Char('"'); }

QWidget* makePlaceholderPage(const QString& english, const QString& chinese, QWidget* parent) {
  auto* page = new QWidget(parent);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* toolbar =
      new DesktopToolbar(DesktopI18nContext::tr(parent, english, chinese), std::nullopt, {}, page);
  toolbar->setObjectName(QStringLiteral("pageToolbar"));
  column->addWidget(toolbar);
  column->addStretch(1);
  page->setProperty("pageTitleEnglish", english);
  page->setProperty("pageTitleChinese", chinese);
  return page;
}

NetworkSharingFooter::NetworkSharingFooter(ServiceContainer& services, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("networkSharingFooter"));
  services.get<NetworkSharingService>();
  setFixedHeight(0);
}

CountryFlag::CountryFlag(const QString& countryCode, int size, QWidget* parent) : QLabel(parent) {
  setObjectName(QStringLiteral("countryFlag"));
  setText(countryCode.toUpper());
  setFont(AppTheme::monoFont(qMax(8, size * 9 / 16), QFont::Bold));
  setFixedHeight(size);
  setStyleSheet(QStringLiteral("color: #8A94A8;"));
}

namespace {
void passThrough(QWidget* host, QWidget* child) {
  auto* layout = new QVBoxLayout(host);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(child);
}
}  // namespace

AutomaticUpdateCheck::AutomaticUpdateCheck(QWidget* child, QWidget* parent) : QWidget(parent) {
  passThrough(this, child);
}

FreeOnboardingHost::FreeOnboardingHost(QObject*, QWidget* child, QWidget* parent) : QWidget(parent) {
  passThrough(this, child);
}

}  // namespace zelk::app
