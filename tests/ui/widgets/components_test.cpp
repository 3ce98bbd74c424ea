/*
 * Drives small Qt widgets and helpers the way a user or a screen reader would, with clicks, keys,
 * hover events and accessibility actions, and reads back geometry, pixels, callbacks and signals.
 * Each test builds its own widgets, so none depends on what another left behind; the tooltip
 * window is the exception, since Qt keeps one for the whole process, and the hover test hides it
 * when done. Layouts and popups settle in the event loop, so events are processed before positions
 * that depend on them are read. Widgets that report to an owner are given a recording lambda or a
 * signal spy, which shows both that a report came and that it came only once.
 */
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QToolTip>

#include <gtest/gtest.h>

#include "ui/widgets/compact_switch.h"
#include "ui/widgets/desktop_toolbar.h"
#include "ui/widgets/feature_help_button.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/scrolling_menu.h"
#include "ui/widgets/search_field.h"
#include "ui/widgets/toolbar_button.h"
#include "ui/widgets/plain_tooltip.h"
#include "core/i18n/desktop_locale_scope.h"
#include "tests/support/mirrored_painting.h"
#include "tests/ui/widgets/widget_test_support.h"
#include "ui/widgets/busy_spinner.h"

namespace zelk {
namespace {

// Texts from outside that Qt would read as markup in a tooltip.
const std::pair<const char*, QString> kMarkupTexts[] = {
    {"image of a device", QStringLiteral("<img src=\"/nonexistent/zelk-tip.png\">")},
    {"bold", QStringLiteral("<b>bold</b> name")},
    {"link to a local file", QStringLiteral("<a href=\"file:///etc/passwd\">x</a>")},
    {"5,000 characters", QStringLiteral("<i>") + QString(5000, QLatin1Char('w'))},
    {"right-to-left override", QStringLiteral("\u202E<b>x</b>")},
    {"NUL", QStringLiteral("<u>a") + QChar(0) + QStringLiteral("b</u>")},
    {"spaces and lines", QStringLiteral("<p>a  b\n\nc </p>")},
};

// What a tooltip shows for `tip`: Qt reads it as rich text when it looks so.
QString shownToolTip(const QString& tip) {
  // This is the same guess Qt makes when it shows a tip. Text that doesn't look rich comes back as
  // it is, while the rest goes through an HTML document, so escaped markup turns back into the
  // characters a user would see.
  if (!Qt::mightBeRichText(tip)) return tip;
  QTextDocument document;
  document.setHtml(tip);
  return document.toPlainText();
}

// Takes each text along three routes: the string from plainToolTip, a hover over a widget set up
// by setPlainToolTip, and a direct showPlainToolTip. All three must show the text character for
// character, spaces, line breaks and NUL included.
TEST(PlainToolTip, OutsideTextShowsLiterallyWhereverItIsHovered) {
  QWidget window;
  test::showWindow(window);
  auto* label = new QLabel(QStringLiteral("name"), &window);
  label->setGeometry(10, 10, 200, 30);
  label->show();
  for (const auto& [name, text] : kMarkupTexts) {
    SCOPED_TRACE(name);
    // A round trip: the result may be escaped or wrapped in any way, as long as rendering it gives
    // back the input exactly. "<b>bold</b> name" must come out with its tags visible, not as "bold
    // name".
    EXPECT_EQ(shownToolTip(plainToolTip(text)), text);
    setPlainToolTip(label, text);
    // The property holds the raw text, so whatever makes it literal has to happen when the tip is
    // shown. That is why the hover below is checked separately.
    EXPECT_EQ(label->toolTip(), text) << "the widget keeps the text as given";
    EXPECT_TRUE(hasPlainToolTip(label));
    QToolTip::hideText();
    // Sent straight to the label, so the test need not wait for Qt's hover delay. The local and
    // the global position name the same point.
    QHelpEvent hover(QEvent::ToolTip, {20, 10}, label->mapToGlobal(QPoint(20, 10)));
    QApplication::sendEvent(label, &hover);
    ASSERT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(shownToolTip(QToolTip::text()), text);
    showPlainToolTip(label->mapToGlobal(QPoint(20, 10)), text, label);
    EXPECT_EQ(shownToolTip(QToolTip::text()), text);
  }
  // No text: no tooltip, and a hover goes to the parent as usual.
  setPlainToolTip(label, QString());
  // Empty text must stay empty and not become an empty piece of markup, because Qt shows no
  // tooltip only for an empty string.
  EXPECT_TRUE(plainToolTip(QString()).isEmpty());
  QToolTip::hideText();
  // Hiding takes a moment of the tooltip's own timer.
  QDeadlineTimer limit(5000);
  // The deadline bounds the wait: a tip that never hides fails the assertion below after five
  // seconds instead of hanging the run.
  while (QToolTip::isVisible() && !limit.hasExpired())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  // The hover that follows must find no tip on screen, or one left from the loop would be taken
  // for a new one.
  ASSERT_FALSE(QToolTip::isVisible());
  QHelpEvent hover(QEvent::ToolTip, {20, 10}, label->mapToGlobal(QPoint(20, 10)));
  QApplication::sendEvent(label, &hover);
  EXPECT_FALSE(QToolTip::isVisible());
  QToolTip::hideText();
}

// All widths derive from the text's own size hint, so the test holds for whatever font is
// installed. The hint plus 20 fits, and half of it cannot.
TEST(OverflowTooltipText, TooltipOnlyWhenCut) {
  QWidget window;
  test::showWindow(window);
  OverflowTooltipText text(QStringLiteral("Singapore 01 · VLESS Reality"), &window);
  text.show();
  const int full = text.sizeHint().width();
  text.resize(full + 20, 20);
  EXPECT_FALSE(text.isCut());
  EXPECT_EQ(text.shownTooltip(), QString());

  text.resize(full / 2, 20);
  EXPECT_TRUE(text.isCut());
  EXPECT_EQ(text.shownTooltip(), QStringLiteral("Singapore 01 · VLESS Reality"));

  // A separate message replaces the text in the tooltip, but doesn't by itself cause one: at half
  // width it shows, at full width it is gone again. Only setAlwaysShowTooltip brings it up for
  // text that fits.
  text.setMessage(QStringLiteral("Full name"));
  EXPECT_EQ(text.shownTooltip(), QStringLiteral("Full name"));
  text.resize(full + 20, 20);
  EXPECT_EQ(text.shownTooltip(), QString());
  text.setAlwaysShowTooltip(true);
  EXPECT_EQ(text.shownTooltip(), QStringLiteral("Full name"));
}

// A screen reader reads the whole text as a static text, even when cut.
TEST(OverflowTooltipText, ScreenReadersReadTheWholeText) {
  QWidget window;
  test::showWindow(window);
  OverflowTooltipText text(QStringLiteral("Singapore 01 · VLESS Reality"), &window);
  text.show();
  // A third of the needed width guarantees a cut, so the name read below cannot simply be what is
  // painted.
  text.resize(text.sizeHint().width() / 3, 20);
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(&text);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->role(), QAccessible::StaticText);
  EXPECT_EQ(read->text(QAccessible::Name), QStringLiteral("Singapore 01 · VLESS Reality"));
  // The interface fetched earlier is asked again, so the name has to follow the widget's present
  // text and not a copy taken when the interface was made.
  text.setText(QStringLiteral("Tokyo 02"));
  EXPECT_EQ(read->text(QAccessible::Name), QStringLiteral("Tokyo 02"));
}

// The height stays at 60 throughout, so only the width and the line limit vary. With a full width
// of 300, the first size is 160: too narrow for one line, but two lines offer 320. At a quarter,
// 75, two lines hold just 150 and the text is cut again.
TEST(OverflowTooltipText, LineLimitDecidesWhatIsCut) {
  QWidget window;
  test::showWindow(window);
  OverflowTooltipText text(QStringLiteral("one two three four five six seven eight nine ten"), &window);
  text.show();
  const int full = text.sizeHint().width();
  text.resize(full / 2 + 10, 60);
  EXPECT_TRUE(text.isCut());  // one line by default
  text.setMaxLines(2);
  EXPECT_FALSE(text.isCut());
  EXPECT_EQ(text.shownTooltip(), QString());
  text.resize(full / 4, 60);
  EXPECT_TRUE(text.isCut());
  EXPECT_FALSE(text.shownTooltip().isEmpty());
}

// The switch only reports the value it would like to have; its owner decides and calls setValue.
// Until then value() stays as it was, so a refused change needs no undoing.
TEST(CompactSwitch, AsksItsOwnerAndNeverFlipsItself) {
  QWidget window;
  test::showWindow(window);
  QList<bool> asked;
  CompactSwitch toggle(
      false, [&](bool v) { asked << v; }, &window);
  toggle.move(10, 10);
  toggle.show();
  EXPECT_EQ(toggle.size(), QSize(42, 26));
  EXPECT_EQ(toggle.cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseClick(&toggle, Qt::LeftButton);
  EXPECT_EQ(asked, QList<bool>{true});
  EXPECT_FALSE(toggle.value());
  // The owner's setValue must not report back. Had it done so, the list checked below would hold a
  // third entry, and an owner that answers each report with setValue could loop.
  toggle.setValue(true);
  QTest::mouseClick(&toggle, Qt::LeftButton);
  EXPECT_EQ(asked, (QList<bool>{true, false}));

  // An empty callback makes the switch inert: the click adds nothing to the two earlier reports,
  // and the hand cursor gives way to the arrow.
  toggle.setOnChanged({});
  QTest::mouseClick(&toggle, Qt::LeftButton);
  EXPECT_EQ(asked.size(), 2);
  EXPECT_EQ(toggle.cursor().shape(), Qt::ArrowCursor);
}

// The switch is 42 by 26, so row 13 is its middle. The thumb centres at x 29 when on and 13 when
// off, the same distance from either end, as 13 + 29 = 42.
TEST(CompactSwitch, TrackAndThumbColours) {
  QWidget window;
  test::showWindow(window);
  CompactSwitch on(
      true, [](bool) {}, &window);
  CompactSwitch off(
      false, [](bool) {}, &window);
  // grab() renders a widget that was never shown, so these pixels don't depend on the screen or on
  // what overlaps it.
  const QImage onImage = on.grab().toImage();
  const QImage offImage = off.grab().toImage();
  // Middle of the track between thumb and edge, and the thumb's centre.
  EXPECT_EQ(onImage.pixelColor(12, 13).rgb(), QColor::fromRgba(0xFF3B82F6).rgb());
  EXPECT_EQ(onImage.pixelColor(29, 13).rgb(), QColor(Qt::white).rgb());
  EXPECT_EQ(offImage.pixelColor(30, 13).rgb(), QColor::fromRgba(0xFF0F1525).rgb());
  EXPECT_EQ(offImage.pixelColor(13, 13).rgb(), QColor::fromRgba(0xFF8A94A8).rgb());
}

// Colours are written as alpha, red, green, blue. The text colour is picked in the order disabled,
// danger, highlight, plain; the background skips the first step and ignores whether the button is
// enabled. So a disabled danger button has grey text, yet keeps the red at alpha 0x14, about 8
// percent.
TEST(ToolbarButton, ColoursFirstMatchWins) {
  struct Case {
    const char* shows;
    bool enabled;
    bool danger;
    bool highlight;
    QRgb foreground;
    QRgb background;
  };
  const Case cases[] = {
      {"plain", true, false, false, 0xFF8A94A8, 0x0AFFFFFF},
      {"danger", true, true, false, 0xFFEF4444, 0x14EF4444},
      {"highlight", true, false, true, 0xFF60A5FA, 0x263B82F6},
      {"danger wins over highlight", true, true, true, 0xFFEF4444, 0x14EF4444},
      {"disabled danger: grey on faint red", false, true, false, 0xFF5A6478, 0x14EF4444},
      {"disabled highlight keeps its background", false, false, true, 0xFF5A6478, 0x263B82F6},
  };
  for (const Case& c : cases) {
    int clicks = 0;
    // There is no separate enabled flag: a button built with an empty action is a disabled one.
    ToolbarButton button(QStringLiteral("Add"), MaterialIcon::add,
                         c.enabled ? ToolbarButton::Action([&] { ++clicks; }) : ToolbarButton::Action(),
                         c.danger, c.highlight);
    EXPECT_EQ(button.foregroundColor().rgba(), c.foreground) << c.shows;
    EXPECT_EQ(button.backgroundColor().rgba(), c.background) << c.shows;
    EXPECT_EQ(button.isEnabled(), c.enabled) << c.shows;
    // A programmatic click has to respect the disabled state too, so the count stays at 0 there
    // and reaches exactly 1 otherwise.
    button.click();
    EXPECT_EQ(clicks, c.enabled ? 1 : 0) << c.shows;
  }
}

// The button places its icon and label itself: in Arabic the icon leads
// from the right.
TEST(ToolbarButton, ReadsFromTheRightInArabic) {
  // A factory, not a single button, because mirroringFaults takes something that builds the widget
  // it paints.
  const auto make = [] {
    return std::make_unique<ToolbarButton>(QStringLiteral("Test all"), MaterialIcon::refresh, [] {});
  };
  // The size comes from a throwaway button, so the painted area fits the label in the installed
  // font. For a height of 32 the rows compared are 11 to 21.
  const QSize size = make()->sizeHint();
  // The middle rows: icon and label, and the outline's two sides.
  EXPECT_EQ(test::mirroringFaults(make, size, size.height() / 2 - 5, size.height() / 2 + 5), QStringList());
}

TEST(DesktopToolbar, TitleHelpAndActions) {
  QWidget window;
  test::showWindow(window);
  auto* add = new ToolbarButton(QStringLiteral("Add rule"), MaterialIcon::add, [] {});
  DesktopToolbar toolbar(QStringLiteral("Process routing"), FeatureHelpTopic::processRules, {add}, &window);
  toolbar.resize(800, 50);
  toolbar.show();
  // Lets the pending layout run; before that the children's geometry isn't final.
  QCoreApplication::processEvents();
  EXPECT_EQ(toolbar.height(), 50);
  ASSERT_NE(toolbar.helpButton(), nullptr);
  EXPECT_EQ(toolbar.helpButton()->objectName(), QStringLiteral("feature-help-processRules"));
  // The help button follows the title directly; the action sits at the right end.
  EXPECT_LT(toolbar.titleText()->geometry().right(), toolbar.helpButton()->geometry().left());
  // Together with the check above, this puts the help button to the right of the title with a gap
  // below 12 pixels. The title must therefore take only the width of its text, not all the free
  // space.
  EXPECT_LT(toolbar.helpButton()->geometry().left() - toolbar.titleText()->geometry().right(), 12);
  EXPECT_GT(add->geometry().right(), 760);

  // Narrow: the title gives way and is cut, the action keeps its width.
  toolbar.resize(220, 50);
  // The layout has to run again for the new width before the children are measured.
  QCoreApplication::processEvents();
  EXPECT_EQ(add->width(), add->sizeHint().width());
  EXPECT_TRUE(toolbar.titleText()->isCut());
}

// The side buttons of a search field are push buttons a screen reader names
// in the shown language; the magnifier puts the focus into the field.
TEST(SearchField, SideButtonsAreNamedAndFollowTheLanguage) {
  QWidget window;
  test::showWindow(window);
  auto* field = new QLineEdit(&window);
  QPixmap glyph(16, 16);
  glyph.fill(Qt::gray);
  QAction* search = addSearchGlyph(field, QIcon(glyph));
  enableClearButton(field);
  field->setText(QStringLiteral("tokyo"));
  field->show();
  QApplication::processEvents();
  // Reads the names afresh at every call, so each check sees the language set just before it. The
  // role uses EXPECT, since gtest's ASSERT macros return without a value and don't compile in a
  // lambda that returns a list.
  const auto names = [field] {
    QStringList shown;
    for (QToolButton* button : field->findChildren<QToolButton*>()) {
      QAccessibleInterface* face = QAccessible::queryAccessibleInterface(button);
      EXPECT_EQ(face->role(), QAccessible::Button);
      shown << face->text(QAccessible::Name);
    }
    // Sorted, so the checks don't depend on the order in which the buttons were created. It also
    // explains the expected lists: "Suche löschen" comes before "Suchen" because a space sorts
    // before "n".
    shown.sort();
    return shown;
  };
  EXPECT_EQ(names(), (QStringList{QStringLiteral("Clear search"), QStringLiteral("Search")}));
  // The language is set on the window, not on the field, so the buttons must pick it up from an
  // ancestor after they were built.
  DesktopLocaleScope::set(&window, QStringLiteral("zh"));
  EXPECT_EQ(names(), (QStringList{QString::fromUtf8("搜索"), QString::fromUtf8("清除搜索")}));
  DesktopLocaleScope::set(&window, QStringLiteral("de"));
  EXPECT_EQ(names(), (QStringList{QStringLiteral("Suche löschen"), QStringLiteral("Suchen")}));

  // Moves the focus off the field first, so that finding it there afterwards is the work of the
  // search action.
  window.setFocus();
  search->trigger();
  EXPECT_TRUE(field->hasFocus());
}

// Two hundred entries stay one column no taller than the window's room below
// the menu's place; the rest scrolls by keys with no scrollbar shown, and
// choosing an entry closes the menu and triggers its action once. The menu
// reads in its window's direction.
TEST(ScrollingMenu, ALongMenuIsOneScrollingColumn) {
  QWidget window;
  window.setLayoutDirection(Qt::RightToLeft);
  window.resize(320, 400);
  test::showWindow(window);
  auto* menu = new ScrollingMenu(&window);
  QList<QAction*> entries;
  for (int i = 0; i < 200; ++i) {
    // The separator goes in before entry 100 and takes list index 100 itself. Entry 199 therefore
    // sits at index 200, and the menu has 201 actions.
    if (i == 100) menu->addSeparator();
    entries << menu->addAction(QStringLiteral("Entry %1").arg(i));
  }
  ASSERT_EQ(menu->actions().size(), 201);
  QSignalSpy first(entries.first(), &QAction::triggered);
  QSignalSpy last(entries.last(), &QAction::triggered);
  menu->popup(window.mapToGlobal(QPoint(10, 40)));
  QApplication::processEvents();
  ASSERT_TRUE(menu->isVisible());
  EXPECT_EQ(menu->list()->layoutDirection(), Qt::RightToLeft);
  // Two hundred full rows plus the separator must exceed the bare row total. This is the height of
  // the content, not of the visible menu.
  EXPECT_GT(menu->contentHeight(), 200 * ScrollingMenu::kRowHeight);
  EXPECT_LE(menu->geometry().bottom(), window.geometry().bottom());
  // The menu opens 40 below the window's top and the window is 400 high, leaving about 360. At
  // least 300 shows that the menu uses this room instead of shrinking to a few rows.
  EXPECT_GE(menu->height(), 300);
  QListWidget* list = menu->list();
  EXPECT_FALSE(list->verticalScrollBar()->isVisible());
  EXPECT_EQ(list->visualItemRect(list->item(0)).x(), list->visualItemRect(list->item(200)).x())
      << "one column";
  // The last entry starts out of view; otherwise finding it in view after the End key would prove
  // nothing about scrolling.
  EXPECT_FALSE(list->viewport()->rect().intersects(list->visualItemRect(list->item(200))));

  QTest::keyClick(list, Qt::Key_End);
  EXPECT_TRUE(list->viewport()->rect().contains(list->visualItemRect(list->item(200))));
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_EQ(last.count(), 1);
  EXPECT_FALSE(menu->isVisible());

  // A click chooses once; the separator is no entry.
  menu->popup(window.mapToGlobal(QPoint(10, 40)));
  QApplication::processEvents();
  EXPECT_FALSE(list->item(100)->flags() & Qt::ItemIsSelectable);
  // The End key left the list at its bottom. The first entry must be back in view, or its centre
  // would lie outside the viewport and the click would miss it.
  list->scrollToTop();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
  EXPECT_EQ(first.count(), 1);
  EXPECT_FALSE(menu->isVisible());
}

// A screen reader reads the entries as menu items it can press, the divider
// as a separator; pressing a disabled entry does nothing, pressing an enabled
// one closes the menu and triggers it once.
TEST(ScrollingMenu, AScreenReaderPressesItsEntries) {
  QWidget window;
  window.resize(320, 400);
  test::showWindow(window);
  auto* menu = new ScrollingMenu(&window);
  QAction* first = menu->addAction(QStringLiteral("Paste links"));
  menu->addSeparator();
  QAction* off = menu->addAction(QStringLiteral("Scan QR image"));
  off->setEnabled(false);
  QSignalSpy firstSpy(first, &QAction::triggered);
  QSignalSpy offSpy(off, &QAction::triggered);
  menu->popup(window.mapToGlobal(QPoint(10, 40)));
  QApplication::processEvents();

  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(menu->list());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->role(), QAccessible::PopupMenu);
  ASSERT_EQ(list->childCount(), 3);
  // The separator counts as a child, so row numbers match the list's item numbers. It has no name
  // and no actions, and reports itself disabled.
  struct Row {
    QString name;
    QAccessible::Role role;
    QStringList actions;
    bool disabled;
  };
  const Row rows[] = {
      {QStringLiteral("Paste links"),
       QAccessible::MenuItem,
       {QAccessibleActionInterface::pressAction()},
       false},
      {QString(), QAccessible::Separator, {}, true},
      {QStringLiteral("Scan QR image"),
       QAccessible::MenuItem,
       {QAccessibleActionInterface::pressAction()},
       true},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    QAccessibleInterface* row = list->child(i);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->text(QAccessible::Name), rows[i].name);
    EXPECT_EQ(row->role(), rows[i].role);
    // Each row offers an action interface, the separator's being merely empty. A disabled entry
    // still lists the press action, so refusing it is left to the press itself.
    EXPECT_EQ(row->actionInterface()->actionNames(), rows[i].actions);
    EXPECT_EQ(row->state().disabled, rows[i].disabled);
    // Parent, index and child must agree, since a screen reader walks the tree in both directions.
    EXPECT_EQ(row->parent(), list);
    EXPECT_EQ(list->indexOfChild(row), i);
    // Accessible rectangles are in screen coordinates, while visualItemRect is relative to the
    // viewport, so the corner is mapped and the size taken over.
    EXPECT_EQ(row->rect(), QRect(menu->list()->viewport()->mapToGlobal(
                                     menu->list()->visualItemRect(menu->list()->item(i)).topLeft()),
                                 menu->list()->visualItemRect(menu->list()->item(i)).size()));
  }
  EXPECT_EQ(list->child(0), list->child(0)) << "one interface per entry";

  // The disabled entry is pressed first, while the menu is open; pressing the enabled one closes
  // it.
  list->child(2)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(offSpy.count(), 0);
  EXPECT_TRUE(menu->isVisible());
  list->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(firstSpy.count(), 1);
  EXPECT_FALSE(menu->isVisible());
}

// A dialog's button at work shows the busy indicator, centred, in place of
// its text; it keeps its width, so the row does not jump, and its name; and
// it gets its text and its own size back after.
TEST(BusyButton, TheIndicatorStandsInForTheTextAndTheButtonKeepsItsWidthAndName) {
  QWidget window;
  auto* row = new QHBoxLayout(&window);
  auto* button = new QPushButton(QStringLiteral("Import links"));
  row->addWidget(button);
  // The stretch takes up the spare width. Without it the button would fill the row, and its width
  // would stay the same whatever its text did.
  row->addStretch(1);
  window.resize(400, 60);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const int width = button->width();
  // The second round starts from what the first one restored, so leftovers such as a fixed width
  // or a lost text would show up there.
  for (int round = 0; round < 2; ++round) {
    setButtonBusy(button, true, QStringLiteral("Import links"));
    // Applies the layout at once, so the width read below is the one the busy button really gets.
    window.layout()->activate();
    QCoreApplication::processEvents();
    BusySpinner* spinner = buttonBusySpinner(button);
    ASSERT_NE(spinner, nullptr);
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_TRUE(button->text().isEmpty());
    EXPECT_EQ(button->accessibleName(), QStringLiteral("Import links"));
    EXPECT_EQ(button->width(), width);
    // Two pixels in total, across and down, allow for rounding when odd and even sizes are
    // centred.
    EXPECT_LE((spinner->geometry().center() - button->rect().center()).manhattanLength(), 2);

    setButtonBusy(button, false, QStringLiteral("Import links"));
    window.layout()->activate();
    EXPECT_FALSE(spinner->isVisible());
    EXPECT_EQ(button->text(), QStringLiteral("Import links"));
    // The width held while busy is let go again, so a later, shorter text can make the button
    // narrower.
    EXPECT_EQ(button->minimumWidth(), 0);
    EXPECT_EQ(buttonBusySpinner(button), spinner) << "made once";
  }
}

}  // namespace
}  // namespace zelk
