#pragma once

#include <cstdlib>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/secure_storage.h"
#include "features/deployment/models/deployment_stored_list.h"
#include "tests/e2e/started_program.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/zelk_program.h"
#include "tests/support/task_runner.h"

namespace zelk::e2e {

// Writes the server list into the program's secure store before it starts.
inline void storeServers(const std::vector<DeploymentServer>& servers) {
  SecureStorage store;
  SharedResult<> writing =
      store.writeDeployments(QString::fromStdString(writeStoredDeploymentServers(servers)));
  ASSERT_TRUE(test::settle(writing));
  ASSERT_FALSE(writing.isFailed());
}

// The server list the program left in its secure store.
inline std::vector<DeploymentServer> storedServers() {
  SecureStorage store;
  SharedResult<std::optional<QString>> reading = store.readDeployments();
  EXPECT_TRUE(test::settle(reading));
  if (reading.isFailed() || !reading.get()) return {};
  return readStoredDeploymentServers(reading.get()->toStdString());
}

// The last control of that name and role in reading order: a dialog's button
// rather than the page's one beneath it.
inline std::optional<Control> lastOf(UiDriver& ui, const QString& name, const QString& role) {
  std::optional<Control> found;
  for (const ControlInfo& info : ui.tree()) {
    if (info.name == name && info.role == role && info.showing) found = info.control;
  }
  return found;
}

// The action button of the link row whose name cell reads `linkName`: the
// button of that name on the row's line.
inline std::optional<Control> rowAction(UiDriver& ui, const QString& linkName, const QString& action) {
  const QList<ControlInfo> all = ui.tree();
  std::optional<QRect> row;
  for (const ControlInfo& info : all) {
    if (info.showing && info.name == linkName && info.role != role::kButton) row = info.extents;
  }
  if (!row) return std::nullopt;
  // The row's buttons (32 pixels high) and its name share their middle line.
  for (const ControlInfo& info : all) {
    if (info.showing && info.name == action && info.role == role::kButton &&
        std::abs(info.extents.center().y() - row->center().y()) <= 8)
      return info.control;
  }
  return std::nullopt;
}

// Presses the action of a link row, waiting for the row to show it.
inline void pressRowAction(UiDriver& ui, const QString& linkName, const QString& action) {
  std::optional<Control> button;
  ASSERT_TRUE(test::waitUntil([&] { return (button = rowAction(ui, linkName, action)).has_value(); }))
      << action.toStdString() << " of " << linkName.toStdString() << "\n"
      << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*button));
}

// Starts the program in a fresh home, with `extra` added to its
// environment, and opens the deployment page.
inline void openDeploymentPage(UiDriver& ui, ZelkProgram& zelk, const QMap<QString, QString>& extra = {}) {
  ASSERT_NO_FATAL_FAILURE(startAttached(zelk, ui, extra));
  ASSERT_TRUE(ui.declineFirstUseOffer()) << ui.failure().toStdString() << ui.dump().toStdString();
  const auto entry = ui.waitFor({.name = QStringLiteral("Deployment"), .role = role::kButton});
  ASSERT_TRUE(entry) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*entry));
}

}  // namespace zelk::e2e
