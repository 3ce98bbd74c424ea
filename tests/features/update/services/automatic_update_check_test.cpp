/*
 * Drives the automatic checker through a real UpdateManager, with a fake updater beneath it and a
 * fake clock beside it, so a test decides when a request ends and how much time passes. A trigger
 * enters at the checker, reaches the updater through the manager as a recorded request, and comes
 * out as a version in the rig's dialog list. The rig's switches are read through callbacks, so
 * flipping one between triggers changes what the next trigger sees.
 */
#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "features/update/services/automatic_update_check.h"
#include "features/update/services/update_manager.h"
#include "tests/features/update/support/fake_updater.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using test::FakeUpdater;
using test::release;

// Declaration order matters: the manager is built from the updater, and the checker from the
// manager and the clock. The callbacks capture this, so a rig must stay where it was built.
struct CheckRig {
  FakeClock clock;
  FakeUpdater updater;
  UpdateManager manager{updater, {}, {}};
  bool shown = true;
  bool autoCheck = true;
  bool autoDownload = false;
  // Three states: true and false are answers, while nullopt makes the visibility question itself
  // fail.
  std::optional<bool> visible = true;
  QStringList dialogs;  // versions shown
  AutomaticUpdateChecker checker{
      manager,
      {[this] { return shown; }, [this] { return autoCheck; }, [this] { return autoDownload; },
       [this] {
         if (visible) return SharedResult<bool>::completed(*visible);
         return SharedResult<bool>::failed(std::make_exception_ptr(std::runtime_error("no window manager")));
       },
       [this](const UpdateInfo& info) {
         // As the dialog does: the shown release counts as offered.
         manager.offeredIdentities().insert(UpdateManager::identity(info));
         dialogs.append(info.latestVersion);
         return SharedResult<>::completed();
       }},
      clock};

  // A trigger whose check, when one is sent, answers `info`.
  void trigger(const std::optional<UpdateInfo>& info = std::nullopt) {
    // Only a request sent by this very trigger may be answered. Without the count, a trigger that
    // sends nothing would complete an older request again, or call last() on an empty list.
    const qsizetype before = updater.checks.size();
    auto done = checker.check();
    if (updater.checks.size() > before && info) updater.checks.last().complete(*info);
    (void)done;
  }
};

TEST(AutomaticUpdateCheckTest, AsksAtMostOnceAMinuteAndOffersEachReleaseOnce) {
  CheckRig rig;
  rig.trigger(release("2"));
  EXPECT_EQ(rig.updater.checks.size(), 1);
  EXPECT_EQ(rig.dialogs, QStringList{"2"});
  rig.clock.advance(Millis(10'000));
  rig.trigger(release("2"));
  EXPECT_EQ(rig.updater.checks.size(), 1) << "focus ten seconds later asks nothing";
  // 10 s + 50 s is exactly one minute since the first request, so the limit no longer holds at the
  // boundary itself.
  rig.clock.advance(Millis(50'000));
  rig.trigger(release("2"));
  EXPECT_EQ(rig.updater.checks.size(), 2);
  EXPECT_EQ(rig.dialogs, QStringList{"2"}) << "offered once per run";
  rig.clock.advance(Millis(60'000));
  UpdateInfo none;
  // Passing a value, even one without a release, still completes the request; passing nothing
  // would leave it open.
  rig.trigger(none);
  EXPECT_EQ(rig.dialogs.size(), 1);
}

TEST(AutomaticUpdateCheckTest, AHiddenWindowKeepsTheOfferForTheNextTrigger) {
  CheckRig rig;
  rig.visible = false;
  rig.trigger(release("2"));
  EXPECT_TRUE(rig.dialogs.isEmpty());
  ASSERT_TRUE(rig.checker.pendingOffer());
  rig.autoCheck = false;
  rig.visible = true;
  // No answer is supplied, because neither this trigger nor the next should send a request.
  rig.trigger();
  EXPECT_TRUE(rig.dialogs.isEmpty()) << "switched off: not even a pending offer";
  rig.autoCheck = true;
  rig.trigger();
  EXPECT_EQ(rig.dialogs, QStringList{"2"});
  EXPECT_EQ(rig.updater.checks.size(), 1) << "the pending offer needs no request";
  EXPECT_FALSE(rig.checker.pendingOffer());

  CheckRig unsure;
  unsure.visible = std::nullopt;
  unsure.trigger(release("3"));
  EXPECT_EQ(unsure.dialogs, QStringList{"3"}) << "an unanswered visibility question counts as visible";
}

TEST(AutomaticUpdateCheckTest, SwitchedOffOrNotShownAsksNothing) {
  // One rig for each switch, so each is shown to stop the request on its own.
  CheckRig off;
  off.autoCheck = false;
  off.trigger(release("2"));
  CheckRig gone;
  gone.shown = false;
  gone.trigger(release("2"));
  EXPECT_TRUE(off.updater.checks.isEmpty());
  EXPECT_TRUE(gone.updater.checks.isEmpty());
}

TEST(AutomaticUpdateCheckTest, AutomaticDownloadOffersOnlyAfterTheDownloadEnds) {
  for (const bool downloadFails : {false, true}) {
    CheckRig rig;
    rig.autoDownload = true;
    rig.trigger(release("2"));
    ASSERT_EQ(rig.updater.downloads.size(), 1);
    EXPECT_TRUE(rig.dialogs.isEmpty()) << "no offer while it downloads";
    EXPECT_TRUE(rig.checker.checking());
    if (downloadFails) {
      // A failed download still leads to the offer, just as a finished one does.
      rig.updater.downloads[0].fail(std::make_exception_ptr(UpdateError(QStringLiteral("HTTP 404"))));
    } else {
      rig.updater.downloads[0].complete(QStringLiteral("/u/zelk-1/p"));
    }
    EXPECT_EQ(rig.dialogs, QStringList{"2"});
    EXPECT_FALSE(rig.checker.checking());
  }
}

TEST(AutomaticUpdateCheckTest, APreparedReleaseIsOfferedWithoutARequest) {
  CheckRig rig;
  rig.autoDownload = true;
  // Goes straight to the manager, so release 2 is prepared before the checker has been triggered
  // at all.
  rig.manager.download(release("2"));
  rig.updater.downloads[0].complete(QStringLiteral("/u/zelk-1/p"));
  rig.trigger(release("3"));
  EXPECT_TRUE(rig.updater.checks.isEmpty());
  EXPECT_EQ(rig.dialogs, QStringList{"2"});
  rig.trigger(release("3"));
  EXPECT_TRUE(rig.updater.checks.isEmpty()) << "offered already: still no request";
  EXPECT_EQ(rig.dialogs, QStringList{"2"});
}

TEST(AutomaticUpdateCheckTest, AFailedCheckIsDroppedAndStillStartsTheMinute) {
  CheckRig rig;
  // Calls the checker directly because trigger() can only answer a request, not fail it.
  auto done = rig.checker.check();
  rig.updater.checks[0].fail(std::make_exception_ptr(UpdateError(QStringLiteral("offline"))));
  // The error stops here: the caller sees a normal completion.
  EXPECT_TRUE(done.isDone() && !done.isFailed());
  rig.trigger(release("2"));
  EXPECT_EQ(rig.updater.checks.size(), 1);
  EXPECT_FALSE(rig.checker.checking());
}

}  // namespace
}  // namespace zelk
