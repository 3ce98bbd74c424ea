#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include "core/i18n/app_i18n.h"
#include "core/i18n/desktop_feature_translations.h"
#include "core/i18n/desktop_i18n.h"
#include "core/i18n/feature_translations.h"
#include "core/i18n/translation_tables.h"
#include "tests/core/i18n/translation_data_files.h"

namespace zelk {
namespace {

QSet<QString> placeholders(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("\\{[a-z]+\\}"));
  QSet<QString> found;
  for (auto it = pattern.globalMatch(text); it.hasNext();) found.insert(it.next().captured());
  return found;
}

TEST(BuiltInTables, LoadWithoutErrors) {
  const TranslationTables& tables = TranslationTables::builtIn();
  EXPECT_TRUE(tables.errors().isEmpty()) << tables.errors().join('\n').toStdString();
  EXPECT_EQ(tables.appKeyRows().size(), 50);
}

TEST(BuiltInTables, KnownRowsTranslate) {
  EXPECT_EQ(AppI18n::pick(QStringLiteral("IP type"), QStringLiteral("la"), QStringLiteral("IP类型")),
            QStringLiteral("Genus IP"));
  EXPECT_EQ(AppI18n::t(QStringLiteral("nav.nodes"), QStringLiteral("tr")), QStringLiteral("Düğümler"));
  EXPECT_EQ(AppI18n::t(QStringLiteral("nav.nodes"), QStringLiteral("xx")), QStringLiteral("Nodes"));
  EXPECT_EQ(AppI18n::t(QStringLiteral("profile.title"), QStringLiteral("zh")), QStringLiteral("设置"));
  EXPECT_EQ(DesktopI18n::key(QStringLiteral("nav.dashboard"), QStringLiteral("hi")),
            QStringLiteral("मुख्य पृष्ठ"));
  EXPECT_EQ(DesktopI18n::key(QStringLiteral("traffic.nodeRanking"), QStringLiteral("ru")),
            QStringLiteral("Рейтинг трафика узлов"));
  EXPECT_EQ(featureTranslation(QStringLiteral("VPN 断线保护"), QStringLiteral("de")),
            QStringLiteral("VPN-Kill-Switch"));
  EXPECT_EQ(desktopFeatureTranslation(QStringLiteral("重新连接"), QStringLiteral("vi")),
            QStringLiteral("Kết nối lại"));
  EXPECT_EQ(featureTranslation(QStringLiteral("VPN 断线保护"), QStringLiteral("en")), std::nullopt);
  // The content search of the key table finds "连接" at "nav.connect" first,
  // not at "settings.connection" ("Подключение").
  EXPECT_EQ(AppI18n::pick(QStringLiteral("Connect"), QStringLiteral("ru"), QStringLiteral("连接")),
            QString::fromUtf8("Подключить"));
}

// The data files are edited by hand: catch repeated keys, unknown language
// codes and translations that lose or invent a placeholder.
TEST(BuiltInTables, DataFilesAreConsistent) {
  QStringList codes;
  for (const AppLanguage& language : AppI18n::languages()) codes << language.code;
  const QStringList files = test::translationDataFiles();
  ASSERT_EQ(files.size(), 6);
  for (const QString& path : files) {
    const QString name = QFileInfo(path).fileName();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    const QJsonArray rows = QJsonDocument::fromJson(file.readAll()).array();
    ASSERT_FALSE(rows.isEmpty()) << name.toStdString();
    QSet<QString> keys;
    for (const QJsonValue& value : rows) {
      const QJsonObject row = value.toObject();
      const bool dotted = row.contains(QStringLiteral("key"));
      const QString key = row.value(dotted ? QStringLiteral("key") : QStringLiteral("zh")).toString();
      const std::string where = (name + QStringLiteral(": ") + key).toStdString();
      EXPECT_FALSE(key.isEmpty()) << where;
      EXPECT_FALSE(keys.contains(key)) << "repeated " << where;
      keys.insert(key);
      const QSet<QString> expected = placeholders(row.value(QStringLiteral("zh")).toString());
      for (auto it = row.begin(); it != row.end(); ++it) {
        if (it.key() == QLatin1String("key")) continue;
        EXPECT_TRUE(codes.contains(it.key())) << where << " has member " << it.key().toStdString();
        EXPECT_TRUE(it.value().isString()) << where;
        EXPECT_EQ(placeholders(it.value().toString()), expected) << where << " in " << it.key().toStdString();
      }
    }
  }
}

}  // namespace
}  // namespace zelk
