#include "app/placeholders/placeholders.h"

#include <stdexcept>

#include <QVBoxLayout>

#include "app/shell/router.h"
#include "app/theme/theme.h"
#include "app/widgets/desktop_toolbar.h"
#include "core/base/iso_time.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/connect/state/outlet_state.h"
#include "features/nodes/screens/nodes_page_wiring.h"
#include "free_subscriptions/transport/free_subscription_transport.h"
#include "free_subscriptions/views/free_subscription_views.h"

namespace zelk::app {

namespace {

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

// The free-subscription package's views are not built in yet: an empty
// catalog panel and a gate that only shows its child.
class NullFreeSubscriptionViews final : public FreeSubscriptionViews {
 public:
  QWidget* makePanel(FreeSubscriptionPanelInputs, QWidget* parent) override {
    auto* panel = new QWidget(parent);
    panel->setObjectName(QStringLiteral("freeSubscriptionPanelPlaceholder"));
    return panel;
  }
  QWidget* makeGate(FreeOnboardingGateInputs inputs, QWidget* parent) override {
    auto* gate = new QWidget(parent);
    auto* layout = new QVBoxLayout(gate);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (inputs.child != nullptr) layout->addWidget(inputs.child);
    return gate;
  }
};

template <typename Interface, typename Made>
void standIn(ServiceContainer& services) {
  services.registerFactory<Interface>([](ServiceContainer&) { return std::make_unique<Made>(); });
}

}  // namespace

void registerPlaceholderServices(ServiceContainer& services, Clock& clock) {
  Q_UNUSED(clock);
  standIn<FreeSubscriptionTransport, NullFreeTransport>(services);
  standIn<FreeSubscriptionViews, NullFreeSubscriptionViews>(services);
  registerNodeScreenServices(services,
                             [&services](const QString& location) { routerProvider(services).go(location); });
}

SharedResult<> initializeFreeOnboarding(std::optional<QString> stored, bool freshInstall, StoreText store) {
  if (!stored) return store(freshInstall ? QStringLiteral("pending") : QStringLiteral("complete"));
  if (*stored == QStringLiteral("pending") && !freshInstall) return store(QStringLiteral("complete"));
  return SharedResult<>::completed();
}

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

NetworkSharingSettings::NetworkSharingSettings(ServiceContainer&, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("network-sharing-settings"));
  setFixedHeight(0);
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

}  // namespace zelk::app
