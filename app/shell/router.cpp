#include "app/shell/router.h"

#include <QLabel>
#include <QPointer>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "app/pages/connections_page_wiring.h"
#include "app/pages/dashboard_wiring.h"
#include "app/pages/deployment_screen_wiring.h"
#include "app/pages/node_groups_wiring.h"
#include "app/pages/nodes_page_wiring.h"
#include "app/pages/policy_page_wiring.h"
#include "app/pages/process_rules_page_wiring.h"
#include "app/pages/settings_page_wiring.h"
#include "app/placeholders/placeholders.h"
#include "core/base/error_text.h"
#include "core/diagnostics/connection_log.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/nodes/screens/nodes_screen.h"
#include "features/promotion/providers/promotion_provider.h"
#include "features/promotion/screens/promotion_screen.h"
#include "features/traffic/screens/traffic_screen.h"
#include "ui/services/neighbour_services.h"

namespace zelk {

RouteLocation RouteLocation::parse(const QString& location) {
  const QUrl url(location);
  RouteLocation parsed;
  parsed.path = url.path();
  if (parsed.path.isEmpty() || parsed.path == QStringLiteral("/"))
    parsed.path = QString::fromLatin1(Router::kInitialLocation);
  for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
    parsed.query.insert(key, value);
  return parsed;
}

QString RouteLocation::toString() const {
  if (query.isEmpty()) return path;
  QUrlQuery q;
  for (auto it = query.cbegin(); it != query.cend(); ++it) q.addQueryItem(it.key(), it.value());
  return path + QLatin1Char('?') + q.toString(QUrl::FullyEncoded);
}

namespace {

[[maybe_unused]] Router::PageBuilder placeholder(const char* english, const char* chinese) {
  return [english, chinese](const RouteLocation&, QWidget* parent) {
    return app::makePlaceholderPage(QString::fromUtf8(english), QString::fromUtf8(chinese), parent);
  };
}

QList<Router::Route> applicationRoutes(ServiceContainer& services) {
  const std::shared_ptr<const bool> alive = services.liveness();
  ServiceContainer* container = &services;
  return {
      {QStringLiteral("/home"),
       [container](const RouteLocation&, QWidget* parent) -> QWidget* {
         if (QWidget* page = makeDashboardScreen(*container, Clock::system(), parent)) return page;
         return app::makePlaceholderPage(QStringLiteral("Home"), QString::fromUtf8("首页"), parent);
       },
       {}},
      {QStringLiteral("/nodes"),
       [container](const RouteLocation& location, QWidget* parent) -> QWidget* {
         // The nodes page opens on the tab its location names.
         QWidget* page =
             hasConnectionServices(*container)
                 ? static_cast<QWidget*>(createNodesScreen(
                       *container,
                       [container](const QString& target) { routerProvider(*container).go(target); },
                       location.query.value(QStringLiteral("tab")), parent))
                 : app::makePlaceholderPage(QStringLiteral("Nodes"), QString::fromUtf8("节点"), parent);
         page->setProperty("initialTab", location.query.value(QStringLiteral("tab")));
         return page;
       },
       {}},
      {QStringLiteral("/policy"),
       [container](const RouteLocation&, QWidget* parent) -> QWidget* {
         return createPolicyScreen(*container, parent);
       },
       [alive, container]() {
         if (!*alive) return SharedResult<bool>::completed(true);
         return container->get<app::PolicyEditorActions>().confirmDiscard();
       }},
      {QStringLiteral("/node-groups"),
       [container](const RouteLocation&, QWidget* parent) -> QWidget* {
         return createNodeGroupsScreen(
             *container, [container](const QString& target) { routerProvider(*container).go(target); },
             parent);
       },
       {}},
      {QStringLiteral("/process-rules"),
       [container](const RouteLocation&, QWidget* parent) -> QWidget* {
         return createProcessRulesScreen(*container, parent);
       },
       {}},
      {QStringLiteral("/connections"),
       [container](const RouteLocation&, QWidget* parent) -> QWidget* {
         return createConnectionsScreen(*container, Clock::system(), parent);
       },
       {}},
      {QStringLiteral("/traffic"),
       [container](const RouteLocation&, QWidget* parent) -> QWidget* {
         return TrafficScreen::create(*container, Clock::system(), parent);
       },
       {}},
      {QStringLiteral("/deployment"),
       [container](const RouteLocation&, QWidget* parent) -> QWidget* {
         return createDeploymentScreen(
             *container, [container](const QString& target) { routerProvider(*container).go(target); },
             parent);
       },
       {}},
      {QStringLiteral("/promotion"),
       [container](const RouteLocation&, QWidget* parent) -> QWidget* {
         return new PromotionScreen(promotionRepositoryProvider(*container), {}, {}, parent);
       },
       {}},
      {QStringLiteral("/settings"),
       [container](const RouteLocation&, QWidget* parent) -> QWidget* {
         return createSettingsScreen(*container, parent);
       },
       {}},
  };
}

}  // namespace

Router::Router(ServiceContainer& services) : Router(applicationRoutes(services)) {}

Router::Router(QList<Route> routes)
    : m_routes(std::move(routes)), m_location(RouteLocation::parse(QString::fromLatin1(kInitialLocation))) {}

const Router::Route* Router::routeFor(const QString& path) const {
  for (const Route& route : m_routes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

const Router::Route* Router::currentRoute() const { return routeFor(m_location.path); }

SharedResult<bool> Router::go(const QString& location) {
  return SharedResult<bool>::run(
      navigate(QPointer<Router>(this), RouteLocation::parse(location), m_navigation.next()));
}

QCoro::Task<bool> Router::navigate(QPointer<Router> self, RouteLocation target, std::uint64_t ticket) {
  const Route* current = self->currentRoute();
  if (current != nullptr && current->canLeave && target.path != self->m_location.path) {
    auto canLeaveStep = current->canLeave();
    const bool mayLeave = co_await canLeaveStep;
    if (self.isNull() || !mayLeave || !self->m_navigation.isCurrent(ticket)) co_return false;
  }
  self->m_location = std::move(target);
  emit self->locationChanged();
  co_return true;
}

namespace {

// The router's own page: a message and the location, as plain text.
QWidget* routerErrorPage(const QString& message, const RouteLocation& location, QWidget* parent) {
  auto* page = new QWidget(parent);
  page->setObjectName(QStringLiteral("routerErrorPage"));
  auto* column = new QVBoxLayout(page);
  auto* text = new QLabel(message + QStringLiteral("\n") + location.toString(), page);
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  column->addWidget(text);
  return page;
}

}  // namespace

QWidget* Router::buildPage(const RouteLocation& location, QWidget* parent) const {
  const Route* route = routeFor(location.path);
  if (route == nullptr) {
    return routerErrorPage(
        DesktopI18nContext::tr(parent, QStringLiteral("Page not found"), QString::fromUtf8("页面不存在")),
        location, parent);
  }
  // A page that cannot be made must not leave the shell between two pages:
  // the navigation has already happened, so the shell shows why instead.
  std::exception_ptr failure;
  try {
    return route->build(location, parent);
  } catch (...) {
    failure = std::current_exception();
  }
  const QString reason = errorText(failure);
  ConnectionLog::instance().record(LogLevel::Error, QStringLiteral("application"),
                                   QStringLiteral("Page ") + location.toString() +
                                       QStringLiteral(" could not be opened: ") + reason + QLatin1Char('\n'));
  return routerErrorPage(DesktopI18nContext::tr(parent, QStringLiteral("This page could not be opened"),
                                                QString::fromUtf8("无法打开此页面")) +
                             QStringLiteral(": ") + reason,
                         location, parent);
}

Router& routerProvider(ServiceContainer& services) { return services.get<Router>(); }

}  // namespace zelk
