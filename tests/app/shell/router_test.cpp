/*
 * Checks how a location string turns into a page: parsing into path and query, the route table,
 * the shell that shows the page and marks its sidebar entry, the question asked before the policy
 * page is left, and the fade between pages. The RouterTest cases get a router from the service
 * container or build one over a small table, and those that look at pages put a DesktopShell on
 * it. Navigation gives a result, so they settle go() before reading the router or the shell. The
 * parse and fade curve tests need neither services nor widgets.
 */
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QWidget>

#include "app/shell/desktop_shell.h"
#include "app/shell/page_transition.h"
#include "app/shell/router.h"
#include "app/shell/sidebar.h"
#include "features/promotion/screens/promotion_screen.h"
#include "tests/app/shell/shell_fixture.h"
#include "ui/services/neighbour_services.h"

namespace zelk {
namespace {

class RouterTest : public test::ShellFixture {};

TEST(RouteLocationTest, ParsesPathAndQuery) {
  // Both "/" and the empty string parse to /home, so neither leaves an empty path to look up.
  // Query values are compared after decoding: a%20b goes in and "a b" comes out.
  struct Case {
    const char* name;
    const char* location;
    const char* path;
    QMap<QString, QString> query;
  } cases[] = {
      {"the root goes home", "/", "/home", {}},
      {"nothing goes home", "", "/home", {}},
      {"a plain path", "/traffic", "/traffic", {}},
      {"a query parameter", "/nodes?tab=subscriptions", "/nodes", {{"tab", "subscriptions"}}},
      {"an encoded value", "/nodes?tab=a%20b", "/nodes", {{"tab", "a b"}}},
  };
  for (const Case& c : cases) {
    const RouteLocation parsed = RouteLocation::parse(QString::fromLatin1(c.location));
    EXPECT_EQ(parsed.path, QString::fromLatin1(c.path)) << c.name;
    EXPECT_EQ(parsed.query, c.query) << c.name;
  }
}

TEST_F(RouterTest, ALocationWithQueryGivesThePageItsTabAndTheShellThePath) {
  Router& router = routerProvider(services);
  DesktopShell shell(services, router);
  EXPECT_EQ(shell.location(), QStringLiteral("/home")) << "the application starts at home";
  test::settle(router.go("/nodes?tab=subscriptions"));
  EXPECT_EQ(shell.location(), QStringLiteral("/nodes"));
  ASSERT_NE(shell.currentPage(), nullptr);
  // The query does not show in shell.location(); the page carries the tab as its initialTab
  // property.
  EXPECT_EQ(shell.currentPage()->property("initialTab").toString(), QStringLiteral("subscriptions"));
  EXPECT_EQ(shell.sidebar()->selectedPath(), std::optional<QString>("/nodes"));

  test::settle(router.go("/"));
  EXPECT_EQ(router.location().path, QStringLiteral("/home"));
  EXPECT_EQ(shell.sidebar()->selectedPath(), std::optional<QString>("/home"));

  // A location outside the table: the router's own page, no entry selected.
  test::settle(router.go("/nowhere"));
  EXPECT_EQ(shell.currentPage()->objectName(), QStringLiteral("routerErrorPage"));
  EXPECT_EQ(shell.sidebar()->selectedPath(), std::nullopt);
}

TEST_F(RouterTest, EveryRouteOfTheTableBuildsAPage) {
  Router& router = routerProvider(services);
  QStringList paths;
  for (const Router::Route& route : router.routes()) paths << route.path;
  // The lists are compared in order, so adding, removing or moving a route means changing this one
  // too. The loop below checks one direction only: each sidebar entry needs a route, while a route
  // may do without an entry.
  EXPECT_EQ(paths, (QStringList{"/home", "/nodes", "/policy", "/node-groups", "/process-rules",
                                "/connections", "/traffic", "/deployment", "/promotion", "/settings"}));
  for (const NavSection& section : sidebarSections()) {
    for (const NavEntry& entry : section.entries)
      EXPECT_TRUE(paths.contains(entry.path)) << entry.path.toStdString();
  }
}

TEST_F(RouterTest, ThePromotionsRouteShowsThePromotionsPage) {
  Router& router = routerProvider(services);
  DesktopShell shell(services, router);
  test::settle(router.go("/promotion"));
  EXPECT_NE(qobject_cast<PromotionScreen*>(shell.currentPage()), nullptr);
}

// Counts the questions and answers each at once with `answer`, where false means stay on the page.
// The result is already completed, so no dialog has to be served.
class KeepEditing final : public app::PolicyEditorActions {
 public:
  int asked = 0;
  bool answer = false;
  SharedResult<bool> confirmDiscard() override {
    ++asked;
    return SharedResult<bool>::completed(answer);
  }
};

TEST_F(RouterTest, LeavingThePolicyPageAsksFirst) {
  auto& editor =
      static_cast<KeepEditing&>(services.set<app::PolicyEditorActions>(std::make_unique<KeepEditing>()));
  Router& router = routerProvider(services);
  test::settle(router.go("/policy"));
  auto stay = router.go("/traffic");
  ASSERT_TRUE(test::settle(stay));
  // A refused navigation is a completed result with the value false, not a failed or pending one.
  EXPECT_FALSE(stay.get());
  EXPECT_EQ(router.location().path, QStringLiteral("/policy"));
  // Navigating to the same page is no leaving.
  test::settle(router.go("/policy"));
  // Only the attempt to reach /traffic has asked so far; entering /policy and going to it again
  // added nothing.
  EXPECT_EQ(editor.asked, 1);
  editor.answer = true;
  test::settle(router.go("/traffic"));
  EXPECT_EQ(router.location().path, QStringLiteral("/traffic"));
}

TEST_F(RouterTest, EveryPageIsWhollyOpaqueOnceItsFadeEnds) {
  // The first route makes a bare widget without an object name, which is why its case expects an
  // empty one. The second throws while the page is being made.
  Router router({{QStringLiteral("/home"),
                  [](const RouteLocation&, QWidget* parent) { return new QWidget(parent); },
                  {}},
                 {QStringLiteral("/broken"),
                  [](const RouteLocation&, QWidget*) -> QWidget* { throw std::runtime_error("no services"); },
                  {}}});
  DesktopShell shell(services, router);
  showAndSettle(shell, {1000, 700});
  struct Case {
    const char* name;
    const char* location;
    const char* page;  // objectName of the page shown, or empty for the route's own
  } cases[] = {
      {"a page that cannot be made shows why", "/broken", "routerErrorPage"},
      {"a page after it", "/home", ""},
      {"a location outside the table", "/nowhere", "routerErrorPage"},
      {"the broken page again, from the error page", "/broken", "routerErrorPage"},
  };
  // One shell walks through the cases in order, so each starts from the page the one before it
  // left, and the last leaves the error page that is read after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::settle(router.go(QString::fromLatin1(c.location)));
    // Jumps the fade to its end and delivers the deferred deletes; before that the replaced page
    // could still be a child of the page area.
    finishPageFade(shell);
    QWidget* page = shell.currentPage();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->objectName(), QString::fromLatin1(c.page));
    const auto* fade = qobject_cast<QGraphicsOpacityEffect*>(page->graphicsEffect());
    // No effect at all counts as opaque. An effect of another class leaves `fade` null, fails, and
    // is reported as -1.
    EXPECT_TRUE(page->graphicsEffect() == nullptr || (fade != nullptr && fade->opacity() == 1.0))
        << "the page stays at opacity " << (fade != nullptr ? fade->opacity() : -1);
    const QList<QWidget*> shown =
        shell.findChild<QWidget*>("pageArea")->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    EXPECT_EQ(shown, QList<QWidget*>{page}) << "the page it replaced is still there";
  }
  ASSERT_NE(shell.currentPage()->findChild<QLabel*>(), nullptr);
  EXPECT_TRUE(shell.currentPage()->findChild<QLabel*>()->text().contains(QStringLiteral("no services")));
}

TEST(PageTransition, FadesTheOldPageOutBeforeTheNewOneComesIn) {
  // Each half of the time has its own cubic curve. At page 0.75 the second half is half done: 1 -
  // (1 - 0.5)^3 = 0.875. At covering 0.25 the first half is half done: 1 - 0.5^3 = 0.875.
  struct Case {
    const char* name;
    double page;
    double covering;
    double opacity;
  } cases[] = {
      {"an incoming page is invisible in the first half", 0.5, 0, 0},
      {"and fully there at the end", 1, 0, 1},
      {"it eases out: fast at first", 0.75, 0, 1 - 0.125},
      {"a covered page starts opaque", 1, 0, 1},
      {"and is gone at half time", 1, 0.5, 0},
      {"it eases in: slow at first", 1, 0.25, 1 - 0.125},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(desktopSequentialPageTransition(c.page, c.covering), c.opacity, 1e-9) << c.name;
  }
  EXPECT_EQ(kPageTransitionMs, 220);
}

}  // namespace
}  // namespace zelk
