/*
 * Checks the building blocks of a settings page: a section that separates its rows, the row itself
 * and the chevron label. Rows are tested bare, with all their parts, and with a tap action that is
 * later taken away; clicks and keys are sent as real events and counted.
 */
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include "ui/widgets/setting_chevron.h"
#include "ui/widgets/setting_row.h"
#include "ui/widgets/setting_section.h"
#include "tests/support/qt_printers.h"

namespace zelk {
namespace {

// A section of n rows has n - 1 dividers, and an empty one has none rather than -1.
TEST(SettingSection, DrawsDividersOnlyBetweenChildren) {
  const struct {
    int rows;
    int dividers;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}};
  for (const auto& c : cases) {
    SettingSection section(QStringLiteral("Logs"));
    for (int i = 0; i < c.rows; ++i) section.addChild(new SettingRow(QStringLiteral("row %1").arg(i)));
    EXPECT_EQ(section.dividerCount(), c.dividers) << c.rows << " rows";
    // Counts the actual divider frames too, so the reported number cannot drift from what is in
    // the section.
    EXPECT_EQ(section.findChildren<QFrame*>(QStringLiteral("setting-section-divider")).size(), c.dividers);
    EXPECT_EQ(section.title(), QStringLiteral("Logs"));
  }
}

TEST(SettingRow, ShowsOnlyWhatItIsGiven) {
  SettingRow bare(QStringLiteral("Title"));
  bare.resize(400, 60);
  // isVisible() is false for children of a window that was never shown, so the subtitle check
  // needs this.
  bare.show();
  EXPECT_EQ(bare.titleLabel()->text(), QStringLiteral("Title"));
  EXPECT_FALSE(bare.subtitleLabel()->isVisible());
  EXPECT_EQ(bare.subtitle(), std::nullopt);
  EXPECT_EQ(bare.trailing(), nullptr);
  EXPECT_FALSE(bare.isTappable());

  auto* trailing = new QLabel(QStringLiteral("end"));
  SettingRow full(QStringLiteral("Title"), QStringLiteral("Sub"), trailing);
  full.resize(400, 60);
  full.show();
  EXPECT_TRUE(full.subtitleLabel()->isVisible());
  EXPECT_EQ(full.subtitle(), std::optional<QString>(QStringLiteral("Sub")));
  // The row becomes the parent of the trailing widget and so deletes it; the caller must not.
  EXPECT_EQ(trailing->parentWidget(), &full);
  // The trailing view sits at the right end, 12 px or more after the texts.
  EXPECT_GE(trailing->geometry().left() - full.titleLabel()->geometry().right() - 1,
            SettingRow::kTrailingGap);
  // The row is 400 wide, so the widget has to start beyond x 200.
  EXPECT_GT(trailing->geometry().left(), full.width() / 2);
}

TEST(SettingRow, ReactsToTapsOnlyWithAnAction) {
  int taps = 0;
  SettingRow row(QStringLiteral("Title"), std::nullopt, nullptr, [&taps] { ++taps; });
  row.resize(300, 48);
  row.show();
  EXPECT_TRUE(row.isTappable());
  EXPECT_EQ(row.cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_EQ(taps, 1);
  // The keyboard triggers the same action as the mouse.
  QTest::keyClick(&row, Qt::Key_Space);
  EXPECT_EQ(taps, 2);

  // An empty action turns the row back into a plain one at run time: the hand cursor goes and the
  // next click leaves the count at 2.
  row.setOnTap({});
  EXPECT_FALSE(row.isTappable());
  EXPECT_NE(row.cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_EQ(taps, 2);
}

TEST(SettingChevron, ShowsItsLabel) {
  SettingChevron chevron(QStringLiteral("Check now"));
  EXPECT_EQ(chevron.label(), QStringLiteral("Check now"));
  EXPECT_EQ(chevron.accessibleName(), QStringLiteral("Check now"));
  // Fixed means a layout neither stretches nor squeezes the label's width.
  EXPECT_EQ(chevron.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
}

}  // namespace
}  // namespace zelk
