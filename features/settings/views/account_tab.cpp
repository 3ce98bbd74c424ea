#include "features/settings/views/account_tab.h"

#include <QPointer>
#include <QVBoxLayout>

#include "core/i18n/app_i18n.h"
#include "core/storage/app_storage.h"
#include "ui/widgets/setting_row.h"
#include "ui/widgets/setting_section.h"
#include "ui/widgets/setting_switch.h"

namespace zelk {

AccountTab::AccountTab(SettingsPageContext context, QWidget* parent)
    : QWidget(parent), m_context(std::move(context)) {
  setObjectName(QStringLiteral("settings-account-tab"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  AppStorage* storage = m_context.storage;

  DesktopDropdownDecoration decoration;
  decoration.contentPadding = QMargins(10, 4, 6, 4);
  m_language = new DesktopDropdown<QString>(std::nullopt, {}, {}, decoration,
                                            DesktopDropdownTextStyle{13, {}, {}}, kLanguageMenuHeight);
  m_language->setObjectName(QStringLiteral("settings-language"));
  m_language->setFixedWidth(kLanguageWidth);

  m_closeToTray = new SettingSwitch(
      settingOr([storage] { return storage->closeToTray(); }, true),
      [storage](bool value) { return storage->setCloseToTray(value); },
      [this](const QString& text) { showSettingsNotice(this, text); });
  m_closeToTray->setObjectName(QStringLiteral("settings-close-to-tray"));

  m_languageRow = new SettingRow(QString(), QString(), m_language);
  m_languageRow->setObjectName(QStringLiteral("settings-language-row"));
  m_closeToTrayRow = new SettingRow(QString(), QString(), m_closeToTray);
  m_closeToTrayRow->setObjectName(QStringLiteral("settings-close-to-tray-row"));
  m_section = new SettingSection(QString(), {m_languageRow, m_closeToTrayRow}, this);
  column->addWidget(m_section);
  rebuild();
}

QString AccountTab::languageLabel(const AppLanguage& language, const QString& pageLanguage) {
  if (pageLanguage == QLatin1String("zh") || language.code == pageLanguage) return language.nativeName;
  return language.nativeName + QStringLiteral(" / ") + language.englishName;
}

QList<DesktopDropdownOption<QString>> AccountTab::languageOptions() const {
  const auto tr = settingsTranslator(this);
  const QString page = DesktopLocaleScope::of(this);
  QList<DesktopDropdownOption<QString>> options;
  options.append({QStringLiteral("system"), tr("System default", "跟随系统"), std::nullopt, true});
  for (const AppLanguage& language : AppI18n::languages())
    options.append({language.code, languageLabel(language, page), std::nullopt, true});
  return options;
}

void AccountTab::rebuild() {
  const auto tr = settingsTranslator(this);
  AppStorage* storage = m_context.storage;
  m_section->setTitle(tr("Language & Interface", "语言与界面"));
  m_languageRow->setTitle(tr("Display language", "显示语言"));
  m_languageRow->setSubtitle(tr("Applied to the desktop interface immediately", "切换后立即应用到桌面界面"));
  m_closeToTrayRow->setTitle(tr("Close to tray", "关闭到托盘"));
  m_closeToTrayRow->setSubtitle(tr("Keep Zelk running in the system tray", "关闭主窗口后继续在系统托盘运行"));
  // The field's name for screen readers; shown only when the stored value is no option.
  DesktopDropdownDecoration decoration;
  decoration.contentPadding = QMargins(10, 4, 6, 4);
  decoration.hintText = m_languageRow->title();
  m_language->setDecoration(decoration);
  m_closeToTray->setAccessibleName(m_closeToTrayRow->title());

  const QString locale = settingOr([storage] { return storage->locale(); }, QStringLiteral("system"));
  const QPointer<AccountTab> self(this);
  m_language->setState(locale, languageOptions(), [self, storage](const QString& chosen) {
    if (chosen.isEmpty()) return;
    // The application follows the key; the field shows the choice once it is stored.
    storage->setLocale(chosen).onDone([self, storage] {
      if (!self) return;
      self->m_language->setValue(
          settingOr([storage] { return storage->locale(); }, QStringLiteral("system")));
    });
  });
  m_closeToTray->rebuild(settingOr([storage] { return storage->closeToTray(); }, true));
}

}  // namespace zelk
