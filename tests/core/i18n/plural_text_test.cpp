// Counts in words: the plural category of a number per language, and the
// count table that every language reads its forms from.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <gtest/gtest.h>

#include "core/i18n/app_i18n.h"
#include "core/i18n/plural_text.h"

namespace zelk {
namespace {

TEST(PluralText, EachLanguageSortsCountsByItsOwnRule) {
  struct Row {
    const char* language;
    std::vector<std::pair<qint64, const char*>> counts;
  } rows[] = {
      {"en", {{0, "other"}, {1, "one"}, {2, "other"}, {21, "other"}}},
      {"de", {{1, "one"}, {2, "other"}}},
      {"ru",
       {{1, "one"},
        {2, "few"},
        {4, "few"},
        {5, "many"},
        {11, "many"},
        {12, "many"},
        {21, "one"},
        {22, "few"},
        {25, "many"},
        {111, "many"},
        {0, "many"}}},
      {"ar",
       {{0, "zero"},
        {1, "one"},
        {2, "two"},
        {3, "few"},
        {10, "few"},
        {11, "many"},
        {99, "many"},
        {100, "other"},
        {102, "other"},
        {103, "few"}}},
      {"hi", {{0, "one"}, {1, "one"}, {2, "other"}}},
      {"pt", {{0, "one"}, {1, "one"}, {2, "other"}, {1000000, "many"}}},
      {"es", {{0, "other"}, {1, "one"}, {1000000, "many"}}},
      {"zh", {{1, "other"}, {2, "other"}}},
      {"ja", {{1, "other"}}},
  };
  for (const Row& row : rows) {
    for (const auto& [n, form] : row.counts) {
      EXPECT_EQ(pluralFormName(pluralForm(QString::fromLatin1(row.language), n)), QString::fromLatin1(form))
          << row.language << " " << n;
    }
  }
}

TEST(PluralText, ACountReadsInTheFormOfItsNumber) {
  const auto hours = [](qint64 n, const char* language) {
    return pickCount(n, QStringLiteral("{count} hour"), QStringLiteral("{count} hours"),
                     QString::fromLatin1(language), QStringLiteral("{count} 小时"));
  };
  EXPECT_EQ(hours(1, "en"), QStringLiteral("1 hour"));
  EXPECT_EQ(hours(6, "en"), QStringLiteral("6 hours"));
  EXPECT_EQ(hours(1, "zh"), QStringLiteral("1 小时"));
  EXPECT_EQ(hours(1, "ru"), QStringLiteral("1 час"));
  EXPECT_EQ(hours(24, "ru"), QStringLiteral("24 часа"));
  EXPECT_EQ(hours(6, "ru"), QStringLiteral("6 часов"));
  EXPECT_EQ(hours(1, "de"), QStringLiteral("1 Stunde"));
  EXPECT_EQ(hours(12, "de"), QStringLiteral("12 Stunden"));
  // A text without a row shows the English forms.
  EXPECT_EQ(pickCount(1, QStringLiteral("{count} apple"), QStringLiteral("{count} apples"),
                      QStringLiteral("fr"), QStringLiteral("{count} 个苹果")),
            QStringLiteral("1 apple"));
}

// Every row speaks all 16 languages, each with every form its rule can give
// and no other, and keeps the number in every form that does not name it in
// words (Arabic's zero, one and two may).
TEST(PluralText, TheCountTableIsComplete) {
  QFile file(QStringLiteral(ZELK_SOURCE_DIR "/core/i18n/plurals/count_texts.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
  ASSERT_FALSE(document.array().isEmpty());
  QSet<QString> keys;
  for (const QJsonValue& value : document.array()) {
    const QJsonObject row = value.toObject();
    const QString chinese = row.value(QStringLiteral("zh")).toString();
    SCOPED_TRACE(chinese.toStdString());
    EXPECT_TRUE(chinese.contains(QStringLiteral("{count}")));
    EXPECT_FALSE(keys.contains(chinese)) << "repeated";
    keys.insert(chinese);
    QStringList languages = AppI18n::translationOrder();
    languages << QStringLiteral("en");
    for (const QString& language : languages) {
      const QJsonObject forms = row.value(language).toObject();
      QSet<QString> needed{QStringLiteral("other")};
      for (qint64 n = 0; n <= 1000; ++n) needed.insert(pluralFormName(pluralForm(language, n)));
      needed.insert(pluralFormName(pluralForm(language, 1000000)));
      for (const QString& form : needed) {
        const QString text = forms.value(form).toString();
        EXPECT_FALSE(text.trimmed().isEmpty()) << language.toStdString() << " lacks " << form.toStdString();
        const bool mayNameIt = language == QLatin1String("ar") && form != QLatin1String("few") &&
                               form != QLatin1String("many") && form != QLatin1String("other");
        if (!mayNameIt) {
          EXPECT_TRUE(text.contains(QStringLiteral("{count}")))
              << language.toStdString() << " " << form.toStdString();
        }
      }
      for (auto it = forms.begin(); it != forms.end(); ++it) {
        EXPECT_TRUE(needed.contains(it.key()))
            << language.toStdString() << " has an unused " << it.key().toStdString();
      }
    }
  }
}

}  // namespace
}  // namespace zelk
