#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>

class QApplication;

namespace zelk {

// The named colours every view refers to.
struct AppColors {
  QColor primary;     // accents, selected states, filled buttons, focused borders
  QColor accentText;  // selected menu rows, highlighted icons
  QColor error;
  QColor pageBackground;  // behind every page and the header bars
  QColor surface;         // dialogs, menus, tooltips
  QColor primaryText;
  QColor secondaryText;  // secondary lines, tooltip text, the body style
  QColor disabled;       // hints and disabled controls
  QColor divider;        // borders and 1-pixel dividers
  QColor raisedFill;     // card and input backgrounds
  QColor onColor;        // text on primary, secondary and error colours
};

// Sizes are logical pixels, the unit every layout rule of the views counts in.
struct AppTextStyle {
  int size = 12;
  int weight = QFont::Normal;  // QFont::Weight (100..900)
  qreal letterSpacing = 0;
  QColor color;
};

struct AppTextStyles {
  AppTextStyle displayLarge;
  AppTextStyle headlineLarge;
  AppTextStyle headlineMedium;
  AppTextStyle titleMedium;
  AppTextStyle bodyLarge;
  AppTextStyle bodyMedium;  // the default body text
  AppTextStyle labelSmall;
  AppTextStyle headerBarTitle;
};

// The floating transient notice.
struct AppNoticeStyle {
  QColor background;
  QColor foreground;
  int textSize = 13;
  int radius = 8;
  int sideMargin = 24;
  int bottomMargin = 18;
};

// The one visual theme of the application: dark, whatever the system says.
class AppTheme {
 public:
  static AppTheme dark();
  // One shared copy of `dark()` for views that paint often.
  static const AppTheme& shared();

  AppColors colors;
  AppTextStyles text;
  AppNoticeStyle notice;
  QStringList fontFamilies;  // the theme's font with its fallbacks, in order
  int tooltipDelayMs = 400;

  // The theme's font for a style (colour aside).
  QFont font(const AppTextStyle& style) const;
  QFont font(int size, int weight = QFont::Normal) const;
  QPalette palette() const;
  QString styleSheet() const;

  // Palette, default font, style sheet, pointing-hand cursor on clickable
  // controls and the tooltip delay, for the whole application.
  void apply(QApplication& app) const;

  // Technical values (figures, addresses, ports, log text): JetBrains Mono,
  // with ligatures off so "=>" or "!=" read as typed.
  static QFont monoFont(int size, int weight = QFont::Normal);
  // The technical face for translated words (a hint in place of a value):
  // shaped, because Arabic, Thai and the Indic scripts are unreadable unshaped.
  static QFont monoTextFont(int size, int weight = QFont::Normal);
  // The icon font; `icon()` gives the text of one icon by its code point.
  static QFont iconFont(int size);
  static QString icon(char32_t codePoint);
  // Whether the icon font could be loaded.
  static bool iconFontAvailable();
};

// Code points of the icons the shared components use.
namespace MaterialIcon {
inline constexpr char32_t helpOutline = 0xE8FD;
inline constexpr char32_t close = 0xE5CD;
inline constexpr char32_t arrowDropDown = 0xE5C5;
inline constexpr char32_t arrowDropUp = 0xE5C7;
inline constexpr char32_t refresh = 0xE5D5;
inline constexpr char32_t add = 0xE145;
inline constexpr char32_t deleteOutline = 0xE92E;
}  // namespace MaterialIcon

// A colour as style-sheet text, rgba() with the alpha kept.
QString cssColor(const QColor& color);

}  // namespace zelk
