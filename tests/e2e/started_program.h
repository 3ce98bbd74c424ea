#pragma once

#include <QMap>
#include <QString>

#include <gtest/gtest.h>

#include "tests/e2e/ui_driver.h"
#include "tests/e2e/zelk_program.h"

namespace zelk::e2e {

// Starts the program on the driver's display, with `extra` added to its
// environment, and attaches the driver to it.
inline void startAttached(ZelkProgram& zelk, UiDriver& ui, const QMap<QString, QString>& extra = {}) {
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  QMap<QString, QString> environment = ui.programEnvironment();
  environment.insert(extra);
  zelk.start({}, environment);
  ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
  ASSERT_TRUE(ui.attach(zelk.running())) << ui.failure().toStdString() << zelk.errors().toStdString();
}

}  // namespace zelk::e2e
