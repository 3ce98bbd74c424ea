#include "ui/theme/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QMenu>
#include <QProxyStyle>
#include <QTabBar>

#include "core/api/platform_words.h"
#include "ui/services/app_assets.h"
#include "ui/theme/glyph_accessible.h"

namespace zelk {
namespace {

constexpr const char* kIconFontFamily = "Material Icons";
// The program's own copy, in its asset folder on every system.
constexpr const char* kShippedIconFont = "assets/fonts/MaterialIcons-Regular.ttf";

QColor argb(quint32 value) { return QColor::fromRgba(value); }

// Clickable controls show the hand cursor, and tooltips wait as long as the
// theme says.
class ZelkStyle : public QProxyStyle {
 public:
  explicit ZelkStyle(int tooltipDelayMs) : m_tooltipDelayMs(tooltipDelayMs) {}

  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_ToolTip_WakeUpDelay) return m_tooltipDelayMs;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }

  void polish(QWidget* widget) override {
    QProxyStyle::polish(widget);
    if (qobject_cast<QAbstractButton*>(widget) != nullptr || qobject_cast<QComboBox*>(widget) != nullptr ||
        qobject_cast<QMenu*>(widget) != nullptr || qobject_cast<QTabBar*>(widget) != nullptr) {
      if (!widget->testAttribute(Qt::WA_SetCursor)) widget->setCursor(Qt::PointingHandCursor);
    }
  }
  using QProxyStyle::polish;

 private:
  int m_tooltipDelayMs;
};

bool loadIconFont() {
  const QString shipped = appAssetPath(QString::fromLatin1(kShippedIconFont));
  if (!shipped.isEmpty() && QFontDatabase::addApplicationFont(shipped) >= 0) return true;
  if (QFontDatabase::families().contains(QLatin1String(kIconFontFamily))) return true;
  // The system's copy, for a program run without its asset folder.
  const QString system = QString::fromLatin1(kSystemIconFontPath);
  return !system.isEmpty() && QFontDatabase::addApplicationFont(system) >= 0;
}

}  // namespace

AppTheme AppTheme::dark() {
  AppTheme theme;
  AppColors& c = theme.colors;
  c.primary = argb(0xFF3B82F6);
  c.accentText = argb(0xFF60A5FA);
  c.error = argb(0xFFEF4444);
  c.pageBackground = argb(0xFF05070D);
  c.surface = argb(0xFF0A1020);
  c.primaryText = argb(0xFFE8EDF5);
  c.secondaryText = argb(0xFF8A94A8);
  c.disabled = argb(0xFF5A6478);
  c.divider = argb(0x14FFFFFF);
  c.raisedFill = argb(0x0AFFFFFF);
  c.onColor = argb(0xFFFFFFFF);

  AppTextStyles& t = theme.text;
  t.displayLarge = {32, QFont::ExtraBold, -0.5, c.primaryText};
  t.headlineLarge = {24, QFont::Bold, 0, c.primaryText};
  t.headlineMedium = {18, QFont::Bold, 0, c.primaryText};
  t.titleMedium = {15, QFont::DemiBold, 0, c.primaryText};
  t.bodyLarge = {13, QFont::Normal, 0, c.primaryText};
  t.bodyMedium = {12, QFont::Normal, 0, c.secondaryText};
  t.labelSmall = {11, QFont::Medium, 0, c.secondaryText};
  t.headerBarTitle = {18, QFont::Bold, 0, c.primaryText};

  theme.notice = {argb(0xDB12345A), argb(0xFFFFFFFF), 13, 8, 24, 18};
  // The CJK fallbacks matter for the Chinese texts. The colour emoji face
  // comes before the system's fallbacks: those hold monochrome outlines of
  // newer emoji (🟢 in a symbols face), which draw in the text's grey.
  theme.fontFamilies = {QStringLiteral("Inter"),
                        QStringLiteral("Segoe UI"),
                        QStringLiteral("Microsoft YaHei UI"),
                        QStringLiteral("Noto Sans CJK SC"),
                        QStringLiteral("Noto Color Emoji"),
                        QStringLiteral("Segoe UI Emoji"),
                        QStringLiteral("sans-serif")};
  return theme;
}

const AppTheme& AppTheme::shared() {
  static const AppTheme theme = dark();
  return theme;
}

QFont AppTheme::font(const AppTextStyle& style) const {
  QFont f = font(style.size, style.weight);
  if (style.letterSpacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, style.letterSpacing);
  return f;
}

QFont AppTheme::font(int size, int weight) const {
  QFont f;
  f.setFamilies(fontFamilies);
  f.setPixelSize(size);
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

QPalette AppTheme::palette() const {
  const AppColors& c = colors;
  QPalette p;
  p.setColor(QPalette::Window, c.pageBackground);
  // Text that sets no style is body text: the secondary colour. Entered text
  // and text on buttons stay primary.
  p.setColor(QPalette::WindowText, c.secondaryText);
  p.setColor(QPalette::Base, c.surface);
  p.setColor(QPalette::AlternateBase, c.pageBackground);
  p.setColor(QPalette::Text, c.primaryText);
  p.setColor(QPalette::Button, c.surface);
  p.setColor(QPalette::ButtonText, c.primaryText);
  p.setColor(QPalette::BrightText, c.onColor);
  p.setColor(QPalette::Highlight, c.primary);
  p.setColor(QPalette::HighlightedText, c.onColor);
  p.setColor(QPalette::ToolTipBase, c.surface);
  p.setColor(QPalette::ToolTipText, c.secondaryText);
  p.setColor(QPalette::PlaceholderText, c.disabled);
  p.setColor(QPalette::Link, c.accentText);
  p.setColor(QPalette::LinkVisited, c.accentText);
  p.setColor(QPalette::Mid, c.divider);
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, c.disabled);
  }
  return p;
}

QString cssColor(const QColor& color) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(QString::number(color.alphaF(), 'g', 3));
}

QString AppTheme::styleSheet() const {
  const AppColors& c = colors;
  QColor primaryTint = c.primary;
  primaryTint.setAlphaF(0.10);
  QColor rowHighlight = c.primary;
  rowHighlight.setAlphaF(0.15);
  QString css = QStringLiteral(R"(
QToolTip { background-color: %surface; color: %secondary; border: 1px solid %divider; border-radius: 6px; padding: 4px 6px; font-size: 12px; }
QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QDoubleSpinBox, QComboBox {
  background-color: %raised; color: %text; border: 1px solid %divider; border-radius: 8px; padding: 6px 10px; selection-background-color: %primary; }
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus, QComboBox:focus { border: 1.5px solid %primary; }
QLineEdit:disabled, QPlainTextEdit:disabled, QTextEdit:disabled, QComboBox:disabled { color: %disabled; }
QPushButton { background-color: %primary; color: %on; font-size: 13px; font-weight: 600; border: none; border-radius: 6px; padding: 7px 16px; }
QPushButton:disabled { background-color: %raised; color: %disabled; }
QPushButton[buttonKind="outlined"] { background-color: %primaryTint; color: %primary; border: 1px solid %primary; }
QPushButton[buttonKind="text"] { background-color: transparent; color: %primary; border: none; }
QPushButton[buttonKind="outlined"]:disabled, QPushButton[buttonKind="text"]:disabled { color: %disabled; border-color: %divider; }
QCheckBox::indicator { width: 14px; height: 14px; border: 1.5px solid %primary; border-radius: 3px; background: transparent; }
QCheckBox::indicator:checked { background-color: %primary; image: url(:/zelk/theme/check.svg); }
QCheckBox::indicator:indeterminate { background-color: %primary; image: url(:/zelk/theme/partial.svg); }
QMenu { background-color: %surface; color: %text; border: 1px solid %divider; border-radius: 6px; padding: 4px 0; }
QMenu::item { padding: 8px 16px; }
QMenu::item:selected { background-color: %rowHighlight; color: %accent; }
QMenu::item:disabled { color: %disabled; }
QMenu::separator { height: 1px; background: %divider; margin: 4px 0; }
QFrame[card="true"] { background-color: %raised; border: 1px solid %divider; border-radius: 8px; }
QFrame[divider="true"] { background-color: %divider; border: none; max-height: 1px; min-height: 1px; }
QWidget[headerBar="true"] { background-color: %page; color: %text; }
QDialog { background-color: %surface; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }
QScrollBar::handle:vertical { background: %handle; border-radius: 4px; min-height: 24px; margin: 1px; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
)");
  // An always-visible scroll bar needs a handle that stands out more than a divider.
  QColor handle = c.primaryText;
  handle.setAlphaF(0.22);
  const std::pair<const char*, QColor> names[] = {
      {"%surface", c.surface},   {"%secondary", c.secondaryText},
      {"%divider", c.divider},   {"%raised", c.raisedFill},
      {"%text", c.primaryText},  {"%primaryTint", primaryTint},
      {"%primary", c.primary},   {"%disabled", c.disabled},
      {"%on", c.onColor},        {"%rowHighlight", rowHighlight},
      {"%accent", c.accentText}, {"%page", c.pageBackground},
      {"%handle", handle},
  };
  for (const auto& [name, colour] : names) css.replace(QLatin1String(name), cssColor(colour));
  return css;
}

void AppTheme::apply(QApplication& app) const {
  installGlyphLabelAccessibility();
  app.setStyle(new ZelkStyle(tooltipDelayMs));
  app.setPalette(palette());
  QFont base = font(text.bodyMedium);
  app.setFont(base);
  app.setStyleSheet(styleSheet());
}

QFont AppTheme::monoFont(int size, int weight) {
  QFont f;
  f.setFamilies(
      {QStringLiteral("JetBrains Mono"), QStringLiteral("JetBrainsMono"), QStringLiteral("monospace")});
  f.setStyleHint(QFont::Monospace);
  f.setPixelSize(size);
  f.setWeight(static_cast<QFont::Weight>(weight));
  f.setStyleStrategy(QFont::PreferNoShaping);
  return f;
}

QFont AppTheme::monoTextFont(int size, int weight) {
  QFont f = monoFont(size, weight);
  f.setStyleStrategy(QFont::PreferDefault);
  return f;
}

bool AppTheme::iconFontAvailable() {
  static const bool loaded = loadIconFont();
  return loaded;
}

QFont AppTheme::iconFont(int size) {
  iconFontAvailable();
  QFont f(QString::fromLatin1(kIconFontFamily));
  f.setPixelSize(size);
  return f;
}

QString AppTheme::icon(char32_t codePoint) {
  // Every glyph a label shows comes through here, so the labels that show
  // one are told to a screen reader as images from the first.
  installGlyphLabelAccessibility();
  const char32_t units[] = {codePoint};
  return QString::fromUcs4(units, 1);
}

}  // namespace zelk
