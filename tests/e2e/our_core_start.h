#pragma once

#include <gtest/gtest.h>

#include "tests/e2e/ui_driver.h"
#include "tests/e2e/zelk_program.h"

namespace zelk::e2e {

// Starts the program on the driver's display with our core program as its
// core (ZELK_TEST_CORE, defined by the case's target) and attaches to it.
inline void startOnOurCore(ZelkProgram& zelk, UiDriver& ui) {
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  QMap<QString, QString> environment = ui.programEnvironment();
  environment.insert(QStringLiteral("TARNO_MIHOMO_PATH"), QStringLiteral(ZELK_TEST_CORE));
  zelk.start({}, environment);
  ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
  ASSERT_TRUE(ui.attach(zelk.running())) << ui.failure().toStdString() << zelk.errors().toStdString();
}

}  // namespace zelk::e2e
