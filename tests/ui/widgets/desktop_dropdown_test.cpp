/*
 * Tests a generic drop-down field, here with string values, by clicking it inside a real window
 * and looking up its menu parts by object name. The field never changes its own value: choosing a
 * row closes the menu and calls the owner, who answers with setValue or setState. The fixture
 * supplies the window, builds the fields as its children and records the reported choices. Rows
 * exist only while a menu is open, so a test opens the field before it asks for them. Closing
 * after a state change or a resize waits for the next frame, hence the calls to settleUi before
 * such checks.
 */
#include <QAccessible>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include "ui/widgets/desktop_dropdown.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "tests/ui/widgets/widget_test_support.h"

namespace zelk {
namespace {

using Dropdown = DesktopDropdown<QString>;
using Option = DesktopDropdownOption<QString>;

// One option of each kind: a plain one, one with a short form shown in the closed field, and a
// disabled one. Tests rely on these positions, 0 to 2.
QList<Option> languages() {
  return {{QStringLiteral("en"), QStringLiteral("English")},
          {QStringLiteral("zh"), QStringLiteral("中文"), QStringLiteral("ZH")},
          {QStringLiteral("ru"), QStringLiteral("Русский"), std::nullopt, false}};
}

// Holds the window and the list of reported values. gtest makes a new fixture for every test, so
// both start fresh each time.
class DesktopDropdownTest : public ::testing::Test {
 protected:
  void SetUp() override { test::showWindow(window); }

  // Passing false for interactive gives the field an empty callback, which is what disables it;
  // there is no separate flag. The field belongs to the window, so tests need not delete it.
  Dropdown* make(std::optional<QString> value, QList<Option> options, bool interactive = true,
                 QRect geometry = {100, 100, 240, 40}) {
    auto* dropdown = new Dropdown(
        std::move(value), std::move(options),
        interactive ? Dropdown::OnChanged([this](const QString& v) { chosen << v; }) : Dropdown::OnChanged(),
        DesktopDropdownDecoration{.hintText = QStringLiteral("Pick one")}, std::nullopt, 288, &window);
    dropdown->setGeometry(geometry);
    dropdown->show();
    return dropdown;
  }

  // Searches the whole window by object name, so it returns null while no menu is open, and with
  // several menus open it could not tell their rows apart.
  QWidget* row(int index) const {
    return window.findChild<QWidget*>(QStringLiteral("desktop-dropdown-row-%1").arg(index));
  }
  bool rowHighlighted(int index) const { return row(index)->property("highlighted").toBool(); }

  QWidget window;
  QStringList chosen;
};

TEST_F(DesktopDropdownTest, ChoosingAnOptionReportsItAndLeavesTheFieldToItsOwner) {
  Dropdown* dropdown = make(QStringLiteral("en"), languages());
  QTest::mouseClick(dropdown, Qt::LeftButton);
  ASSERT_TRUE(dropdown->isMenuOpen());
  ASSERT_NE(window.findChild<QWidget*>(QStringLiteral("desktop-dropdown-menu")), nullptr);
  ASSERT_NE(window.findChild<QWidget*>(QStringLiteral("desktop-dropdown-list")), nullptr);
  // The field ends at 100 + 40 = 140 and the menu starts 4 below it, at 144, with the field's left
  // edge and width. Its height is three rows of 36 plus 8, so 116.
  EXPECT_EQ(dropdown->menu()->geometry(), QRect(100, 144, 240, 3 * 36 + 8));
  test::settleUi();
  // Rows of exactly 36 fit the card: nothing to scroll.
  EXPECT_FALSE(window.findChild<QScrollArea*>(QStringLiteral("desktop-dropdown-list"))
                   ->verticalScrollBar()
                   ->isVisible());
  EXPECT_EQ(row(0)->height(), 36);

  // Re-choosing the current value still reports it; the menu is closed first.
  bool closedBeforeCallback = false;
  // Swaps in a callback that looks at the menu at the moment of the report. The value and options
  // stay the same, so the open menu survives the swap.
  dropdown->setState(dropdown->value(), dropdown->options(), [&](const QString& v) {
    closedBeforeCallback = !dropdown->isMenuOpen();
    chosen << v;
  });
  QTest::mouseClick(row(0), Qt::LeftButton);
  EXPECT_EQ(chosen, QStringList{QStringLiteral("en")});
  EXPECT_TRUE(closedBeforeCallback);

  QTest::mouseClick(dropdown, Qt::LeftButton);
  QTest::mouseClick(row(1), Qt::LeftButton);
  EXPECT_EQ(chosen.last(), QStringLiteral("zh"));
  EXPECT_EQ(dropdown->shownText()->text(), QStringLiteral("English"));  // not until the owner says so
  // Only the owner's answer changes the field, which then shows the short form and not the label
  // from the menu.
  dropdown->setValue(QStringLiteral("zh"));
  EXPECT_EQ(dropdown->shownText()->text(), QStringLiteral("ZH"));
}

// The field's value may be a disabled option. Clicking its row neither reports nor closes the
// menu, so a stray click doesn't lose the user's place.
TEST_F(DesktopDropdownTest, DisabledOptionsAreDimAndDoNotReact) {
  Dropdown* dropdown = make(QStringLiteral("ru"), languages());
  QTest::mouseClick(dropdown, Qt::LeftButton);
  ASSERT_TRUE(dropdown->isMenuOpen());
  EXPECT_FALSE(rowHighlighted(2));  // selected but disabled: never highlighted
  QTest::mouseClick(row(2), Qt::LeftButton);
  EXPECT_TRUE(chosen.isEmpty());
  EXPECT_TRUE(dropdown->isMenuOpen());
  EXPECT_EQ(row(2)->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(DesktopDropdownTest, SelectedRowIsHighlighted) {
  Dropdown* dropdown = make(QStringLiteral("zh"), languages());
  QTest::mouseClick(dropdown, Qt::LeftButton);
  EXPECT_FALSE(rowHighlighted(0));
  EXPECT_TRUE(rowHighlighted(1));
}

// A value without a matching option is not an error: the index is -1, the closed field falls back
// to the hint, and the menu still opens.
TEST_F(DesktopDropdownTest, UnknownValueShowsTheHintAndHighlightsNothing) {
  Dropdown* dropdown = make(QStringLiteral("xx"), languages());
  EXPECT_EQ(dropdown->selectedIndex(), -1);
  EXPECT_EQ(dropdown->shownText()->text(), QStringLiteral("Pick one"));
  QTest::mouseClick(dropdown, Qt::LeftButton);
  ASSERT_TRUE(dropdown->isMenuOpen());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(rowHighlighted(i)) << i;
}

TEST_F(DesktopDropdownTest, ClosedFieldText) {
  struct Case {
    const char* shows;
    std::optional<QString> value;
    bool interactive;
    const char* text;
    QRgb color;
    int size;
  };
  const Case cases[] = {
      {"selected, enabled: primary text", QStringLiteral("en"), true, "English", 0xFFE8EDF5, 12},
      {"selected, disabled: disabled colour", QStringLiteral("en"), false, "English", 0xFF5A6478, 12},
      {"selected label replaces the label", QStringLiteral("zh"), true, "ZH", 0xFFE8EDF5, 12},
      {"nothing selected: the hint, 12 in the disabled colour", std::nullopt, true, "Pick one", 0xFF5A6478,
       12},
  };
  for (const Case& c : cases) {
    Dropdown* dropdown = make(c.value, languages(), c.interactive);
    EXPECT_EQ(dropdown->shownText()->text(), QString::fromUtf8(c.text)) << c.shows;
    EXPECT_EQ(dropdown->shownText()->color().rgba(), c.color) << c.shows;
    EXPECT_EQ(dropdown->shownText()->font().pixelSize(), c.size) << c.shows;
    // Removed before the next case, which puts its field at the same place in the same window.
    delete dropdown;
  }
}

TEST_F(DesktopDropdownTest, FieldsThatCannotOpen) {
  Dropdown* disabled = make(QStringLiteral("en"), languages(), false);
  QTest::mouseClick(disabled, Qt::LeftButton);
  EXPECT_FALSE(disabled->isMenuOpen());
  EXPECT_EQ(disabled->cursor().shape(), Qt::ArrowCursor);

  // With no options there is nothing to open, but the callback is set, so the field counts as
  // enabled and keeps the hand cursor.
  Dropdown* empty = make(std::nullopt, {}, true, {100, 200, 240, 40});
  QTest::mouseClick(empty, Qt::LeftButton);
  EXPECT_FALSE(empty->isMenuOpen());
  EXPECT_EQ(empty->cursor().shape(), Qt::PointingHandCursor);

  Dropdown* outside = make(QStringLiteral("en"), languages(), true, {900, 100, 240, 40});
  // Its area lies beyond the window's right edge: there is no room for a menu.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(905, 105), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(outside, &release);
  EXPECT_FALSE(outside->isMenuOpen());
}

TEST_F(DesktopDropdownTest, OpensUpwardsNearTheBottom) {
  Dropdown* dropdown = make(QStringLiteral("en"), languages(), true, {100, 540, 240, 40});
  QTest::mouseClick(dropdown, Qt::LeftButton);
  ASSERT_TRUE(dropdown->lastPlacement().has_value());
  EXPECT_TRUE(dropdown->lastPlacement()->above);
  // QRect::bottom() is the last row inside the rectangle, so 1 is added to get the edge. The
  // menu's edge is at 536, 4 above the field's top at 540.
  EXPECT_EQ(dropdown->menu()->geometry().bottom() + 1, 540 - 4);
}

TEST_F(DesktopDropdownTest, StyleSizeDecidesTheRowHeight) {
  struct Case {
    const char* shows;
    std::optional<DesktopDropdownTextStyle> style;
    qreal fontSize;
  };
  // Having no style and having a style without a size are different cases: the first gives 12, the
  // second 14.
  const Case cases[] = {
      {"no style: 12", std::nullopt, 12},
      {"a style without a size: 14", DesktopDropdownTextStyle{}, 14},
      {"a style with a size", DesktopDropdownTextStyle{.size = 20}, 20},
  };
  for (const Case& c : cases) {
    Dropdown dropdown(
        QStringLiteral("en"), languages(), [](const QString&) {}, {}, c.style, 288, &window);
    EXPECT_EQ(dropdown.fontSize(), c.fontSize) << c.shows;
  }
}

TEST_F(DesktopDropdownTest, OpenMenuClosesOnOutsideClickResizeAndRebuilds) {
  Dropdown* dropdown = make(QStringLiteral("en"), languages());
  // Clicks only if the menu is closed, since a case that keeps the menu leaves it open for the
  // next one.
  const auto open = [&] {
    if (!dropdown->isMenuOpen()) QTest::mouseClick(dropdown, Qt::LeftButton);
    ASSERT_TRUE(dropdown->isMenuOpen());
  };

  open();
  // While the menu is open an overlay takes the clicks. The point (700, 50) lies outside both the
  // menu, which spans x 100 to 340 from y 144, and the field.
  QTest::mouseClick(window.findChild<QWidget*>(QStringLiteral("desktop-dropdown-overlay")), Qt::LeftButton,
                    {}, QPoint(700, 50));
  EXPECT_FALSE(dropdown->isMenuOpen());
  EXPECT_TRUE(chosen.isEmpty());

  open();
  window.resize(820, 600);
  test::settleUi();
  EXPECT_FALSE(dropdown->isMenuOpen());

  // A rebuild with the same state keeps the menu; each real change closes it.
  struct Rebuild {
    const char* shows;
    std::function<void()> apply;
    bool closes;
  };
  // Each call passes a new lambda, and a std::function can't be compared with another. Only
  // whether a callback is present can count as a change, not which one it is.
  const auto same = [&] { dropdown->setState(QStringLiteral("en"), languages(), [](const QString&) {}); };
  const Rebuild rebuilds[] = {
      {"same value and options", same, false},
      {"another value", [&] { dropdown->setState(QStringLiteral("zh"), languages(), [](const QString&) {}); },
       true},
      {"callback removed", [&] { dropdown->setState(QStringLiteral("en"), languages(), {}); }, true},
      {"one option fewer",
       [&] { dropdown->setState(QStringLiteral("en"), languages().mid(0, 2), [](const QString&) {}); }, true},
      {"a label changed",
       [&] {
         auto options = languages();
         options[2].label = QStringLiteral("Russian");
         dropdown->setState(QStringLiteral("en"), options, [](const QString&) {});
       },
       true},
      {"an option's value changed",
       [&] {
         auto options = languages();
         options[2].value = QStringLiteral("uk");
         dropdown->setState(QStringLiteral("en"), options, [](const QString&) {});
       },
       true},
      {"an option enabled",
       [&] {
         auto options = languages();
         options[2].enabled = true;
         dropdown->setState(QStringLiteral("en"), options, [](const QString&) {});
       },
       true},
  };
  for (const Rebuild& r : rebuilds) {
    // Undoes the previous case before opening. After "callback removed", for example, the field
    // would be disabled and could not open.
    same();
    open();
    r.apply();
    // The change must not close the menu from inside setState, as the owner may be in the middle
    // of a rebuild. It is still open here and gone once the UI has settled.
    EXPECT_TRUE(dropdown->isMenuOpen()) << r.shows << ": not before the next frame";
    test::settleUi();
    EXPECT_EQ(!dropdown->isMenuOpen(), r.closes) << r.shows;
  }
}

TEST_F(DesktopDropdownTest, AccessibleAsAnExpandableButtonWithItsValue) {
  Dropdown* dropdown = make(QStringLiteral("zh"), languages());
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(dropdown);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::Button);
  EXPECT_EQ(accessible->text(QAccessible::Value), QStringLiteral("中文"));  // the label, not the short form
  EXPECT_FALSE(accessible->state().expanded);
  EXPECT_FALSE(accessible->state().disabled);
  QTest::mouseClick(dropdown, Qt::LeftButton);
  // The interface fetched before the click is asked again, so its state must come live from the
  // field.
  EXPECT_TRUE(accessible->state().expanded);
  // Two changes at once: the empty callback disables the field, and the unknown value leaves
  // nothing selected. The accessible value is then empty, not the hint, and both are read without
  // waiting for a frame.
  dropdown->setState(QStringLiteral("xx"), languages(), {});
  EXPECT_TRUE(accessible->state().disabled);
  EXPECT_EQ(accessible->text(QAccessible::Value), QString());
}

TEST_F(DesktopDropdownTest, RemovingTheFieldRemovesItsMenu) {
  Dropdown* dropdown = make(QStringLiteral("en"), languages());
  QTest::mouseClick(dropdown, Qt::LeftButton);
  // The menu lives in the window's widget tree, and the window outlasts the field. A QPointer
  // turns null when its widget is destroyed; it is checked right after the delete, so the menu
  // must go at once and not in a later event.
  QPointer<QWidget> menu = dropdown->menu();
  ASSERT_FALSE(menu.isNull());
  delete dropdown;
  EXPECT_TRUE(menu.isNull());
}

TEST_F(DesktopDropdownTest, SelectedLabelTooltip) {
  // A selected label that differs offers the full label however wide the field.
  Dropdown* shortened = make(QStringLiteral("zh"), languages(), true, {100, 100, 500, 40});
  EXPECT_EQ(shortened->shownText()->text(), QStringLiteral("ZH"));
  EXPECT_EQ(shortened->shownText()->shownTooltip(), QStringLiteral("中文"));

  // Here the short form equals the label, so the tooltip would add nothing while the text fits. At
  // 500 wide there is none; at 90 the text is cut and the full label appears.
  QList<Option> same = {{QStringLiteral("a"), QStringLiteral("A rather long option label for a field"),
                         QStringLiteral("A rather long option label for a field")}};
  Dropdown* wide = make(QStringLiteral("a"), same, true, {100, 200, 500, 40});
  EXPECT_EQ(wide->shownText()->shownTooltip(), QString());
  wide->resize(90, 40);
  EXPECT_EQ(wide->shownText()->shownTooltip(), same.first().label);
}

// Rows of long lists hand every drop-down the same shared options; the field
// must keep sharing them, or each rebind rebuilds a thousand menu rows.
TEST_F(DesktopDropdownTest, SharedOptionsStaySharedThroughRebinds) {
  const QList<Option> shared = languages();
  Dropdown* dropdown = make(QStringLiteral("en"), shared);
  for (const char* value : {"zh", "ru", "en"}) {
    SCOPED_TRACE(value);
    dropdown->setState(QString::fromLatin1(value), shared, [](const QString&) {});
    // Equal data pointers mean that both lists still share one block. A copy made element by
    // element would have the same contents but another address, so comparing the lists themselves
    // would not reveal it.
    EXPECT_EQ(dropdown->options().constData(), shared.constData());
    EXPECT_EQ(dropdown->value(), QString::fromLatin1(value));
  }
}

}  // namespace
}  // namespace zelk
