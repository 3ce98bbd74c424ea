#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRawFont>
#include <QStyle>
#include <QTextLayout>

#include <gtest/gtest.h>

#include "ui/services/app_assets.h"
#include "ui/theme/glyph_accessible.h"
#include "ui/theme/theme.h"

namespace zelk {
namespace {

TEST(AppTheme, NamedColours) {
  const AppColors c = AppTheme::dark().colors;
  const std::pair<const char*, std::pair<QColor, QRgb>> cases[] = {
      {"primary", {c.primary, 0xFF3B82F6}},
      {"accent text", {c.accentText, 0xFF60A5FA}},
      {"error", {c.error, 0xFFEF4444}},
      {"page background", {c.pageBackground, 0xFF05070D}},
      {"surface", {c.surface, 0xFF0A1020}},
      {"primary text", {c.primaryText, 0xFFE8EDF5}},
      {"secondary text", {c.secondaryText, 0xFF8A94A8}},
      {"disabled", {c.disabled, 0xFF5A6478}},
      {"divider", {c.divider, 0x14FFFFFF}},
      {"raised fill", {c.raisedFill, 0x0AFFFFFF}},
      {"on colour", {c.onColor, 0xFFFFFFFF}},
  };
  for (const auto& [name, pair] : cases) EXPECT_EQ(pair.first.rgba(), pair.second) << name;
}

TEST(AppTheme, TextStyles) {
  const AppTheme theme = AppTheme::dark();
  const AppTextStyles& t = theme.text;
  struct Case {
    const char* name;
    AppTextStyle style;
    int size;
    int weight;
    QRgb color;
  };
  const Case cases[] = {
      {"display large", t.displayLarge, 32, 800, 0xFFE8EDF5},
      {"headline large", t.headlineLarge, 24, 700, 0xFFE8EDF5},
      {"headline medium", t.headlineMedium, 18, 700, 0xFFE8EDF5},
      {"title medium", t.titleMedium, 15, 600, 0xFFE8EDF5},
      {"body large", t.bodyLarge, 13, 400, 0xFFE8EDF5},
      {"body medium", t.bodyMedium, 12, 400, 0xFF8A94A8},
      {"label small", t.labelSmall, 11, 500, 0xFF8A94A8},
      {"header bar title", t.headerBarTitle, 18, 700, 0xFFE8EDF5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.style.size, c.size) << c.name;
    EXPECT_EQ(c.style.weight, c.weight) << c.name;
    EXPECT_EQ(c.style.color.rgba(), c.color) << c.name;
    const QFont font = theme.font(c.style);
    EXPECT_EQ(font.pixelSize(), c.size) << c.name;
    EXPECT_EQ(font.weight(), c.weight) << c.name;
  }
  EXPECT_EQ(theme.font(t.displayLarge).letterSpacing(), -0.5);
  EXPECT_EQ(theme.fontFamilies.join(','),
            QStringLiteral("Inter,Segoe UI,Microsoft YaHei UI,Noto Sans CJK SC,Noto Color Emoji,Segoe UI "
                           "Emoji,sans-serif"));
  EXPECT_EQ(QFontInfo(theme.font(t.bodyLarge)).family(), QStringLiteral("Inter"));
  EXPECT_EQ(theme.notice.background.rgba(), 0xDB12345Au);
}

TEST(AppTheme, TechnicalValuesUseJetBrainsMonoWithoutLigatures) {
  const QFont mono = AppTheme::monoFont(12);
  EXPECT_EQ(QFontInfo(mono).family(), QStringLiteral("JetBrains Mono"));
  EXPECT_TRUE(mono.styleStrategy() & QFont::PreferNoShaping);
  // Laid out text must use the plain glyph of each character; shaped, "=>"
  // and "!=" turn into ligature glyphs.
  const auto laidOut = [](const QFont& font) {
    QTextLayout layout(QStringLiteral("=>!="), font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QList<quint32> glyphs;
    for (const QGlyphRun& run : layout.glyphRuns()) glyphs += run.glyphIndexes();
    return glyphs;
  };
  const QList<quint32> plain = QRawFont::fromFont(mono).glyphIndexesForString(QStringLiteral("=>!="));
  EXPECT_EQ(laidOut(mono), plain);
  QFont shaped = mono;
  shaped.setStyleStrategy(QFont::PreferDefault);
  EXPECT_NE(laidOut(shaped), plain) << "the font no longer has ligatures, so this test shows nothing";
}

TEST(AppTheme, TranslatedWordsInTheTechnicalFaceAreShaped) {
  // Arabic letters take a different form inside a word than alone; unshaped
  // text draws every letter isolated and the word falls apart.
  const auto glyphsOf = [](const QFont& font, const QString& text) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QList<quint32> glyphs;
    for (const QGlyphRun& run : layout.glyphRuns()) glyphs += run.glyphIndexes();
    return glyphs;
  };
  const QString alone = QString::fromUtf8("\u0628");
  const QString word = QString::fromUtf8("\u0628\u0628\u0628");
  const QFont text = AppTheme::monoTextFont(10);
  EXPECT_FALSE(text.styleStrategy() & QFont::PreferNoShaping);
  const QList<quint32> isolated = glyphsOf(text, alone);
  const QList<quint32> joined = glyphsOf(text, word);
  ASSERT_EQ(isolated.size(), 1);
  ASSERT_EQ(joined.size(), 3);
  EXPECT_NE(joined[1], isolated[0]) << "a letter inside the word keeps its isolated form";
  EXPECT_EQ(QFontInfo(text).family(), QFontInfo(AppTheme::monoFont(10)).family());
}

// Emoji in texts (rule actions, policy marks, strategies) draw in their own
// colours in the text face, whatever the pen, not as grey outlines.
TEST(AppTheme, EmojiDrawInColourInTheTextFace) {
  struct Case {
    const char* text;
    int hue;  // of the emoji's fill
  };
  const Case cases[] = {{"\U0001F7E2", 120}, {"\U0001F534", 0}, {"\U0001F310", 210}};
  for (const Case& c : cases) {
    QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setFont(AppTheme::shared().font(28, QFont::Normal));
    painter.setPen(QColor(0x8A94A8));
    painter.drawText(image.rect(), Qt::AlignCenter, QString::fromUtf8(c.text));
    painter.end();
    int coloured = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        const int distance = std::abs(pixel.hslHue() - c.hue);
        if (pixel.hslSaturation() > 100 && std::min(distance, 360 - distance) < 40) ++coloured;
      }
    }
    EXPECT_GT(coloured, 50) << c.text;
  }
}

TEST(AppTheme, IconFontDrawsByCodePoint) {
  ASSERT_TRUE(AppTheme::iconFontAvailable());
  const QFont icons = AppTheme::iconFont(19);
  EXPECT_EQ(QFontInfo(icons).family(), QStringLiteral("Material Icons"));
  const QRawFont raw = QRawFont::fromFont(icons);
  for (char32_t code : {MaterialIcon::helpOutline, MaterialIcon::close, MaterialIcon::arrowDropDown,
                        MaterialIcon::arrowDropUp}) {
    EXPECT_TRUE(raw.supportsCharacter(code)) << std::hex << static_cast<unsigned>(code);
  }
}

// Windows has no system copy of the icon font: the program's asset folder
// holds one, and it is taken first wherever the program runs.
TEST(AppTheme, IconFontComesFromTheAssetFolder) {
  setAppAssetFolder(QStringLiteral(ZELK_ASSET_DIR));
  ASSERT_TRUE(AppTheme::iconFontAvailable());
  // Application fonts are numbered from 0 in each process.
  QStringList loaded;
  for (int id = 0; id < 16; ++id) loaded += QFontDatabase::applicationFontFamilies(id);
  EXPECT_TRUE(loaded.contains(QStringLiteral("Material Icons")))
      << loaded.join(QLatin1Char(',')).toStdString();
  const QRawFont raw = QRawFont::fromFont(AppTheme::iconFont(19));
  EXPECT_TRUE(raw.supportsCharacter(MaterialIcon::close));
}

TEST(AppTheme, StyleSheetHasEveryColourFilledIn) {
  const QString css = AppTheme::dark().styleSheet();
  EXPECT_FALSE(css.contains('%')) << css.toStdString();
  EXPECT_TRUE(css.contains(QStringLiteral("rgba(59, 130, 246, 1)")));
  EXPECT_EQ(cssColor(QColor::fromRgba(0x14FFFFFF)), QStringLiteral("rgba(255, 255, 255, 0.0784)"));
}

TEST(AppTheme, AppliedThemeDrawsButtonsAndPages) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  const AppTheme theme = AppTheme::dark();
  theme.apply(*app);
  EXPECT_EQ(app->palette().color(QPalette::Window), theme.colors.pageBackground);
  EXPECT_EQ(app->palette().color(QPalette::ToolTipText), theme.colors.secondaryText);
  // Unstyled text is body medium: 12, secondary; typed text is primary.
  EXPECT_EQ(app->palette().color(QPalette::WindowText), theme.colors.secondaryText);
  EXPECT_EQ(app->palette().color(QPalette::Text), theme.colors.primaryText);
  EXPECT_EQ(app->font().pixelSize(), 12);

  QWidget page;
  page.resize(200, 100);
  QPushButton filled(QStringLiteral("Go"), &page);
  filled.setGeometry(10, 10, 80, 32);
  QPushButton outlined(QStringLiteral("Go"), &page);
  outlined.setProperty("buttonKind", "outlined");
  outlined.setGeometry(100, 10, 80, 32);
  page.show();
  const QImage image = page.grab().toImage();
  EXPECT_EQ(image.pixelColor(5, 90).rgb(), theme.colors.pageBackground.rgb());
  EXPECT_EQ(image.pixelColor(14, 26).rgb(), theme.colors.primary.rgb());
  EXPECT_NE(image.pixelColor(104, 26).rgb(), theme.colors.primary.rgb());  // a faint tint only
  QCheckBox checked(&page);
  checked.setChecked(true);
  checked.setGeometry(10, 60, 24, 24);
  checked.show();
  const QImage box = checked.grab().toImage();
  // The indicator: primary fill with a white check mark drawn from the built-in icon.
  bool white = false;
  bool primary = false;
  for (int x = 0; x < box.width(); ++x) {
    for (int y = 0; y < box.height(); ++y) {
      const QColor pixel = box.pixelColor(x, y);
      white = white || (pixel.red() > 200 && pixel.green() > 200 && pixel.blue() > 200);  // anti-aliased
      primary = primary || pixel.rgb() == theme.colors.primary.rgb();
    }
  }
  EXPECT_TRUE(primary);
  EXPECT_TRUE(white);
  EXPECT_EQ(filled.cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(app->style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 400);
}

// A label that shows an icon glyph is an image to a screen reader, named by
// its accessible name or its tooltip, never by the glyph's code; a label of
// words stays a label that reads them.
TEST(GlyphLabels, AreImagesNamedInWordsNeverByTheirCode) {
  struct Case {
    const char* name;
    QString text;
    QString accessibleName;
    QString toolTip;
    QAccessible::Role role;
    QString spoken;
  };
  const QString glyph = AppTheme::icon(0xE5C5);
  const Case cases[] = {
      {"decoration", glyph, {}, {}, QAccessible::Graphic, {}},
      {"named", glyph, QStringLiteral("Open"), {}, QAccessible::Graphic, QStringLiteral("Open")},
      {"with a tooltip",
       glyph + QLatin1Char(' ') + glyph,
       {},
       QStringLiteral("Help"),
       QAccessible::Graphic,
       QStringLiteral("Help")},
      {"words", QStringLiteral("Nodes"), {}, {}, QAccessible::StaticText, QStringLiteral("Nodes")},
      {"words after a glyph",
       glyph + QStringLiteral(" Nodes"),
       {},
       {},
       QAccessible::StaticText,
       glyph + QStringLiteral(" Nodes")},
  };
  for (const Case& c : cases) {
    QLabel label(c.text);
    label.setAccessibleName(c.accessibleName);
    label.setToolTip(c.toolTip);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&label);
    ASSERT_NE(accessible, nullptr) << c.name;
    EXPECT_EQ(accessible->role(), c.role) << c.name;
    EXPECT_EQ(accessible->text(QAccessible::Name), c.spoken) << c.name;
  }
  // Made empty and asked about then, as the accessibility bridge does, then
  // given its glyph, later words, or a picture.
  QLabel later;
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&later);
  later.setText(glyph);
  EXPECT_EQ(accessible->role(), QAccessible::Graphic);
  EXPECT_TRUE(accessible->text(QAccessible::Name).isEmpty());
  later.setText(QStringLiteral("<b>Ready</b>"));
  EXPECT_EQ(accessible->role(), QAccessible::StaticText);
  EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Ready"));
  QPixmap picture(8, 8);
  picture.fill(Qt::red);
  later.setPixmap(picture);
  later.setAccessibleName(QStringLiteral("Zelk"));
  EXPECT_EQ(accessible->role(), QAccessible::Graphic);
  EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Zelk"));
  EXPECT_TRUE(isGlyphOnlyText(glyph + QStringLiteral("  ")));
  EXPECT_FALSE(isGlyphOnlyText(QStringLiteral(" ")));
  EXPECT_FALSE(isGlyphOnlyText(QStringLiteral("\u2014")));
}

// Each state of a tick box is drawn apart: a partly chosen box (some of a
// group chosen) must not look like an empty one nor like a full one.
TEST(AppTheme, TickBoxDrawsEveryState) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  ASSERT_NE(app, nullptr);
  const AppTheme theme = AppTheme::dark();
  theme.apply(*app);
  struct Look {
    const char* name;
    Qt::CheckState state;
  };
  const Look looks[] = {
      {"unchecked", Qt::Unchecked},
      {"partly checked", Qt::PartiallyChecked},
      {"checked", Qt::Checked},
  };
  int outline = 0;  // the primary pixels of the empty box: its border alone
  QWidget page;
  page.resize(100, 40);
  page.show();
  std::vector<QImage> images;
  for (const Look& look : looks) {
    SCOPED_TRACE(look.name);
    QCheckBox box(&page);
    box.setTristate(true);
    box.setCheckState(look.state);
    box.setGeometry(10, 10, 24, 24);
    box.show();
    const QImage image = box.grab().toImage();
    int primary = 0;
    for (int x = 0; x < image.width(); ++x) {
      for (int y = 0; y < image.height(); ++y)
        primary += image.pixelColor(x, y).rgb() == theme.colors.primary.rgb();
    }
    if (look.state == Qt::Unchecked) {
      outline = primary;
    } else {
      EXPECT_GT(primary, outline + 30) << "the indicator is not filled";
    }
    for (std::size_t i = 0; i < images.size(); ++i)
      EXPECT_NE(image, images[i]) << look.name << " draws like " << looks[i].name;
    images.push_back(image);
  }
}

}  // namespace
}  // namespace zelk
