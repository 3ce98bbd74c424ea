/*
 * Drives the import dialog with clicks and keys while its surroundings are scripted. DialogRig
 * hands the dialog callbacks that record what they receive, so a test opens it with show(), acts,
 * and then reads the recorded calls, the shown error or the notice. The free tab's panel is
 * replaced by a plain widget; tests play its part by calling the inputs the dialog passed to it.
 * show() must come first, since the helpers reach through the dialog pointer, and that pointer
 * turning null is how tests see that the dialog has closed.
 */
#include <QAccessible>
#include <QClipboard>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "features/nodes/services/nodes_service.h"
#include "tests/features/nodes/support/nodes_page_fixture.h"

namespace zelk {
namespace {

using test::nodeJson;
using test::PageRig;
using test::pump;
using test::socks;
using test::subscriptionRecord;

// A panel stand-in that keeps the inputs the dialog handed it.
class CapturingViews final : public FreeSubscriptionViews {
 public:
  // The returned widget is empty, so nothing on the free tab acts by itself: a test calls
  // importEntry, sidebarImport, connect or onBusy from the kept inputs.
  QWidget* makePanel(FreeSubscriptionPanelInputs inputs, QWidget* parent) override {
    panel = std::move(inputs);
    return new QWidget(parent);
  }
  // Passes the gated child straight through, so no onboarding step stands between a test and the
  // content.
  QWidget* makeGate(FreeOnboardingGateInputs inputs, QWidget*) override { return inputs.child; }
  // Empty until the dialog asks for a panel; a later request overwrites it, so it belongs to the
  // newest one.
  std::optional<FreeSubscriptionPanelInputs> panel;
};

// One call of addSubscription as the dialog made it. The interval is in seconds: the 12 hour chip
// arrives as 43200.
struct Added {
  QString name;
  QString url;
  std::int64_t interval;
};

// The dialog over the page rig's holders with a scripted addSubscription.
struct DialogRig : PageRig {
  CapturingViews views;
  std::vector<Added> added;
  // Left empty, the rig's real node refresh runs; a test sets it to make the reload fail.
  std::function<SharedResult<>()> refreshNodes;
  // Decides the outcome of addSubscription; by default it succeeds at once with 3 nodes.
  std::function<SharedResult<int>()> addResult = [] { return SharedResult<int>::completed(3); };
  // QPointer clears itself when the object is destroyed, so a null value here means closed and is
  // safe to test after the dialog is gone.
  QPointer<ImportSubscriptionDialog> dialog;
  QPointer<ModalDialogHost> host;
  // The result returned on opening; it is done once the dialog has closed.
  std::optional<SharedResult<>> closed;
  std::vector<std::int64_t> shown;

  using PageRig::PageRig;

  // The callbacks capture this and the inputs hold pointers to members, so the rig must outlive
  // the dialog.
  ImportSubscriptionInputs importInputs() {
    ImportSubscriptionInputs in;
    in.addSubscription = [this](const QString& name, const QString& url, std::int64_t interval) {
      // Recorded before the outcome is known, so added counts attempts: an entry proves the
      // dialog's own checks passed, not that the import succeeded.
      added.push_back({name, url, interval});
      return addResult();
    };
    // Reads the list at the time of the call, so subscriptions added after opening are seen.
    in.storedUrls = [this] {
      std::vector<QString> urls;
      for (const auto& s : rig.subscriptions->subscriptions().value()) urls.push_back(s.url);
      return urls;
    };
    in.refreshNodes = [this] { return refreshNodes ? refreshNodes() : rig.nodes->refresh(); };
    in.subscriptions = rig.subscriptions.get();
    in.freeImportRequest = &freeRequest;
    in.views = &views;
    in.connectSubscription = [this](const NodeSubscription& s) {
      subscriptionConnects.push_back(s);
      return SharedResult<>::completed();
    };
    in.navigate = [this](const QString& location) { navigations.push_back(location); };
    in.showSubscription = [this](std::int64_t id) { shown.push_back(id); };
    return in;
  }
  // Calling it again opens another dialog and points closed, host and dialog at that one; last()
  // picks the newest host in the window.
  ImportSubscriptionDialog& show(bool fromEmptySidebar = false, bool initialFree = false) {
    closed = showImportSubscriptionDialog(&window, importInputs(), fromEmptySidebar, initialFree);
    host = ModalDialogHost::openIn(&window).last();
    dialog = qobject_cast<ImportSubscriptionDialog*>(host->dialog());
    pump();
    return *dialog;
  }
  // Looks a child up by object name and gives null if there is none of that name and type. With a
  // name used on both tabs it returns just one of them.
  template <typename T = QWidget>
  T* key(const char* name) {
    return dialog->findChild<T*>(QString::fromUtf8(name));
  }
  void type(const QString& name, const QString& url) {
    dialog->nameField()->setText(name);
    dialog->urlField()->setText(url);
  }
  // Sends a real mouse click, so a disabled button does not react, unlike a direct call of click
  // handlers.
  void click(const char* name) {
    QTest::mouseClick(key<QAbstractButton>(name), Qt::LeftButton);
    pump();
  }
};

TEST(ImportSubscriptionDialog, ManualChecksComeInOrderAndTheUrlIsTrimmed) {
  struct Case {
    const char* name;
    const char* url;
    const char* error;  // none: stored
    const char* storedUrl;
  };
  const Case cases[] = {
      {"", "ftp://x", "Enter a subscription name", nullptr},
      {"  ", "", "Enter a subscription name", nullptr},
      {"Main", "HTTP://example.com/s", "The subscription URL must start with http/https", nullptr},
      {"Main", "ftp://example.com/s", "The subscription URL must start with http/https", nullptr},
      {"Main", "  https://example.com/s  ", nullptr, "https://example.com/s"},
      {"Main", "httpx://example.com/s", nullptr, "httpx://example.com/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    DialogRig rig;
    rig.show();
    rig.type(QString::fromUtf8(c.name), QString::fromUtf8(c.url));
    rig.click("import-submit");
    if (c.error != nullptr) {
      // A refused entry keeps the dialog open: nothing to wait for.
      rig.settle(50);
      // The refusal has to come before addSubscription is called, not from its result.
      EXPECT_TRUE(rig.added.empty());
      ASSERT_TRUE(rig.dialog);
      EXPECT_EQ(rig.dialog->shownError(), QString::fromUtf8(c.error));
      EXPECT_EQ(rig.key<QLabel>("import-url-error")->text(), QString::fromUtf8(c.error));
    } else {
      // Closing may take several turns of the event loop, so the test waits for it; the checks
      // below report a dialog that stayed open.
      rig.until([&] { return !rig.dialog; }, 50);
      ASSERT_EQ(rig.added.size(), 1U);
      EXPECT_EQ(rig.added[0].url, QString::fromUtf8(c.storedUrl));
      EXPECT_FALSE(rig.dialog);
      EXPECT_EQ(rig.notice(), QString::fromUtf8("Added subscription 「Main」"));
    }
  }
}

// Chips count hours and addSubscription takes seconds: 12 gives 43200 on the manual tab, 1 gives
// 3600 on the free tab.
TEST(ImportSubscriptionDialog, TheChosenIntervalAppliesToBothTabs) {
  DialogRig rig;
  rig.show();
  EXPECT_EQ(rig.dialog->intervalHours(), 6);
  rig.click("import-interval-12");
  rig.type(QStringLiteral("Main"), QStringLiteral("http://127.0.0.1:1/s"));
  rig.click("import-submit");
  ASSERT_EQ(rig.added.size(), 1U);
  EXPECT_EQ(rig.added[0].interval, 43200);

  // The first import has finished, so this opens a second dialog, now starting on the free tab.
  rig.show(false, true);
  EXPECT_TRUE(rig.dialog->freeTab());
  ASSERT_TRUE(rig.views.panel.has_value());
  EXPECT_FALSE(rig.views.panel->sidebarImport);  // only from the empty sidebar
  // Both tabs can hold a chip of this name, and the hidden one cannot be clicked by a user, so
  // only the visible one is pressed.
  for (QPushButton* chip : rig.dialog->findChildren<QPushButton*>(QStringLiteral("import-interval-1"))) {
    if (chip->isVisible()) QTest::mouseClick(chip, Qt::LeftButton);
  }
  // Called after the chip was pressed: the interval must be read at import time, not when the
  // panel was made.
  const SharedResult<int> count = rig.views.panel->importEntry(
      FreeSubscription{7, QStringLiteral("Free"), QStringLiteral("https://f/1")});
  ASSERT_TRUE(rig.rig.drive(count));
  EXPECT_EQ(count.get(), 3);
  EXPECT_EQ(rig.added.back().interval, 3600);
  EXPECT_TRUE(rig.dialog);  // opened from the page, the dialog stays
}

// The interval chips are radio buttons to a screen reader, the chosen one
// checked on both tabs; a screen reader's toggle chooses as a click does,
// and pressing the chosen chip again keeps it chosen.
TEST(ImportSubscriptionDialog, TheChosenIntervalIsTheCheckedRadioButton) {
  DialogRig rig;
  rig.show();
  // Collects names over both tabs and merges equal ones. If the tabs disagreed, two names would
  // remain and the comparison with a single name would fail.
  const auto checkedChips = [&] {
    QStringList names;
    for (QPushButton* chip : rig.dialog->findChildren<QPushButton*>()) {
      if (chip->objectName().startsWith(QStringLiteral("import-interval-")) && chip->isChecked())
        names << chip->objectName();
    }
    names.removeDuplicates();
    return names;
  };
  EXPECT_EQ(checkedChips(), QStringList{QStringLiteral("import-interval-6")});
  QAbstractButton* twelve = rig.key<QAbstractButton>("import-interval-12");
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(twelve);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::RadioButton);
  EXPECT_TRUE(accessible->state().checkable);
  EXPECT_FALSE(accessible->state().checked);
  // The checked state is carried by role and state alone; repeating it in the description would
  // make a screen reader say it twice.
  EXPECT_TRUE(accessible->text(QAccessible::Description).isEmpty());
  // Goes through the accessibility interface without a mouse event, so a choice wired only to
  // mouse handling would be missed here.
  accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  pump();
  EXPECT_EQ(rig.dialog->intervalHours(), 12);
  EXPECT_TRUE(accessible->state().checked);
  EXPECT_EQ(checkedChips(), QStringList{QStringLiteral("import-interval-12")});
  // A plain checkable button would uncheck on a second press, leaving no interval chosen.
  rig.click("import-interval-12");
  EXPECT_EQ(rig.dialog->intervalHours(), 12);
  EXPECT_EQ(checkedChips(), QStringList{QStringLiteral("import-interval-12")});
}

// The flag in the exception says whether a proxy connection was in use and selects the message. In
// both cases the dialog stays open with the URL in place and the button enabled, so the user can
// try again at once.
TEST(ImportSubscriptionDialog, ADownloadFailureNamesTheRouteAndKeepsTheInput) {
  for (const bool connected : {false, true}) {
    DialogRig rig;
    rig.addResult = [connected] {
      return SharedResult<int>::failed(
          std::make_exception_ptr(SubscriptionDownloadException(connected, QStringLiteral("refused"))));
    };
    rig.show();
    rig.type(QStringLiteral("Main"), QStringLiteral("https://example.com/s"));
    rig.click("import-submit");
    ASSERT_TRUE(rig.dialog);
    EXPECT_EQ(rig.dialog->shownError(),
              connected
                  ? QStringLiteral("Unable to download through the current proxy or directly. Check the "
                                   "connection and URL.")
                  : QStringLiteral("Unable to download directly. Connect a working node and try again."));
    EXPECT_TRUE(rig.dialog->submitButton()->isEnabled());
    EXPECT_EQ(rig.dialog->urlField()->text(), QStringLiteral("https://example.com/s"));
  }
}

// Only the failure of addSubscription counts as a failed import. A reload error after it must not
// reach the user as one, since a second try would store the subscription again.
TEST(ImportSubscriptionDialog, OnceStoredAFailingReloadStillClosesWithTheNotice) {
  DialogRig rig(test::Seed{nodeJson(1, socks(1))});
  // The subscription is stored, but the node list cannot be read back after it.
  int reloads = 0;
  rig.refreshNodes = [&reloads] {
    ++reloads;
    return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("disk gone")));
  };
  rig.show();
  rig.type(QStringLiteral("Main"), QStringLiteral("https://example.com/s"));
  rig.click("import-submit");
  ASSERT_TRUE(rig.until([&] { return !rig.dialog; }));
  EXPECT_EQ(rig.added.size(), 1U);  // no retry: stored once
  EXPECT_EQ(rig.notice(), QString::fromUtf8("Added subscription 「Main」"));
  EXPECT_EQ(reloads, 1);
}

// The new nodes are in the subscription, not among the own nodes: a stored
// import asks for that subscription to be shown; a failed one asks nothing.
TEST(ImportSubscriptionDialog, AStoredImportAsksToShowItsSubscription) {
  // The import result carries just a number, so the dialog has to find the stored subscription
  // itself. The typed address has spaces around it and must still lead to 200, not to 100.
  DialogRig rig(test::Seed{nodeJson(1, socks(1))}, {subscriptionRecord(100, QStringLiteral("A"), {1}),
                                                    subscriptionRecord(200, QStringLiteral("B"), {1})});
  rig.show();
  rig.type(QStringLiteral("B"), QStringLiteral(" http://127.0.0.1:9/s200 "));
  rig.click("import-submit");
  ASSERT_TRUE(rig.until([&] { return !rig.dialog; }));
  EXPECT_EQ(rig.shown, std::vector<std::int64_t>{200});

  DialogRig failing;
  failing.addResult = [] { return SharedResult<int>::failed(std::make_exception_ptr(std::runtime_error("x"))); };
  failing.show();
  failing.type(QStringLiteral("B"), QStringLiteral("http://127.0.0.1:9/s200"));
  failing.click("import-submit");
  EXPECT_TRUE(failing.dialog);
  EXPECT_TRUE(failing.shown.empty());
}

// Exceptions other than a download failure show their own text after the prefix "Import failed: ".
TEST(ImportSubscriptionDialog, OtherFailuresShowImportFailed) {
  DialogRig rig;
  rig.addResult = [] {
    return SharedResult<int>::failed(std::make_exception_ptr(
        std::runtime_error("No supported nodes found. Use a V2Ray/Base64 subscription URL.")));
  };
  rig.show();
  rig.type(QStringLiteral("Main"), QStringLiteral("https://example.com/s"));
  rig.click("import-submit");
  EXPECT_EQ(rig.dialog->shownError(),
            QStringLiteral("Import failed: No supported nodes found. Use a V2Ray/Base64 subscription URL."));
}

// Opened from the empty sidebar, the panel gets sidebarImport. After the import the dialog closes,
// navigates to the subscriptions tab and leaves the ids in freeRequest for that page to pick up.
TEST(ImportSubscriptionDialog, FromTheSidebarAnImportLeadsToTheNodesPageWithARequest) {
  DialogRig rig(test::Seed{nodeJson(1, socks(1))}, {subscriptionRecord(100, QStringLiteral("A"), {1}),
                                                    subscriptionRecord(200, QStringLiteral("B"), {1}),
                                                    subscriptionRecord(300, QStringLiteral("C"), {1})});
  rig.show(true, true);
  ASSERT_TRUE(rig.views.panel && rig.views.panel->sidebarImport);
  // Reports busy as a panel would during its import and never takes it back: the dialog must still
  // close by itself, although a user's dismissal is refused in this state.
  rig.views.panel->onBusy(true);
  // The entries' own ids, 1 and 2, are not subscription ids. Their URLs lead to the stored records
  // 100 and 300, spaces ignored, and B is left out of the request.
  const std::vector<FreeSubscription> entries = {
      {1, QStringLiteral("A"), QStringLiteral(" http://127.0.0.1:9/s100 ")},
      {2, QStringLiteral("C"), QStringLiteral("http://127.0.0.1:9/s300")}};
  const SharedResult<> run = rig.views.panel->sidebarImport(entries, 2);
  EXPECT_TRUE(rig.dialog);  // after the frame
  ASSERT_TRUE(rig.until([&] { return !rig.dialog; }));
  EXPECT_EQ(rig.navigations, std::vector<QString>{QStringLiteral("/nodes?tab=subscriptions")});
  ASSERT_TRUE(rig.freeRequest.value().has_value());
  EXPECT_EQ(rig.freeRequest.value()->subscriptionIds, (std::vector<std::int64_t>{100, 300}));
}

// An entry is matched to a stored subscription by its URL: the unknown address changes nothing,
// while entry 1 leads to subscription 100, the home page and one connect call.
TEST(ImportSubscriptionDialog, ConnectingAStoredEntryClosesAndConnectsAndADeletedOneDoesNothing) {
  DialogRig rig(test::Seed{nodeJson(1, socks(1))}, {subscriptionRecord(100, QStringLiteral("A"), {1})});
  rig.show(false, true);
  const SharedResult<> none =
      rig.views.panel->connect(FreeSubscription{9, QStringLiteral("X"), QStringLiteral("http://other/")});
  pump();
  EXPECT_TRUE(rig.dialog);
  EXPECT_TRUE(rig.subscriptionConnects.empty());
  rig.views.panel->connect(
      FreeSubscription{1, QStringLiteral("A"), QStringLiteral("http://127.0.0.1:9/s100")});
  pump();
  EXPECT_FALSE(rig.dialog);
  EXPECT_EQ(rig.navigations, std::vector<QString>{QStringLiteral("/home")});
  ASSERT_EQ(rig.subscriptionConnects.size(), 1U);
  EXPECT_EQ(rig.subscriptionConnects[0].id, 100);
}

// Covers each way out while busy: the buttons, Escape and the host's dismiss(). The interval chips
// are locked as well, so the interval cannot change in the middle of an import.
TEST(ImportSubscriptionDialog, WhileThePanelImportsNothingLeavesOrSwitches) {
  DialogRig rig;
  rig.show(false, true);
  rig.views.panel->onBusy(true);
  pump();
  for (const char* name : {"import-close", "import-tab-manual", "import-tab-free", "import-cancel"}) {
    EXPECT_FALSE(rig.key(name)->isEnabled()) << name;
  }
  for (QPushButton* chip : rig.dialog->findChildren<QPushButton*>()) {
    if (chip->objectName().startsWith(QStringLiteral("import-interval-"))) {
      EXPECT_FALSE(chip->isEnabled());
    }
  }
  QTest::keyClick(rig.host, Qt::Key_Escape);
  pump();
  EXPECT_TRUE(rig.dialog);
  // dismiss() returns false when the dialog refuses to close; after onBusy(false) the same call
  // succeeds.
  EXPECT_FALSE(rig.host->dismiss());
  rig.views.panel->onBusy(false);
  EXPECT_TRUE(rig.host->dismiss());
  pump();
  EXPECT_FALSE(rig.dialog);
  EXPECT_TRUE(rig.closed->isDone());
}

// A manual import, unlike one run by the panel, does not block closing. Its late result must then
// be dropped without a notice.
TEST(ImportSubscriptionDialog, ADialogClosedDuringItsImportStoresAndShowsNothing) {
  DialogRig rig;
  // Stays open until the test completes it, which holds the dialog in its submitting state; the
  // lambda's copy shares that state, so complete() below reaches the dialog.
  SharedResult<int> pending;
  rig.addResult = [&pending] { return pending; };
  rig.show();
  rig.type(QStringLiteral("Main"), QStringLiteral("https://example.com/s"));
  rig.click("import-submit");
  EXPECT_TRUE(rig.dialog->submitting());
  EXPECT_TRUE(rig.host->dismiss());  // accepted while a manual import runs
  pump();
  pending.complete(2);
  pump();
  // The one entry is the call made before closing; completing the result must not trigger another.
  EXPECT_EQ(rig.added.size(), 1U);
  EXPECT_TRUE(rig.notice().isEmpty());
}

// A pasted URL of 100 KB and a name of 1,000 characters are stored whole: a
// field cutting them at a length limit would store another address.
TEST(ImportSubscriptionDialog, AVeryLongUrlIsStoredWhole) {
  DialogRig rig;
  rig.show();
  // 20 characters of prefix plus 102,400 give 102,420. A QLineEdit holds 32,767 characters unless
  // its limit is raised.
  const QString url = QStringLiteral("https://127.0.0.1:9/") + QString(100 * 1024, QLatin1Char('u'));
  const QString name = QString(1000, QChar(0x05D0));
  rig.dialog->nameField()->setText(name);
  QApplication::clipboard()->setText(url);
  rig.dialog->urlField()->setFocus();
  // Pasting takes the field's user input path, which setText() would bypass.
  QTest::keyClick(rig.dialog->urlField(), Qt::Key_V, Qt::ControlModifier);
  rig.click("import-submit");
  rig.until([&] { return !rig.dialog; }, 50);
  ASSERT_EQ(rig.added.size(), 1U);
  EXPECT_EQ(rig.added[0].url.size(), url.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print both 100 KB strings.
  EXPECT_TRUE(rig.added[0].url == url);
  EXPECT_TRUE(rig.added[0].name == name);
}

}  // namespace
}  // namespace zelk
