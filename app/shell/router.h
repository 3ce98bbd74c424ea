#pragma once

#include <functional>
#include <optional>

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include "core/base/generation.h"
#include "core/base/service_container.h"
#include "core/base/shared_result.h"

class QWidget;

namespace zelk {

// A location of the router: the path (what routes match and what the shell
// shows as selected) and its query parameters.
struct RouteLocation {
  QString path;
  QMap<QString, QString> query;

  // "/" and an empty text become the initial location "/home".
  static RouteLocation parse(const QString& location);
  QString toString() const;
  bool operator==(const RouteLocation&) const = default;
};

// The application's router: a table of paths to page builders inside one
// shell. Every navigation replaces the page in the shell; nothing stacks.
class Router : public QObject {
  Q_OBJECT
 public:
  using PageBuilder = std::function<QWidget*(const RouteLocation& location, QWidget* parent)>;
  // Asked before the route's page is left; false keeps the page.
  using LeaveGuard = std::function<SharedResult<bool>()>;
  struct Route {
    QString path;
    PageBuilder build;
    LeaveGuard canLeave;
  };

  static constexpr const char* kInitialLocation = "/home";

  // The application's route table, its pages from the container.
  explicit Router(ServiceContainer& services);
  explicit Router(QList<Route> routes);

  const RouteLocation& location() const { return m_location; }
  // The route of the current location; none for a location outside the table.
  const Route* currentRoute() const;
  const QList<Route>& routes() const { return m_routes; }

  // Navigates to a location; yields whether the page changed hands (false
  // when the current page refused to be left or a newer navigation won).
  SharedResult<bool> go(const QString& location);

  // The page for a location: the route's page, or the router's own error page
  // for a location outside the table or a page whose builder failed (logged).
  QWidget* buildPage(const RouteLocation& location, QWidget* parent) const;

 signals:
  void locationChanged();

 private:
  static QCoro::Task<bool> navigate(QPointer<Router> self, RouteLocation target, std::uint64_t ticket);
  const Route* routeFor(const QString& path) const;

  QList<Route> m_routes;
  RouteLocation m_location;
  Generation m_navigation;
};

// The router of the application, made on the container's first read of it.
Router& routerProvider(ServiceContainer& services);

}  // namespace zelk
