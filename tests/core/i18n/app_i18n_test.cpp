#include <QLocale>

#include <gtest/gtest.h>

#include "core/i18n/app_i18n.h"
#include "core/i18n/desktop_i18n.h"
#include "core/i18n/translation_tables.h"

namespace zelk {
namespace {

// Small tables that put the same Chinese text into several tables, so that the
// order of the lookups shows.
TranslationTables fixtureTables() {
  const QByteArray appChinese = R"([
    {"zh": "取消", "ru": "Отмена"},
    {"zh": "保存", "ru": "Сохранить-app"},
    {"zh": "已选择 {count} 个", "ru": "Выбрано: {count}", "de": "{count} ausgewählt"}
  ])";
  const QByteArray appKeys = R"([
    {"key": "nav.nodes", "zh": "节点", "en": "Nodes", "ru": "Узлы"},
    {"key": "nav.connect", "zh": "连接", "en": "Connect", "de": "Verbinden", "ru": "Подключить"},
    {"key": "settings.connection", "zh": "连接", "en": "Connection", "de": "Verbindung", "ru": "Соединение"},
    {"key": "traffic.nodeRanking", "zh": "节点流量排行", "en": "Node traffic ranking", "ru": "Рейтинг узлов"},
    {"key": "only.zh", "zh": "仅中文"}
  ])";
  const auto full = [](const char* zh, const char* prefix) {
    QByteArray row = QByteArray(R"({"zh": ")") + zh + "\"";
    for (const QString& code : AppI18n::translationOrder()) {
      row += ", \"" + code.toUtf8() + "\": \"" + prefix + "-" + code.toUtf8() + "\"";
    }
    return row + "}";
  };
  // "取消" also stands here; "短行" lacks its last language.
  const QByteArray feature = "[" + full("取消", "feature") + ", " + full("重新连接", "feature") + ", " +
                             R"({"zh": "短行", "ru": "r", "ko": "k"})" + "]";
  const QByteArray desktopFeature = "[" + full("重新连接", "desktop") + ", " + full("短行", "desktop") +
                                    ", " + full("保存", "desktop") + "]";
  const QByteArray desktopKeys = R"([
    {"key": "nav.dashboard", "zh": "首页", "en": "Home", "ru": "Главная"},
    {"key": "section.app", "zh": "应用"}
  ])";
  return TranslationTables::fromJson(appChinese, appKeys, feature, desktopFeature, desktopKeys);
}

class AppI18nTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppI18n::setTables(&m_tables);
    AppI18n::setActiveLanguage(QStringLiteral("en"));
  }
  void TearDown() override {
    AppI18n::setTables(nullptr);
    AppI18n::setOnboardingTranslation({});
  }
  TranslationTables m_tables = fixtureTables();
};

TEST_F(AppI18nTest, FixtureTablesParse) {
  EXPECT_TRUE(m_tables.errors().isEmpty()) << m_tables.errors().join('\n').toStdString();
}

TEST_F(AppI18nTest, PickFollowsTheFallbackOrder) {
  AppI18n::setOnboardingTranslation(
      [](const QString& chinese, const QString& language) -> std::optional<QString> {
        if (chinese == QStringLiteral("连接") && language == QStringLiteral("de"))
          return QStringLiteral("Verbinden-onboarding");
        return std::nullopt;
      });
  struct Case {
    const char* shows;
    const char* english;
    const char* language;
    const char* chinese;
    const char* expected;
  };
  const Case cases[] = {
      {"unsupported language is English", "Retry", "fr", "重试", "Retry"},
      {"empty language is English", "Cancel", "", "取消", "Cancel"},
      {"language codes are case-sensitive", "Cancel", "RU", "取消", "Cancel"},
      {"Chinese as written even when a table holds it", "Cancel!", "zh", "取消", "取消"},
      {"English as written", "Cancel!", "en", "取消", "Cancel!"},
      {"onboarding table before every other table", "Connect", "de", "连接", "Verbinden-onboarding"},
      {"app texts before the feature tables", "Cancel", "ru", "取消", "Отмена"},
      {"app-text row without the language stops at English", "Cancel", "ko", "取消", "Cancel"},
      {"key table by content takes the first matching row", "Connect", "ru", "连接", "Подключить"},
      {"key-table row without the language gives English", "Connect", "ko", "连接", "Connect"},
      {"feature table before the desktop table", "Reconnect", "ja", "重新连接", "feature-ja"},
      {"incomplete feature row translates nothing", "Short", "ru", "短行", "desktop-ru"},
      {"app-text row without the language hides later tables", "Save", "it", "保存", "Save"},
      {"unknown text gives English", "Joined 3", "ru", "已连接 3", "Joined 3"},
      {"keys are exact, no trimming", "Reconnect", "ja", " 重新连接", "Reconnect"},
      {"placeholder kept in the translation", "{count} selected", "ru", "已选择 {count} 个",
       "Выбрано: {count}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppI18n::pick(QString::fromUtf8(c.english), QString::fromUtf8(c.language),
                            QString::fromUtf8(c.chinese)),
              QString::fromUtf8(c.expected))
        << c.shows;
  }
}

TEST_F(AppI18nTest, PickCurrentUsesTheActiveLanguage) {
  AppI18n::setActiveLanguage(QStringLiteral("ru"));
  EXPECT_EQ(AppI18n::pickCurrent(QStringLiteral("Cancel"), QStringLiteral("取消")), QStringLiteral("Отмена"));
  AppI18n::setActiveLanguage(QStringLiteral("xx"));
  EXPECT_EQ(AppI18n::activeLanguage(), QStringLiteral("en"));
  EXPECT_EQ(AppI18n::pickCurrent(QStringLiteral("Cancel"), QStringLiteral("取消")), QStringLiteral("Cancel"));
}

TEST_F(AppI18nTest, KeyLookups) {
  struct Case {
    const char* shows;
    QString (*lookup)(const QString&, const QString&);
    const char* key;
    const char* language;
    const char* expected;
  };
  const auto t = [](const QString& key, const QString& language) { return AppI18n::t(key, language); };
  const auto desktop = [](const QString& key, const QString& language) {
    return DesktopI18n::key(key, language);
  };
  const Case cases[] = {
      {"t: unknown key is itself in zh", t, "nav.unknown", "zh", "nav.unknown"},
      {"t: unknown key is itself in ru", t, "nav.unknown", "ru", "nav.unknown"},
      {"t: unsupported language gives English", t, "nav.nodes", "xx", "Nodes"},
      {"t: translated", t, "nav.nodes", "ru", "Узлы"},
      {"t: Chinese", t, "nav.nodes", "zh", "节点"},
      {"t: row without the language gives English", t, "nav.nodes", "ko", "Nodes"},
      {"t: row without English gives Chinese", t, "only.zh", "de", "仅中文"},
      {"key: desktop row", desktop, "nav.dashboard", "ru", "Главная"},
      {"key: desktop row without the language gives English", desktop, "nav.dashboard", "ja", "Home"},
      {"key: desktop row without English gives the key", desktop, "section.app", "de", "section.app"},
      {"key: app key table behind the desktop one", desktop, "traffic.nodeRanking", "ru", "Рейтинг узлов"},
      {"key: unknown everywhere is the key", desktop, "nope.nothing", "ru", "nope.nothing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.lookup(QString::fromUtf8(c.key), QString::fromUtf8(c.language)),
              QString::fromUtf8(c.expected))
        << c.shows;
  }
}

TEST_F(AppI18nTest, DesktopKeyDefaultsToTheActiveLanguage) {
  AppI18n::setActiveLanguage(QStringLiteral("ru"));
  EXPECT_EQ(DesktopI18n::key(QStringLiteral("nav.dashboard")), QStringLiteral("Главная"));
}

TEST(AppI18nLanguages, ListsAndOrders) {
  QStringList codes;
  for (const AppLanguage& language : AppI18n::languages()) codes << language.code;
  EXPECT_EQ(codes.join(','), QStringLiteral("zh,en,ru,ko,ja,ar,th,hi,es,la,de,it,pt,tr,vi,id"));
  EXPECT_EQ(AppI18n::languages().at(9),
            (AppLanguage{QStringLiteral("la"), QStringLiteral("Latina"), QStringLiteral("Latin")}));
  EXPECT_EQ(AppI18n::translationOrder().join(','),
            QStringLiteral("ru,ko,ja,ar,th,hi,es,la,de,it,pt,tr,vi,id"));
  EXPECT_EQ(AppI18n::toolkitLocales().join(','),
            QStringLiteral("zh,en,ru,ko,ja,ar,th,hi,es,de,it,pt,tr,vi,id"));
}

TEST(AppI18nLanguages, NormalizeAndToolkitLocale) {
  struct Case {
    const char* code;
    bool supported;
    const char* normalized;
    QLocale::Language toolkit;
  };
  const Case cases[] = {
      {"de", true, "de", QLocale::German},    {"la", true, "la", QLocale::English},
      {"xx", false, "en", QLocale::English},  {"", false, "en", QLocale::English},
      {"ZH", false, "en", QLocale::English},  {"zh", true, "zh", QLocale::Chinese},
      {" en", false, "en", QLocale::English}, {"ar", true, "ar", QLocale::Arabic},
  };
  for (const Case& c : cases) {
    const QString code = QString::fromUtf8(c.code);
    EXPECT_EQ(AppI18n::isSupported(code), c.supported) << c.code;
    EXPECT_EQ(AppI18n::normalize(code), QString::fromUtf8(c.normalized)) << c.code;
    EXPECT_EQ(AppI18n::localeFor(code).language(), c.toolkit) << c.code;
  }
}

TEST(AppI18nLanguages, FromPlatformLocale) {
  struct Case {
    const char* locale;
    const char* expected;
  };
  const Case cases[] = {
      {"zh_Hant_TW", "zh"}, {"zh_CN", "zh"}, {"zh_HK", "zh"}, {"pt_BR", "pt"},  {"in", "id"},
      {"in_ID", "id"},      {"nb_NO", "en"}, {"la", "la"},    {"fr_FR", "en"},  {"de_AT", "de"},
      {"C", "en"},          {"iw_IL", "en"}, {"ko_KR", "ko"}, {"es_419", "es"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppI18n::fromPlatformLocale(QLocale(QString::fromUtf8(c.locale))),
              QString::fromUtf8(c.expected))
        << c.locale;
  }
}

}  // namespace
}  // namespace zelk
