/*
 * Checks the bar that shows the local and LAN proxy addresses and the TUN and system proxy
 * switches: first the pure width rules that pick its arrangement, then the view itself. The view
 * works on stored settings, a faked address list and the core's state, and reports choices through
 * callbacks that the rig records. Addresses arrive by a coroutine, so tests run drainEvents after
 * building the view and before reading them, while changes of the core's state are seen at once.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/i18n/desktop_locale_scope.h"
#include "core/storage/app_storage.h"
#include "core/storage/box_store.h"
#include "features/connect/state/proxy_listener_state.h"
#include "features/connect/views/proxy_listener_controls.h"
#include "tests/support/language_direction.h"
#include "tests/support/layout_check.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"
#include "tests/ui/widgets/widget_test_support.h"
#include "ui/widgets/desktop_dropdown.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/setting_switch.h"

namespace zelk::test {
namespace {

using Json = nlohmann::ordered_json;

// Widths as the bar measures them: icon 24, titles 80, local block 140,
// LAN block 290, switches 420, gaps 12.
ProxyListenerWidths typicalWidths() { return {24, 80, 140, 80, 290, 420, 12}; }

// The widths sit on both sides of each limit, one pixel apart, since a width equal to the need
// still fits. The flag tells whether the switches share the title row; it is false on one line.
TEST(ProxyListenerLayout, PicksOneLineTwoRowsOrStackedFromTheMeasuredWidths) {
  struct Case {
    int available;
    ProxyListenerPlacement expected;
  };
  // One line needs 24+80+140+80+290+420+5*12 = 1094; the two columns
  // 24+140+290+2*12 = 478; with the switches on the title row 478+12+420 = 910.
  const Case cases[] = {
      {1094, {ProxyListenerArrangement::oneLine, false}}, {1093, {ProxyListenerArrangement::twoRows, true}},
      {910, {ProxyListenerArrangement::twoRows, true}},   {909, {ProxyListenerArrangement::twoRows, false}},
      {478, {ProxyListenerArrangement::twoRows, false}},  {477, {ProxyListenerArrangement::stacked, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.available);
    EXPECT_EQ(placeProxyListenerBar(c.available, typicalWidths()), c.expected);
  }
  // The two columns fit at 500, but long switch texts need a row of 24+12+600.
  ProxyListenerWidths wideSwitches = typicalWidths();
  // At 636 the switch row just fits under the columns. At 635 it does not, and the bar stacks
  // though the columns alone need only 478.
  wideSwitches.switches = 600;
  EXPECT_EQ(placeProxyListenerBar(636, wideSwitches).arrangement, ProxyListenerArrangement::twoRows);
  EXPECT_EQ(placeProxyListenerBar(635, wideSwitches).arrangement, ProxyListenerArrangement::stacked);
  // 100 + 56 is 156, which is raised to the floor of 220; 200 + 56 is above it and stays 256.
  EXPECT_EQ(lanFieldWidth(100, 56), 220);
  EXPECT_EQ(lanFieldWidth(200, 56), 256);
}

// Storage in a sandbox folder, with the view's callbacks recorded. Members are declared in the
// order they build on each other, store, box, storage, listeners, so they are destroyed in
// reverse. A view made from the rig must be gone before it, because it is built on the rig's
// storage, listeners and core.
struct ListenerViewRig {
  BoxStore store;
  std::shared_ptr<Box> box;
  std::unique_ptr<AppStorage> storage;
  std::unique_ptr<ProxyListenerState> listeners;
  State<MihomoState> core;
  std::vector<LanProxyAddress> addresses = {{QStringLiteral("192.168.1.20"), QStringLiteral("eth0")},
                                            {QStringLiteral("10.0.0.7"), QStringLiteral("wlan0")}};
  std::vector<ProxyListenerSettings> listenerChanges;
  std::vector<bool> systemChanges;
  std::vector<QString> notices;
  std::vector<QString> copied;
  SharedResult<> listenerOutcome = SharedResult<>::completed();

  explicit ListenerViewRig(std::optional<Json> stored = std::nullopt) {
    store.setFolder(sandboxRoot() + QStringLiteral("/listener-view"));
    auto opening = store.open(QStringLiteral("settings"));
    settle(opening);
    box = opening.get();
    storage = std::make_unique<AppStorage>(box);
    // Written and settled before ProxyListenerState is built, so it starts from these settings.
    if (stored) settle(box->put("proxy_listeners_v1", BoxValue::fromJson(*stored)));
    listeners = std::make_unique<ProxyListenerState>(*storage);
    listeners->setAddressLoader([this]() -> QCoro::Task<std::vector<LanProxyAddress>> {
      std::vector<LanProxyAddress> listed = addresses;
      co_return listed;
    });
  }
  // This body runs before the members go, so the store finishes closing while the box and the
  // storage still exist.
  ~ListenerViewRig() { settle(store.closeAll()); }

  // The four callbacks are given by position: listener change, system proxy change, notice, copy.
  // systemProxyUnavailable is left unset here, and the one test that needs it fills it in
  // afterwards.
  ProxyListenerControls::Actions actions() {
    return {[this](ProxyListenerSettings settings) {
              listenerChanges.push_back(settings);
              return listenerOutcome;
            },
            [this](bool value) {
              systemChanges.push_back(value);
              return SharedResult<>::completed();
            },
            [this](const QString& text) { notices.push_back(text); },
            [this](const QString& text) { copied.push_back(text); }};
  }
};

// Finds a part of the view by object name. It gives null when the name or the type does not match,
// so the names used here must be the ones the view sets.
template <typename T>
T* child(QWidget& view, const char* name) {
  return view.findChild<T*>(QString::fromLatin1(name));
}

QStringList optionLabels(DesktopDropdown<QString>& dropdown) {
  QStringList labels;
  for (const auto& option : dropdown.options()) {
    labels << option.label + (option.enabled ? QString() : QStringLiteral(" [off]"));
  }
  return labels;
}

// An address that is not among the rig's two, as after leaving a network.
const Json kStoredOnVanished{{"lanEnabled", true}, {"lanAddress", "192.168.9.9"}};

// The stored address stays selected even though the machine no longer has it. It is listed second,
// after Disabled and before the found addresses, and is disabled, so the user sees what is set but
// can't choose it again; copying is off too. The closed field shows just address and port, without
// the word Unavailable.
TEST(ProxyListenerControls, ShowsAVanishedAddressAsUnavailableAndNotChoosable) {
  ListenerViewRig rig(kStoredOnVanished);
  ProxyListenerControls view(*rig.storage, *rig.listeners, rig.core, rig.actions());
  drainEvents();
  auto* dropdown = child<DesktopDropdown<QString>>(view, "lanProxyDropdown");
  ASSERT_NE(dropdown, nullptr);
  EXPECT_EQ(optionLabels(*dropdown), (QStringList{"Disabled", "192.168.9.9:7890 · Unavailable [off]",
                                                  "192.168.1.20:7890 · eth0", "10.0.0.7:7890 · wlan0"}));
  EXPECT_EQ(dropdown->shownText()->text(), QStringLiteral("192.168.9.9:7890"));
  EXPECT_FALSE(child<QToolButton>(view, "copyLanProxy")->isEnabled());
  EXPECT_GE(dropdown->width(), kMinimumLanFieldWidth);

  // Choosing an address that is not listed does nothing; a listed one asks the controller.
  view.chooseLan(QStringLiteral("192.168.9.9"));
  EXPECT_TRUE(rig.listenerChanges.empty());
  view.chooseLan(QStringLiteral("10.0.0.7"));
  ASSERT_EQ(rig.listenerChanges.size(), 1u);
  EXPECT_EQ(rig.listenerChanges.back(), ProxyListenerSettings(true, QStringLiteral("10.0.0.7")));
}

TEST(ProxyListenerControls, DisablingKeepsTheAddressAndAFailedChangeShowsItsText) {
  ListenerViewRig rig(Json{{"lanEnabled", true}, {"lanAddress", "192.168.1.20"}});
  ProxyListenerControls view(*rig.storage, *rig.listeners, rig.core, rig.actions());
  drainEvents();
  EXPECT_TRUE(child<QToolButton>(view, "copyLanProxy")->isEnabled());
  child<QToolButton>(view, "copyLanProxy")->click();
  child<QToolButton>(view, "copyLocalProxy")->click();
  EXPECT_EQ(rig.copied, (std::vector<QString>{"192.168.1.20:7890", "127.0.0.1:7890"}));
  EXPECT_EQ(rig.notices, (std::vector<QString>{"Copied", "Copied"}));

  // Replaced only now, after the copies, so it is the result of the change below. It has already
  // failed, so its text is in the notices as soon as chooseLan returns.
  rig.listenerOutcome =
      SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("Port 7890 is in use")));
  view.chooseLan(QString());
  ASSERT_EQ(rig.listenerChanges.size(), 1u);
  EXPECT_EQ(rig.listenerChanges.back(), ProxyListenerSettings(false, QStringLiteral("192.168.1.20")));
  EXPECT_EQ(rig.notices.back(), QStringLiteral("Port 7890 is in use"));
}

TEST(ProxyListenerControls, WhileTheCoreStartsOnlyTheTunSwitchStaysUsable) {
  ListenerViewRig rig;
  ProxyListenerControls view(*rig.storage, *rig.listeners, rig.core, rig.actions());
  drainEvents();
  MihomoState connecting;
  connecting.status = MihomoStatus::connecting;
  // Set after the view was built and checked without running events: the view follows the core's
  // state directly.
  rig.core.set(connecting);
  EXPECT_TRUE(view.isBusy());
  EXPECT_FALSE(child<DesktopDropdown<QString>>(view, "lanProxyDropdown")->isInteractive());
  EXPECT_FALSE(child<QToolButton>(view, "refreshLanAddresses")->isEnabled());
  EXPECT_FALSE(child<SettingSwitch>(view, "systemProxySwitch")->isInteractive());
  auto* tun = child<SettingSwitch>(view, "tunSwitch");
  EXPECT_TRUE(tun->isInteractive());

  // TUN only stores the choice and says when it applies.
  tun->change(true);
  // Saving the choice is asynchronous, so the storage and the notice are checked once the switch
  // has finished.
  ASSERT_TRUE(waitUntil([&] { return !tun->isSaving(); }));
  EXPECT_TRUE(rig.storage->tunEnabled());
  EXPECT_TRUE(rig.notices.back().startsWith(QStringLiteral("TUN takes effect on the next connection.")));

  // A default state means no connection in progress, so the system proxy switch can be used again;
  // its change goes to the rig's callback.
  rig.core.set(MihomoState());
  auto* system = child<SettingSwitch>(view, "systemProxySwitch");
  ASSERT_TRUE(system->isInteractive());
  system->change(false);
  EXPECT_EQ(rig.systemChanges, std::vector<bool>{false});
}

// On a desktop without a system proxy we could set, the switch shows off and
// unavailable with the reason, and the first connection of the run says once
// that apps must use the local address.
TEST(ProxyListenerControls, WithoutASystemProxyTheSwitchIsUnavailableAndOneNoticeSaysWhy) {
  const QString reason = QStringLiteral("No system proxy on this desktop");
  // The order matters. The first pass starts unconnected and uses up the one notice; the second
  // starts connected and finds it already given, so its list stays empty.
  for (const bool connectedFirst : {false, true}) {
    SCOPED_TRACE(connectedFirst ? "a bar made while connected" : "a bar that sees the connect");
    ListenerViewRig rig;
    ProxyListenerControls::Actions actions = rig.actions();
    // An answer here means that the system proxy can't be set and says why; the switch repeats it
    // as tooltip and accessible description.
    actions.systemProxyUnavailable = [reason] { return std::optional<QString>(reason); };
    MihomoState connected;
    connected.status = MihomoStatus::connected;
    if (connectedFirst) rig.core.set(connected);
    ProxyListenerControls view(*rig.storage, *rig.listeners, rig.core, actions);
    drainEvents();
    auto* system = child<SettingSwitch>(view, "systemProxySwitch");
    EXPECT_FALSE(system->isInteractive());
    EXPECT_FALSE(system->shownValue());
    EXPECT_EQ(system->toolTip(), reason);
    EXPECT_EQ(system->accessibleDescription(), reason);
    if (!connectedFirst) {
      EXPECT_TRUE(rig.notices.empty());
      rig.core.set(connected);
    }
    rig.core.set(MihomoState());
    rig.core.set(connected);
    // Once per run of the program: the second rig of this process sees none.
    const std::vector<QString> once{reason + QStringLiteral(" (127.0.0.1:7890)")};
    EXPECT_EQ(rig.notices, connectedFirst ? std::vector<QString>{} : once);
  }
}

TEST(ProxyListenerControls, FollowsTheMixedPortWithoutARestart) {
  ListenerViewRig rig(Json{{"lanEnabled", true}, {"lanAddress", "192.168.1.20"}});
  ProxyListenerControls view(*rig.storage, *rig.listeners, rig.core, rig.actions());
  drainEvents();
  // The bar was built with port 7890. After the new port is saved, both fields take it while the
  // LAN address itself stays.
  settle(rig.storage->setMihomoMixedPort(7999));
  drainEvents();
  EXPECT_EQ(child<QLabel>(view, "localProxyAddress")->text(), QStringLiteral("127.0.0.1:7999"));
  EXPECT_EQ(child<DesktopDropdown<QString>>(view, "lanProxyDropdown")->shownText()->text(),
            QStringLiteral("192.168.1.20:7999"));
}

TEST(ProxyListenerControls, EveryControlHasAnAccessibleName) {
  ListenerViewRig rig;
  ProxyListenerControls view(*rig.storage, *rig.listeners, rig.core, rig.actions());
  // Names are read without running events, so they must be there from construction, before the
  // address list has come in.
  for (const char* name : {"copyLocalProxy", "refreshLanAddresses", "copyLanProxy"}) {
    EXPECT_FALSE(child<QToolButton>(view, name)->accessibleName().isEmpty()) << name;
  }
  EXPECT_EQ(child<DesktopDropdown<QString>>(view, "lanProxyDropdown")->accessibleName(),
            QStringLiteral("LAN proxy"));
  EXPECT_EQ(child<SettingSwitch>(view, "tunSwitch")->accessibleName(), QStringLiteral("TUN"));
  EXPECT_EQ(child<SettingSwitch>(view, "systemProxySwitch")->accessibleName(),
            QStringLiteral("Enable system proxy"));
}

// At every width the bar chooses an arrangement its parts fit: with a
// five-digit port the TUN hint still shows whole, never cut at its end.
TEST(ProxyListenerControls, EveryWidthFitsItsTextsWithAFiveDigitPort) {
  for (const char* language : {"en", "zh", "ar", "de"}) {
    ListenerViewRig rig(Json{{"lanEnabled", true}, {"lanAddress", "192.168.1.20"}});
    settle(rig.storage->setMihomoMixedPort(10809));
    QWidget window;
    DesktopLocaleScope::set(&window, QString::fromLatin1(language));
    test::setLanguageDirection(window, QString::fromLatin1(language));
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    auto* view = new ProxyListenerControls(*rig.storage, *rig.listeners, rig.core, rig.actions(), &window);
    column->addWidget(view);
    column->addStretch(1);
    showWindow(window, {1600, 300});
    settleUi();
    QStringList faults;
    // From 1600 down to 600 in steps of 20, that is 51 widths for each language. The same view is
    // resized throughout, so moving from one arrangement to the next is covered too.
    for (int width = 1600; width >= 600; width -= 20) {
      window.resize(width, 300);
      drainEvents();
      faults << test::layoutFaults(
          view, QStringLiteral("%1 at %2 px").arg(QString::fromLatin1(language)).arg(width));
    }
    EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
  }
}

// The bar in a window of each width and language, for people to look at;
// the arrangement must follow the width.
TEST(ProxyListenerControls, Screenshots) {
  struct Shot {
    int width;
    ProxyListenerArrangement arrangement;
    bool vanished;
    const char* suffix;
  };
  const Shot shots[] = {
      {1400, ProxyListenerArrangement::oneLine, false, "1400"},
      {800, ProxyListenerArrangement::twoRows, false, "800"},
      {500, ProxyListenerArrangement::stacked, false, "500"},
      {1400, ProxyListenerArrangement::oneLine, true, "unavailable"},
  };
  for (const char* language : {"en", "zh", "ar"}) {
    for (const Shot& shot : shots) {
      SCOPED_TRACE(std::string(language) + " " + shot.suffix);
      // The explicit optional gives both branches a common type. The vanished row stores the
      // address that the rig does not list.
      ListenerViewRig rig(shot.vanished ? std::optional<Json>(kStoredOnVanished)
                                        : Json{{"lanEnabled", true}, {"lanAddress", "192.168.1.20"}});
      QWidget window;
      DesktopLocaleScope::set(&window, QString::fromLatin1(language));
      auto* column = new QVBoxLayout(&window);
      column->setContentsMargins(0, 0, 0, 0);
      auto* view = new ProxyListenerControls(*rig.storage, *rig.listeners, rig.core, rig.actions(), &window);
      column->addWidget(view);
      column->addStretch(1);
      showWindow(window, {shot.width, 260});
      settleUi();
      // Pending events may change texts and sizes after the first layout, so it is settled once
      // more before the arrangement is read.
      drainEvents();
      settleUi();
      if (shot.vanished) {
        // Open, so that the unavailable entry shows.
        auto* dropdown = child<DesktopDropdown<QString>>(*view, "lanProxyDropdown");
        QTest::mouseClick(dropdown, Qt::LeftButton, {}, dropdown->rect().center());
        settleUi();
        EXPECT_TRUE(dropdown->isMenuOpen());
      }
      // The arrangement follows measured text widths, so a window width alone does not decide it;
      // the expected values are checked for English and Chinese, and Arabic only gets a picture.
      if (std::string(language) != "ar") {
        EXPECT_EQ(view->placement().arrangement, shot.arrangement);
      }
      saveScreenshot(window, QStringLiteral("proxy_listener_controls_%1_%2")
                                 .arg(QString::fromLatin1(language), QString::fromLatin1(shot.suffix)));
    }
  }
}

}  // namespace
}  // namespace zelk::test
