#pragma once

#include <QWidget>

#include "ui/widgets/desktop_dropdown.h"
#include "core/i18n/app_language.h"
#include "features/settings/views/settings_page_context.h"

namespace zelk {

class SettingRow;
class SettingSection;
class SettingSwitch;

// The "Language & Interface" group: the display language and close-to-tray.
class AccountTab : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kLanguageWidth = 180;
  static constexpr int kLanguageMenuHeight = 288;

  explicit AccountTab(SettingsPageContext context, QWidget* parent = nullptr);

  // Reads the settings again and takes the page's language.
  void rebuild();

  // A language's label in a menu of a page in `pageLanguage`.
  static QString languageLabel(const AppLanguage& language, const QString& pageLanguage);

  DesktopDropdown<QString>* languageDropdown() const { return m_language; }
  SettingSwitch* closeToTraySwitch() const { return m_closeToTray; }

 private:
  QList<DesktopDropdownOption<QString>> languageOptions() const;

  SettingsPageContext m_context;
  SettingSection* m_section;
  SettingRow* m_languageRow;
  SettingRow* m_closeToTrayRow;
  DesktopDropdown<QString>* m_language;
  SettingSwitch* m_closeToTray;
};

}  // namespace zelk
