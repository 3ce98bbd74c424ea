// Local network sharing in the real program: the sidebar footer and the
// settings section over the real sharing service, driven over the
// accessibility bus. This build has no sharing core beside the program and
// no background service, so switching on fails with the service's message.
#include <gtest/gtest.h>

#include "tests/e2e/started_program.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/zelk_program.h"

namespace zelk::e2e {
namespace {

using role::kButton;
using role::kCheckBox;

TEST(NetworkSharing, FooterAndSettingsShowAndDriveTheService) {
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startAttached(zelk, ui));
  ASSERT_TRUE(ui.declineFirstUseOffer()) << ui.failure().toStdString() << ui.dump().toStdString();

  // The footer: sharing off once the stored settings are read.
  const auto label = ui.waitFor({.name = QStringLiteral("Local sharing"), .role = kButton});
  ASSERT_TRUE(label) << ui.failure().toStdString();
  ASSERT_TRUE(pollUntil([&] { return ui.info(*label).description == QStringLiteral("Sharing off"); }))
      << ui.info(*label).description.toStdString();
  const Find quick{.name = QStringLiteral("Share local network"), .role = kCheckBox};
  const auto quickSwitch = ui.waitFor(quick);
  ASSERT_TRUE(quickSwitch) << ui.dump().toStdString();
  ASSERT_TRUE(pollUntil([&] { return ui.info(*quickSwitch).enabled; })) << ui.dump().toStdString();
  EXPECT_FALSE(ui.info(*quickSwitch).checked);

  // A click on the label opens the settings with the sharing section; there
  // is no background service to offer here.
  ASSERT_TRUE(ui.activate(*label));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Allow LAN access"), .role = kCheckBox}))
      << ui.dump().toStdString();
  EXPECT_TRUE(ui.find({.name = QStringLiteral("Local network sharing")})) << ui.dump().toStdString();
  EXPECT_FALSE(ui.find({.name = QStringLiteral("Run as a system service"), .role = kCheckBox}));

  // No link leaves through this computer: switching on asks first, and
  // "Cancel" leaves sharing off.
  ASSERT_TRUE(ui.activate(*quickSwitch));
  const auto cancel = ui.waitFor({.name = QStringLiteral("Cancel"), .role = kButton});
  ASSERT_TRUE(cancel) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*cancel));
  ASSERT_TRUE(ui.waitGone({.name = QStringLiteral("Continue"), .role = kButton})) << ui.dump().toStdString();
  EXPECT_FALSE(ui.info(*quickSwitch).checked);

  // LAN access checks the subnets it is given.
  const auto field =
      ui.waitFor({.name = QStringLiteral("Allowed LAN subnets"), .role = QStringLiteral("text")});
  ASSERT_TRUE(field) << ui.dump().toStdString();
  ASSERT_TRUE(ui.type(*field, QStringLiteral("10.0.0.0/7")));
  const auto lan = ui.waitFor({.name = QStringLiteral("Allow LAN access"), .role = kCheckBox});
  ASSERT_TRUE(lan);
  ASSERT_TRUE(ui.activate(*lan));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Only private LAN subnets are allowed")}))
      << ui.dump().toStdString();
  EXPECT_FALSE(ui.info(*lan).checked);
  ASSERT_TRUE(ui.click(*field));
  ui.key({QStringLiteral("ctrl+a"), QStringLiteral("BackSpace")});
  ASSERT_TRUE(ui.type(*field, QStringLiteral("192.168.8.0/24")));
  ASSERT_TRUE(ui.activate(*lan));
  ASSERT_TRUE(pollUntil([&] { return ui.info(*lan).checked; })) << ui.dump().toStdString();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
}

}  // namespace
}  // namespace zelk::e2e
