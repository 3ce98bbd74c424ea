/*
 * Drives the panel that lists free subscriptions and imports them, on top of a real catalog whose
 * fetch and storage come from PanelWorld. A test opens the panel while the fetch is still pending,
 * completes or fails that fetch, then clicks widgets found by object name and reads back their
 * text and state. The panel's outward calls end up in PanelWorld's fields, where stored URLs,
 * imports, busy changes and reported runs can be compared. Imports can succeed at once, fail, or
 * be held open to look at the panel in the middle of a run.
 */
#include <map>
#include <memory>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include "core/i18n/desktop_locale_scope.h"
#include "free_subscriptions/transport/free_subscription_transport.h"
#include "free_subscriptions/views/free_subscription_panel.h"
#include "tests/support/task_runner.h"
#include "tests/support/view_test_helpers.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;

// The catalog with a fetch the test completes, and the dialog's side of the
// panel: the stored URLs, the import of one entry, the busy flag and the runs.
struct PanelWorld {
  // The catalog's storage, read and written by key; a missing key reads as null.
  std::map<QString, Json> box;
  // Handed out by the catalog's fetch callback. Completing it answers the fetch under way;
  // assigning a new result decides what the next refresh gets.
  SharedResult<Json> fetch;
  std::set<QString> stored;
  std::map<std::int64_t, SharedResult<int>> imports;  // absent: 3 nodes at once
  std::vector<bool> busy;
  // One item for each reported run: the ids that were added and the node count passed with them.
  std::vector<std::pair<std::vector<std::int64_t>, int>> sidebar;
  bool sidebarFails = false;
  std::vector<std::int64_t> connected;
  // Its callbacks use the fields above, so it is declared after them and destroyed before them.
  std::unique_ptr<FreeSubscriptionCatalog> catalog;

  // `cached`: the catalog list stored by an earlier run, if any.
  explicit PanelWorld(const Json& cached = Json()) {
    // Filled before the catalog is built, so the list is there whenever the catalog first reads
    // it. A default Json is null and leaves the box empty.
    if (!cached.is_null()) box[QString::fromLatin1(FreeSubscriptionCatalog::kCatalogKey)] = cached;
    catalog = std::make_unique<FreeSubscriptionCatalog>(
        [this] { return fetch; }, [] { return SharedResult<QString>::completed(QStringLiteral("dev")); },
        [this](const QString& key) { return box.count(key) ? box[key] : Json(); },
        [](const Json&) { return SharedResult<>::completed(); },
        [this](const QString& key, const Json& list) {
          box[key] = list;
          return SharedResult<>::completed();
        });
  }

  // The panel borrows the catalog, this world and `context`, so all three must outlive it.
  FreeSubscriptionPanelInputs inputs(QWidget* context, bool withSidebar = true) {
    FreeSubscriptionPanelInputs in;
    in.catalog = catalog.get();
    in.storedUrls = [this] { return SharedResult<std::set<QString>>::completed(stored); };
    in.importEntry = [this](const FreeSubscription& entry) {
      // A result set in `imports` wins and returns before the URL is stored. A test that completes
      // such an import itself has to insert the URL into `stored` as well, or the entry would not
      // be found there afterwards.
      if (imports.count(entry.id) != 0) return imports[entry.id];
      stored.insert(entry.url);
      return SharedResult<int>::completed(3);
    };
    in.translate = [context](const QString& chinese, const QString& english) {
      return DesktopI18nContext::tr(context, english, chinese);
    };
    in.onBusy = [this](bool b) { busy.push_back(b); };
    if (withSidebar) {
      in.sidebarImport = [this](const std::vector<FreeSubscription>& added, int count) {
        std::vector<std::int64_t> ids;
        for (const FreeSubscription& e : added) ids.push_back(e.id);
        sidebar.push_back({ids, count});
        // The run is recorded before the result is chosen, so a failing report can still be
        // inspected.
        return sidebarFails ? SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("x")))
                            : SharedResult<>::completed();
      };
    }
    in.connect = [this](const FreeSubscription& entry) {
      connected.push_back(entry.id);
      return SharedResult<>::completed();
    };
    return in;
  }

  // Builds a catalog answer with one object per id, in the order given. Id 2 gets the long name
  // that the tooltip check relies on, and each URL ends in its id, so a test can name an entry's
  // URL without looking it up.
  static Json list(std::initializer_list<int> ids) {
    Json out = Json::array();
    for (int id : ids) {
      out.push_back(
          {{"id", id},
           {"name", "Free line " + std::to_string(id) + (id == 2 ? " with a rather long name" : "")},
           {"url", "https://free.test/s/" + std::to_string(id)}});
    }
    return out;
  }
};

// Finds by object name and type. A missing widget gives null, so callers that dereference the
// result rely on the widget being there.
template <typename T = QWidget>
T* child(QWidget& panel, const QString& name) {
  return panel.findChild<T*>(name);
}

// Works for labels and for buttons, check boxes included. A missing widget gives an empty text, so
// a comparison fails with a readable message and not with a crash.
QString textOf(QWidget& panel, const QString& name) {
  if (auto* label = child<QLabel>(panel, name)) return label->text();
  if (auto* button = child<QAbstractButton>(panel, name)) return button->text();
  return {};
}

// The test body holds the panel in a unique_ptr, so it goes before the window and the world it
// borrows from. Deleting it also removes it from its parent window, so the window does not delete
// it a second time.
class PanelTest : public ::testing::Test {
 protected:
  PanelWorld world;
  QWidget window;

  // Returns with the fetch still pending unless the test completed it earlier, so the panel is in
  // its loading state.
  std::unique_ptr<FreeSubscriptionPanel> open(bool withSidebar = true) {
    window.resize(460, 520);
    auto panel = std::make_unique<FreeSubscriptionPanel>(world.inputs(&window, withSidebar), &window);
    panel->resize(440, 500);
    window.show();
    test::drainEvents();
    return panel;
  }
  void arrive(std::initializer_list<int> ids) {
    world.fetch.complete(PanelWorld::list(ids));
    test::drainEvents();
  }
};

TEST_F(PanelTest, LoadsThenListsWithTheFirstEntryTickedOrSaysThereAreNone) {
  auto panel = open();
  EXPECT_TRUE(child(*panel, "free-empty")->isVisible());
  EXPECT_EQ(textOf(*panel, "free-empty"), QStringLiteral("Loading free subscriptions…"));
  // A fetch is already on its way, so another one is not offered.
  EXPECT_FALSE(child(*panel, "free-refresh")->isEnabled());
  arrive({1, 2});
  EXPECT_FALSE(child(*panel, "free-empty")->isVisible());
  EXPECT_TRUE(child<QCheckBox>(*panel, "free-entry-tick-1")->isChecked());
  EXPECT_FALSE(child<QCheckBox>(*panel, "free-entry-tick-2")->isChecked());
  // One, because just the first entry of a fresh list starts ticked.
  EXPECT_EQ(textOf(*panel, "free-import-selected"), QStringLiteral("Import selected (1)"));
  EXPECT_EQ(child(*panel, "free-entry-name-2")->toolTip(),
            QStringLiteral("Free line 2 with a rather long name"));

  // A failing refresh with nothing cached: no entries and the error line.
  PanelWorld other;
  QWidget otherWindow;
  // This window is never shown, so the checks below compare texts; isVisible() would be false for
  // each widget in it.
  auto empty = std::make_unique<FreeSubscriptionPanel>(other.inputs(&otherWindow), &otherWindow);
  other.fetch.fail(std::make_exception_ptr(std::runtime_error("down")));
  test::drainEvents();
  EXPECT_EQ(textOf(*empty, "free-empty"), QStringLiteral("No free subscriptions yet"));
  EXPECT_EQ(textOf(*empty, "free-catalog-error"),
            QStringLiteral("Could not update the catalog. Cached entries are kept; refresh to retry."));
}

// A refresh that failed for want of the maker's service says so and offers no
// refresh; any other failure keeps its retry. Cached entries stay listed.
TEST_F(PanelTest, AnUnsetServiceSaysSoAndOffersNoRefresh) {
  const QString notConfigured =
      QStringLiteral("No free-subscription service is configured, so there is no catalog to load.");
  const QString retry =
      QStringLiteral("Could not update the catalog. Cached entries are kept; refresh to retry.");
  struct Row {
    const char* what;
    std::exception_ptr failure;
    bool cached;
    QString line;
    bool refreshOffered;
    // True for the plain failure alone. With no service configured the error line stands by
    // itself, without the text that says there are no entries yet.
    bool emptyText;
  } rows[] = {
      {"not configured", std::make_exception_ptr(FreeServiceNotConfigured("x")), false, notConfigured, false,
       false},
      {"not configured, cached", std::make_exception_ptr(FreeServiceNotConfigured("x")), true, notConfigured,
       false, false},
      {"host down", std::make_exception_ptr(std::runtime_error("down")), false, retry, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The cached rows start with entry 4 in storage, and the failed fetch must leave it listed.
    // The other row starts with nothing stored.
    PanelWorld other(row.cached ? PanelWorld::list({4}) : Json());
    QWidget otherWindow;
    otherWindow.resize(460, 520);
    auto panel = std::make_unique<FreeSubscriptionPanel>(other.inputs(&otherWindow), &otherWindow);
    panel->resize(440, 500);
    // Has to be shown, since isVisible() is false for any widget whose window is hidden.
    otherWindow.show();
    other.fetch.fail(row.failure);
    test::drainEvents();
    EXPECT_EQ(textOf(*panel, "free-catalog-error"), row.line);
    EXPECT_TRUE(child(*panel, "free-catalog-error")->isVisible());
    EXPECT_EQ(child(*panel, "free-refresh")->isVisible(), row.refreshOffered);
    EXPECT_EQ(child(*panel, "free-empty")->isVisible(), row.emptyText);
    // Without a cached list the row may not exist at all, so the pointer is tested before its
    // visibility.
    EXPECT_EQ(child(*panel, "free-entry-4") != nullptr && child(*panel, "free-entry-4")->isVisible(),
              row.cached);
  }
}

TEST_F(PanelTest, SelectionCountsEveryTickedEntryAndNoneDisablesImport) {
  // Spaces around the stored URL must not stop it from matching entry 3.
  world.stored = {QStringLiteral(" https://free.test/s/3 ")};
  auto panel = open();
  arrive({1, 2, 3});
  // Entry 1 was ticked when the list arrived, so this click clears it and the count goes from 1 to
  // 0.
  child<QCheckBox>(*panel, "free-entry-tick-1")->click();
  EXPECT_EQ(textOf(*panel, "free-import-selected"), QStringLiteral("Import selected (0)"));
  EXPECT_FALSE(child(*panel, "free-import-selected")->isEnabled());
  child<QCheckBox>(*panel, "free-select-all")->click();
  // Added entries count too.
  EXPECT_EQ(textOf(*panel, "free-import-selected"), QStringLiteral("Import selected (3)"));
  EXPECT_TRUE(child<QCheckBox>(*panel, "free-select-all")->isChecked());
  // A second click undoes the first: from 3 back to 0, the added entry included.
  child<QCheckBox>(*panel, "free-select-all")->click();
  EXPECT_EQ(textOf(*panel, "free-import-selected"), QStringLiteral("Import selected (0)"));
}

TEST_F(PanelTest, AnEntryAlreadyStoredIsAddedAndConnects) {
  world.stored = {QStringLiteral("https://free.test/s/2  ")};
  auto panel = open();
  arrive({1, 2});
  EXPECT_EQ(textOf(*panel, "free-entry-status-2"), QStringLiteral("Added"));
  EXPECT_EQ(textOf(*panel, "free-entry-action-2"), QStringLiteral("Connect subscription"));
  // An added entry cannot be ticked for import; its own button connects it instead.
  EXPECT_FALSE(child(*panel, "free-entry-tick-2")->isEnabled());
  EXPECT_EQ(textOf(*panel, "free-entry-action-1"), QStringLiteral("Import"));
  child<QPushButton>(*panel, "free-entry-action-2")->click();
  EXPECT_EQ(world.connected, (std::vector<std::int64_t>{2}));
}

TEST_F(PanelTest, ARunKeepsFailuresTickedForRetryAndReportsTheAddedOnes) {
  // Sets up a run with both outcomes: entry 1 fails at once, entry 2 waits on `slow`, and entry 3
  // is left unticked and so stays out of the run.
  world.imports[1] = SharedResult<int>::failed(std::make_exception_ptr(std::runtime_error("download")));
  SharedResult<int> slow;
  world.imports[2] = slow;
  auto panel = open();
  arrive({1, 2, 3});
  // Entry 1 is ticked by default, so this click makes the selection 1 and 2.
  child<QCheckBox>(*panel, "free-entry-tick-2")->click();
  child<QPushButton>(*panel, "free-import-selected")->click();
  // While the run waits on entry 2, every control is off.
  EXPECT_EQ(textOf(*panel, "free-import-selected"), QStringLiteral("Importing…"));
  for (const char* name : {"free-select-all", "free-refresh", "free-import-selected", "free-entry-tick-3",
                           "free-entry-action-3"}) {
    EXPECT_FALSE(child(*panel, name)->isEnabled()) << name;
  }
  // The held result skipped the insert that importEntry does, so the URL is stored here, before
  // the import completes and the panel can look for it.
  world.stored.insert(QStringLiteral("https://free.test/s/2"));
  slow.complete(5);
  test::drainEvents();
  // Busy goes on once and off once for the whole run, not once per entry.
  EXPECT_EQ(world.busy, (std::vector<bool>{true, false}));
  EXPECT_TRUE(child<QCheckBox>(*panel, "free-entry-tick-1")->isChecked());
  EXPECT_EQ(textOf(*panel, "free-entry-action-1"), QStringLiteral("Retry"));
  EXPECT_EQ(textOf(*panel, "free-entry-status-1"),
            QStringLiteral("Import failed. Check the subscription URL and connection, then retry."));
  EXPECT_FALSE(child<QCheckBox>(*panel, "free-entry-tick-2")->isChecked());
  EXPECT_EQ(textOf(*panel, "free-entry-status-2"), QStringLiteral("Added"));
  ASSERT_EQ(world.sidebar.size(), 1u);
  // The report names entry 2 with its 5 nodes and leaves the failed entry 1 out.
  EXPECT_EQ(world.sidebar[0].first, (std::vector<std::int64_t>{2}));
  EXPECT_EQ(world.sidebar[0].second, 5);
  // The failure of one entry shows on its own row; the line for the whole run stays hidden.
  EXPECT_FALSE(child(*panel, "free-import-failed")->isVisible());

  // Retry imports that entry alone; a failing report of the run shows the run's line.
  world.imports.erase(1);
  world.sidebarFails = true;
  child<QPushButton>(*panel, "free-entry-action-1")->click();
  test::drainEvents();
  // With its scripted failure erased, entry 1 takes the default path and is stored. The failing
  // report afterwards does not undo that: the row says "Added" while the run's line appears.
  EXPECT_EQ(textOf(*panel, "free-entry-status-1"), QStringLiteral("Added"));
  EXPECT_TRUE(child(*panel, "free-import-failed")->isVisible());
  EXPECT_EQ(world.sidebar.back().first, (std::vector<std::int64_t>{1}));
}

TEST_F(PanelTest, ARunOfAnotherPanelDisablesEveryControl) {
  auto panel = open();
  arrive({1, 2});
  SharedResult<int> slow;
  world.imports[1] = slow;
  // Starts a run on the shared catalog without going through this panel, so the panel can learn of
  // it only from the catalog.
  SharedResult<std::map<std::int64_t, FreeImportResult>> elsewhere = world.catalog->importEntries(
      {world.catalog->entries()[0]}, [] { return SharedResult<QStringList>::completed(QStringList()); },
      [](std::int64_t, const FreeImportResult&) {},
      [slow](const FreeSubscription&) {
        // The catalog expects a 64-bit count while `slow` holds an int, so a second result is
        // completed from the first when it is done.
        SharedResult<std::int64_t> count;
        slow.onDone([slow, count]() mutable { count.complete(slow.get()); });
        return count;
      });
  test::drainEvents();
  for (const char* name : {"free-select-all", "free-refresh", "free-import-selected", "free-entry-tick-1",
                           "free-entry-tick-2", "free-entry-action-1", "free-entry-action-2"}) {
    EXPECT_FALSE(child(*panel, name)->isEnabled()) << name;
  }
  // click() does nothing on a disabled button, so no second run starts and onBusy is never called.
  child<QPushButton>(*panel, "free-entry-action-2")->click();
  EXPECT_TRUE(world.busy.empty());
  slow.complete(1);
  test::drainEvents();
  // The controls come back when the other run ends, although this panel did not start it.
  EXPECT_TRUE(child(*panel, "free-import-selected")->isEnabled());
}

// Takes six pictures per language. Each state is built from the one before it, so the order of the
// steps matters.
TEST_F(PanelTest, Screenshots) {
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh"), QStringLiteral("ar")}) {
    PanelWorld w;
    QWidget frame;
    frame.resize(460, 560);
    test::setWindowLanguage(frame, language);
    auto panel = std::make_unique<FreeSubscriptionPanel>(w.inputs(&frame), &frame);
    panel->resize(440, 540);
    frame.show();
    test::drainEvents();
    test::shootWidget(frame, QStringLiteral("free_panel_loading_") + language);
    w.fetch.complete(PanelWorld::list({1, 2, 3}));
    test::drainEvents();
    test::shootWidget(frame, QStringLiteral("free_panel_listed_") + language);
    // Entry 1 imports at once, entry 2 fails and entry 3 waits, so the next two pictures show a
    // run half done and then its mixed outcome.
    w.imports[2] = SharedResult<int>::failed(std::make_exception_ptr(std::runtime_error("x")));
    SharedResult<int> slow;
    w.imports[3] = slow;
    panel->importEntries({w.catalog->entries()[0], w.catalog->entries()[1], w.catalog->entries()[2]});
    test::drainEvents();
    test::shootWidget(frame, QStringLiteral("free_panel_importing_") + language);
    slow.complete(2);
    test::drainEvents();
    test::shootWidget(frame, QStringLiteral("free_panel_added_and_retry_") + language);
    // The first fetch already has its outcome, so a new failed one is put in its place for
    // refresh() to pick up.
    w.fetch = SharedResult<Json>::failed(std::make_exception_ptr(std::runtime_error("down")));
    w.catalog->refresh();
    test::drainEvents();
    test::shootWidget(frame, QStringLiteral("free_panel_catalog_error_") + language);
    w.fetch = SharedResult<Json>::failed(std::make_exception_ptr(FreeServiceNotConfigured("x")));
    w.catalog->refresh();
    test::drainEvents();
    test::shootWidget(frame, QStringLiteral("free_panel_not_configured_") + language);
  }
}

}  // namespace
}  // namespace zelk
