// The routing screens of the real program, driven over the accessibility bus.
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/e2e/file_dialog.h"
#include "tests/e2e/started_program.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/zelk_program.h"

namespace zelk::e2e {
namespace {

using role::kButton;

// A fresh installation declines the first-use offer; a later start has none.
void startAndAttach(ZelkProgram& zelk, UiDriver& ui, bool fresh = true) {
  // A fatal ASSERT in a helper returns from that helper alone, so each call is wrapped in
  // ASSERT_NO_FATAL_FAILURE to end the caller as well.
  ASSERT_NO_FATAL_FAILURE(startAttached(zelk, ui));
  if (fresh) {
    ASSERT_TRUE(ui.declineFirstUseOffer()) << ui.failure().toStdString() << ui.dump().toStdString();
  }
}

void openPolicyPage(UiDriver& ui) {
  const auto entry = ui.waitFor({.name = QStringLiteral("Routing Policy"), .role = kButton});
  ASSERT_TRUE(entry) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*entry));
  // The title differs from the entry's "Routing Policy", so finding it shows that the page opened
  // and not merely that the entry exists.
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Routing policies")})) << ui.failure().toStdString();
}

void pressButton(UiDriver& ui, const QString& name) {
  const auto button = ui.waitFor({.name = name, .role = kButton});
  ASSERT_TRUE(button) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*button));
}

// Returns once the process has ended, or fails after 30 seconds. A second start in the same test
// relies on this, as it must read what the first one stored. The exit code is not checked here.
void requestShutdown(ZelkProgram& zelk) {
  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
}

// A user creates a policy, gives it a rule and saves it; after a restart the
// policy is listed and opens with its rule.
TEST(RoutingScreens, ANewPolicyWithARuleIsSaved) {
  {
    // The block destroys the first driver and program before the second pair is made. Within a
    // pair the driver is declared first, so the program, which runs on the driver's display, is
    // destroyed before it.
    UiDriver ui;
    ZelkProgram zelk;
    ASSERT_NO_FATAL_FAILURE(startAndAttach(zelk, ui));
    ASSERT_NO_FATAL_FAILURE(openPolicyPage(ui));
    ASSERT_NO_FATAL_FAILURE(pressButton(ui, QStringLiteral("New policy")));
    // The trailing asterisk marks unsaved changes; the same title without it is awaited after
    // saving.
    ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Editing · New policy *")})) << ui.failure().toStdString();
    ASSERT_NO_FATAL_FAILURE(pressButton(ui, QStringLiteral("Add the first rule")));
    const auto value = ui.waitFor({.name = QStringLiteral("Match value"), .role = QStringLiteral("text")});
    ASSERT_TRUE(value) << ui.failure().toStdString() << ui.dump().toStdString();
    ASSERT_TRUE(ui.type(*value, QStringLiteral("google")));
    ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Custom routing rules · 1 rule")}))
        << ui.failure().toStdString();
    ASSERT_NO_FATAL_FAILURE(pressButton(ui, QStringLiteral("Save policy")));
    // Both the message and the title without its asterisk must show before the shutdown is
    // requested, so the program is not ended in the middle of a save.
    ASSERT_TRUE(ui.waitFor({.name = QString::fromUtf8("Saved 「New policy」")}))
        << ui.failure().toStdString() << ui.dump().toStdString();
    ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Editing · New policy")})) << ui.failure().toStdString();
    requestShutdown(zelk);
  }
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startAndAttach(zelk, ui, false));
  ASSERT_NO_FATAL_FAILURE(openPolicyPage(ui));
  // The saved policy's tile (not the "New policy" button).
  std::optional<Control> tile;
  // The button has the same name as the tile, so the wait can end on the button alone while the
  // list is still being filled; a second pass looks again. The wait's result is ignored because
  // the assertion after the loop reports a missing tile.
  for (int attempt = 0; attempt < 2 && !tile; ++attempt) {
    ui.waitFor({.name = QStringLiteral("New policy")});
    for (const Control& c : ui.findAll({.name = QStringLiteral("New policy")})) {
      if (ui.info(c).role != kButton) tile = c;
    }
  }
  ASSERT_TRUE(tile) << ui.dump().toStdString();
  ASSERT_TRUE(ui.click(*tile));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Editing · New policy")})) << ui.failure().toStdString();
  const auto value = ui.waitFor({.name = QStringLiteral("Match value"), .role = QStringLiteral("text")});
  ASSERT_TRUE(value) << ui.failure().toStdString();
  EXPECT_EQ(ui.text(*value), QStringLiteral("google"));
  requestShutdown(zelk);
}


// A saved policy exported to a file through the real save dialog, then read
// back through the open dialog as a new draft with the same rule.
TEST(RoutingScreens, ExportThenImportThroughTheFileDialogs) {
  // Declared before the program, so the folder is removed only after the program is gone. It
  // starts empty, so the export meets no existing file.
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString file = folder.filePath(QStringLiteral("exported.json"));
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startAndAttach(zelk, ui));
  ASSERT_NO_FATAL_FAILURE(openPolicyPage(ui));
  ASSERT_NO_FATAL_FAILURE(pressButton(ui, QStringLiteral("New policy")));
  ASSERT_NO_FATAL_FAILURE(pressButton(ui, QStringLiteral("Add the first rule")));
  const auto value = ui.waitFor({.name = QStringLiteral("Match value"), .role = QStringLiteral("text")});
  ASSERT_TRUE(value) << ui.failure().toStdString();
  ASSERT_TRUE(ui.type(*value, QStringLiteral("exported-rule")));
  ASSERT_NO_FATAL_FAILURE(pressButton(ui, QStringLiteral("Save policy")));
  // This wait also matters for the import below: the title with an asterisk expected there could
  // otherwise match this first draft before it was saved.
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Editing · New policy")})) << ui.failure().toStdString();

  ASSERT_NO_FATAL_FAILURE(pressButton(ui, QStringLiteral("Export configuration")));
  ASSERT_NO_FATAL_FAILURE(chooseFile(ui, file));
  // The message ends with the full path, so a dialog that returned another name or folder fails
  // here, before the file is read.
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Configuration exported to ") + file}))
      << ui.failure().toStdString() << ui.dump().toStdString();
  QFile written(file);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_TRUE(written.readAll().contains("exported-rule"));

  ASSERT_NO_FATAL_FAILURE(pressButton(ui, QStringLiteral("Import configuration")));
  ASSERT_NO_FATAL_FAILURE(chooseFile(ui, file));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Configuration imported. Review and save it.")}))
      << ui.failure().toStdString() << ui.dump().toStdString();
  // The imported rule has the same value as the saved one, so the field's text alone could not
  // tell them apart; the asterisk shows that a draft is open.
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Editing · New policy *")})) << ui.failure().toStdString();
  const auto imported = ui.waitFor({.name = QStringLiteral("Match value"), .role = QStringLiteral("text")});
  ASSERT_TRUE(imported) << ui.failure().toStdString();
  EXPECT_EQ(ui.text(*imported), QStringLiteral("exported-rule"));
  // The imported draft is still unsaved here, and the program must end within the time limit all
  // the same.
  requestShutdown(zelk);
}

}  // namespace
}  // namespace zelk::e2e
