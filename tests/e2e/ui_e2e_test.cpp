// The window of the real program as a user and a screen reader reach it: on
// a real X server, every control found and used over the accessibility bus.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>

#include <gtest/gtest.h>

#include "tests/e2e/started_program.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/zelk_program.h"

namespace zelk::e2e {
namespace {

using role::kButton;

// The sidebar's entries in English, in their order.
const QStringList kSidebarPages = {
    QStringLiteral("Home"),        QStringLiteral("Nodes"),           QStringLiteral("Routing Policy"),
    QStringLiteral("Node Groups"), QStringLiteral("Process routing"), QStringLiteral("Connections"),
    QStringLiteral("Traffic"),     QStringLiteral("Deployment"),      QStringLiteral("Promo"),
    QStringLiteral("Settings"),
};

// Starts the program, attaches to its window and declines the first-use offer.
void startPastTheOffer(ZelkProgram& zelk, UiDriver& ui) {
  ASSERT_NO_FATAL_FAILURE(startAttached(zelk, ui));
  ASSERT_TRUE(ui.declineFirstUseOffer()) << ui.failure().toStdString() << ui.dump().toStdString();
}

void shutDown(ZelkProgram& zelk) {
  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
  EXPECT_EQ(zelk.running().exitCode(), 0) << zelk.errors().toStdString();
}

TEST(ZelkWindow, TheSidebarOpensPagesAndTheirControlsAnswer) {
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startPastTheOffer(zelk, ui));
  const QString label = QStringLiteral("label");
  // Home comes first; its toolbar names it.
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Home"), .role = label})) << ui.failure().toStdString();

  // Through the entry's own action, as a screen reader presses it.
  const auto nodes = ui.waitFor({.name = QStringLiteral("Nodes"), .role = kButton});
  ASSERT_TRUE(nodes) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*nodes));
  const auto title = ui.waitFor({.name = QStringLiteral("Nodes"), .role = label});
  ASSERT_TRUE(title) << ui.failure().toStdString();
  EXPECT_EQ(ui.text(*title), QStringLiteral("Nodes"));
  EXPECT_TRUE(ui.waitGone({.name = QStringLiteral("Home"), .role = label})) << ui.failure().toStdString();

  // With the mouse, at the entry's place on the screen.
  const auto settings = ui.waitFor({.name = QStringLiteral("Settings"), .role = kButton});
  ASSERT_TRUE(settings) << ui.failure().toStdString();
  ASSERT_TRUE(ui.click(*settings));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Settings"), .role = label})) << ui.failure().toStdString();
  shutDown(zelk);
}

// Icon-font glyphs (the private use area), which a screen reader reads out
// as a meaningless code.
bool glyphOnly(const QString& name) {
  bool glyph = false;
  for (const QChar c : name) {
    if (c.isSpace()) continue;
    if (c.category() != QChar::Other_PrivateUse) return false;
    glyph = true;
  }
  return glyph;
}

// What is wrong with one control for a screen reader, or nothing.
QString controlFault(const ControlInfo& c) {
  static const QStringList pressable = {kButton,
                                        QStringLiteral("toggle button"),
                                        QStringLiteral("check box"),
                                        QStringLiteral("radio button"),
                                        QStringLiteral("page tab"),
                                        QStringLiteral("button menu")};
  // Roles that say a press toggles or picks something, so a screen reader
  // reads the checked or selected state with them.
  static const QStringList toggling = {
      QStringLiteral("toggle button"),   QStringLiteral("check box"),       QStringLiteral("radio button"),
      QStringLiteral("check menu item"), QStringLiteral("radio menu item"), QStringLiteral("list item"),
      QStringLiteral("page tab"),        QStringLiteral("table cell"),      QStringLiteral("tree item")};
  if (glyphOnly(c.name)) return QStringLiteral("a glyph for a name");
  // A scroll bar says its position, not a name.
  if (c.role == QLatin1String("scroll bar")) return {};
  QStringList acts = c.actions;
  acts.removeAll(QStringLiteral("SetFocus"));
  const bool button = pressable.contains(c.role);
  if (!(c.focusable || button || !acts.isEmpty())) return {};
  const bool roleless =
      c.role.isEmpty() || c.role == QLatin1String("unknown") || c.role == QLatin1String("invalid");
  // A filler or panel that acts says nothing of what it does.
  const bool hollow = c.role == QLatin1String("filler") || c.role == QLatin1String("panel");
  if (roleless || (hollow && !acts.isEmpty())) return QStringLiteral("no role");
  if (c.name.trimmed().isEmpty()) return QStringLiteral("no name");
  if (button && c.enabled && acts.isEmpty()) return QStringLiteral("no action");
  if (acts.contains(QStringLiteral("Toggle")) && !toggling.contains(c.role))
    return QStringLiteral("toggles, but its role does not say so");
  return {};
}

// What a screen reader needs of every control a user can reach with the
// keyboard, of every button, also one reached only by pointer (the title
// bar's, a search field's side buttons), and of everything with an action:
// a name to read that is no icon glyph, a role that says what it does (one
// that toggles has a role that carries a checked or selected state, one that
// acts is no filler), and for buttons an action to press it; of every shown object, no glyph for a name; and
// of the sidebar, which entry's page is open. Every page the sidebar opens is walked.
TEST(ZelkWindow, EveryFocusableControlHasANameAndARole) {
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startPastTheOffer(zelk, ui));
  QStringList lacking;
  QList<std::pair<QString, QRect>> seen;
  QList<ControlInfo> pageTree;
  const auto audit = [&](const QString& page) {
    QStringList selectedEntries;
    pageTree = ui.tree();
    for (const ControlInfo& c : pageTree) {
      if (c.showing && c.selected && c.role == kButton && kSidebarPages.contains(c.name))
        selectedEntries << c.name;
      if (!c.showing) continue;
      const QString fault = controlFault(c);
      if (fault.isEmpty()) continue;
      // Shared parts (the sidebar) are listed once, with the first page.
      if (seen.contains(std::pair{c.role, c.extents})) continue;
      seen.append({c.role, c.extents});
      lacking << QStringLiteral("%1: %2 \"%3\" at %4,%5 %6x%7: %8")
                     .arg(page, c.role.isEmpty() ? QStringLiteral("(no role)") : c.role, c.name)
                     .arg(c.extents.x())
                     .arg(c.extents.y())
                     .arg(c.extents.width())
                     .arg(c.extents.height())
                     .arg(fault);
    }
    if (selectedEntries != QStringList{page}) {
      lacking << QStringLiteral("%1: the sidebar says [%2] is selected")
                     .arg(page, selectedEntries.join(QStringLiteral(", ")));
    }
  };
  // A page has come in once the texts shown change (titles are the pages' own).
  const auto shownTexts = [&] {
    QStringList texts;
    for (const Control& c : ui.findAll({.role = QStringLiteral("label")})) texts << ui.text(c);
    return texts;
  };
  for (const QString& page : kSidebarPages) {
    const auto entry = ui.waitFor({.name = page, .role = kButton});
    ASSERT_TRUE(entry) << ui.failure().toStdString();
    const QStringList before = shownTexts();
    ui.activate(*entry);
    if (page != kSidebarPages.front()) {
      ASSERT_TRUE(pollUntil([&] { return shownTexts() != before; })) << page.toStdString() << ":\n"
                                                                     << ui.dump().toStdString();
    }
    audit(page);
    if (page == QStringLiteral("Nodes")) {
      // The button that opens the add menu is a button that opens a menu.
      const auto add = std::find_if(pageTree.cbegin(), pageTree.cend(), [](const ControlInfo& c) {
        return c.showing && c.name == QStringLiteral("Add node");
      });
      if (add == pageTree.cend()) {
        lacking << QStringLiteral("Nodes: no \"Add node\"");
      } else if (add->role != QStringLiteral("button menu") ||
                 !add->actions.contains(QStringLiteral("ShowMenu"))) {
        lacking << QStringLiteral("Nodes: \"Add node\" is a %1 with [%2]")
                       .arg(add->role, add->actions.join(QStringLiteral(", ")));
      }
    }
  }
  // The title bar's icon, just before its title, says whose window it is.
  const auto title = std::find_if(pageTree.cbegin(), pageTree.cend(), [](const ControlInfo& c) {
    return c.showing && c.role == QStringLiteral("label") && c.name == QStringLiteral("Zelk");
  });
  const auto icon = std::find_if(std::make_reverse_iterator(title), pageTree.crend(),
                                 [&](const ControlInfo& c) { return c.depth <= title->depth; });
  if (title == pageTree.cend() || icon == pageTree.crend() || icon->depth != title->depth ||
      (icon->role != QStringLiteral("graphic") && icon->role != QStringLiteral("image")) ||
      icon->name != QStringLiteral("Zelk")) {
    lacking << QStringLiteral("title bar: no image named \"Zelk\" before the title, but %1 \"%2\"")
                   .arg(icon == pageTree.crend() ? QStringLiteral("nothing") : icon->role,
                        icon == pageTree.crend() ? QString() : icon->name);
  }
  // The title bar's buttons, which take no keyboard focus.
  for (const QString& name : {QStringLiteral("Minimize"), QStringLiteral("Close")}) {
    const auto button = ui.find({.name = name, .role = kButton});
    if (!button) {
      lacking << QStringLiteral("title bar: no push button \"%1\"").arg(name);
    } else if (!ui.info(*button).actions.contains(QStringLiteral("Press"))) {
      lacking << QStringLiteral("title bar: \"%1\" cannot be pressed").arg(name);
    }
  }
  EXPECT_TRUE(lacking.isEmpty()) << "controls a screen reader cannot name, press or place:\n"
                                 << lacking.join(QLatin1Char('\n')).toStdString();
  shutDown(zelk);
}

// A settings box that cannot be decoded stops the start with a view naming
// it; the user moves it aside from there and the program starts empty, the
// damaged file kept whole beside it.
TEST(ZelkWindow, AnUnreadableSettingsBoxIsMovedAsideFromTheFailureView) {
  const QByteArray frame = ZelkProgram::writeUndecodableSettingsBox();
  ASSERT_FALSE(frame.isEmpty());
  const QString box = ZelkProgram::settingsBoxFile();
  UiDriver ui;
  ZelkProgram zelk;
  zelk.keepShippedServices();  // the box as written, damaged
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  zelk.start({}, ui.programEnvironment());
  ASSERT_TRUE(ui.attach(zelk.running())) << ui.failure().toStdString() << zelk.errors().toStdString();

  const auto moveAside =
      ui.waitFor({.name = QStringLiteral("Move it aside and start empty"), .role = kButton}, 30000);
  ASSERT_TRUE(moveAside) << ui.failure().toStdString() << zelk.log().toStdString();
  bool named = false;
  for (const Control& c : ui.findAll({.role = QStringLiteral("label")})) {
    named =
        named || ui.text(c).contains(QStringLiteral("The file settings.box is damaged and cannot be read."));
  }
  EXPECT_TRUE(named) << ui.dump().toStdString();

  ASSERT_TRUE(ui.activate(*moveAside));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Nodes"), .role = kButton}, 30000))
      << ui.failure().toStdString() << zelk.log().toStdString();
  EXPECT_TRUE(zelk.log().contains(QStringLiteral("Moved the unreadable box file ") + box))
      << zelk.log().toStdString();
  const QStringList aside =
      QDir(QFileInfo(box).path()).entryList({QStringLiteral("settings.box.corrupt-*")}, QDir::Files);
  ASSERT_EQ(aside.size(), 1) << QDir(QFileInfo(box).path()).entryList().join(QLatin1Char(' ')).toStdString();
  QFile moved(QFileInfo(box).path() + QLatin1Char('/') + aside.front());
  ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
  EXPECT_EQ(moved.readAll(), frame) << "the damaged file is kept whole";
  shutDown(zelk);
  EXPECT_EQ(zelk.leftovers().join(QLatin1Char(' ')).toStdString(), "");
}

// A start that cannot make its single-instance guard says so in a dialog on
// the screen, not only on standard error, and ends once the user closed it.
TEST(ZelkWindow, AStartWithoutItsInstanceGuardSaysSoInADialog) {
  QTemporaryDir runtime;  // private (0700), as the guard demands
  ASSERT_TRUE(runtime.isValid());
  // A folder where the guard's lock file belongs cannot be opened as one.
  ASSERT_TRUE(QDir(runtime.path()).mkdir(QStringLiteral("zelk-desktop.lock")));
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  QMap<QString, QString> environment = ui.programEnvironment();
  environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
  zelk.start({}, environment);
  ASSERT_TRUE(ui.attach(zelk.running())) << ui.failure().toStdString() << zelk.errors().toStdString();
  EXPECT_TRUE(ui.waitFor({.name = QStringLiteral("Unable to initialize Zelk's application instance.")}))
      << ui.failure().toStdString();
  const auto ok = ui.waitFor({.name = QStringLiteral("OK"), .role = kButton});
  ASSERT_TRUE(ok) << ui.failure().toStdString();
  EXPECT_TRUE(zelk.running().state() != QProcess::NotRunning) << "the dialog waits for the user";
  ASSERT_TRUE(ui.activate(*ok));
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.errors().toStdString();
  EXPECT_EQ(zelk.running().exitCode(), 0);
  EXPECT_TRUE(zelk.errors().contains(QStringLiteral("Unable to initialize Zelk's application instance.")))
      << zelk.errors().toStdString();
}

}  // namespace
}  // namespace zelk::e2e
