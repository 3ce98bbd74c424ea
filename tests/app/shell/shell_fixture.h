#pragma once

#include <QApplication>
#include <QDir>
#include <QTest>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include "app/placeholders/placeholders.h"
#include "app/providers/app_providers.h"
#include "core/base/fake_clock.h"
#include "core/storage/box_store.h"
#include "features/deployment/services/deployment_service.h"
#include "features/network_sharing/network_sharing_providers.h"
#include "tests/support/fake_services.h"
#include "tests/support/fake_window.h"
#include "tests/support/screenshot_check.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"
#include "ui/theme/theme.h"
#include "ui/window/main_window.h"

namespace zelk::test {

// A container with the stand-ins and hand-set lists and view model, over an
// open "settings" box in the sandbox.
class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    openStorage();
    registerDeploymentProvider(services);
    registerNetworkSharingServices(services, clock, nullptr);
    app::registerConnectionProviders(services, clock);
    vm = &static_cast<FakeStatusCardVm&>(
        services.set<app::StatusCardVmSource>(std::make_unique<FakeStatusCardVm>()));
    nodes = &static_cast<FakeList<app::NodesState>&>(
        services.set<app::NodesState>(std::make_unique<FakeList<app::NodesState>>()));
    subscriptions = &static_cast<FakeList<app::SubscriptionsState>&>(
        services.set<app::SubscriptionsState>(std::make_unique<FakeList<app::SubscriptionsState>>()));
    services.set<app::FreeSubscriptionCatalogService>(
        std::make_unique<app::FreeSubscriptionCatalogService>());
    // The real nodes pages reach the connection controller, which drives the system proxy.
    services.set<SystemProxy>(std::make_unique<FakeSystemProxy>());
    // The window's automatic update check reaches the update services.
    services.set<app::CoreSupervisor>(std::make_unique<FakeCoreSupervisor>());
  }
  void TearDown() override { installMainWindowEnvironment({}); }

  // The theme, the window's environment and the boxes start-up opens, in the sandbox.
  void openStorage() {
    AppTheme::dark().apply(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    installMainWindowEnvironment({&window, &displays, &clock, nullptr});
    BoxStore::instance().setFolder(sandboxRoot() + "/Documents");
    for (const char* name : {"settings", "nodes_cache", "subscriptions", "process_rules"}) {
      await([name]() -> QCoro::Task<> {
        auto opening = BoxStore::instance().open(QString::fromLatin1(name));
        co_await opening;
      }());
    }
  }

  static QString saveScreenshot(QWidget& widget, const QString& name) {
    return test::checkedScreenshot(widget, name);
  }
  // Runs the shell's page fade to its end at once, as its last frame would.
  static void finishPageFade(QWidget& shell) {
    for (auto* fade : shell.findChildren<QVariantAnimation*>(Qt::FindDirectChildrenOnly)) {
      if (fade->state() == QAbstractAnimation::Running) fade->setCurrentTime(fade->totalDuration());
    }
    drainEvents();
    // The page it replaced goes with the next turn of the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  static void showAndSettle(QWidget& widget, QSize size) {
    widget.resize(size);
    widget.show();
    if (!QTest::qWaitForWindowExposed(&widget)) qWarning("window not exposed");
    drainEvents();
  }

  FakeClock clock;
  FakeWindowFacility window;
  FakeDisplayList displays;
  ServiceContainer services;
  FakeStatusCardVm* vm = nullptr;
  FakeList<app::NodesState>* nodes = nullptr;
  FakeList<app::SubscriptionsState>* subscriptions = nullptr;
};

}  // namespace zelk::test
