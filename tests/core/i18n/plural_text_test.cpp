// Counts in words: the plural category of a number per language, and the
// count table that every language reads its forms from.
#include <array>

#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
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

// Representative count texts at the counts where the forms part: English and
// Chinese from the call, Arabic (all six forms), Russian (one/few/many) and
// Japanese (one form) from the table.
TEST(PluralText, CountTextsReadInTheFormOfEachLanguage) {
  struct Text {
    const char* one;
    const char* other;
    const char* chinese;
  };
  const Text rules{"{count} rule", "{count} rules", "{count} 条规则"};
  const Text imported{"Imported {count} node (duplicates skipped)",
                      "Imported {count} nodes (duplicates skipped)",
                      "已导入 {count} 个节点（重复链接已跳过）"};
  const Text copied{"Copied {count} connection to the clipboard",
                    "Copied {count} connections to the clipboard", "已复制 {count} 条到剪贴板"};
  constexpr qint64 kCounts[] = {0, 1, 2, 5, 21};
  struct Row {
    const char* name;
    const Text& text;
    const char* language;
    std::array<const char*, 5> expected;  // at the counts above
  } rows[] = {
      {"english rules", rules, "en", {"0 rules", "1 rule", "2 rules", "5 rules", "21 rules"}},
      {"chinese rules", rules, "zh", {"0 条规则", "1 条规则", "2 条规则", "5 条规则", "21 条规则"}},
      {"arabic rules", rules, "ar", {"0 قاعدة", "قاعدة واحدة", "قاعدتان", "5 قواعد", "21 قاعدةً"}},
      {"russian rules", rules, "ru", {"0 правил", "1 правило", "2 правила", "5 правил", "21 правило"}},
      {"japanese rules",
       rules,
       "ja",
       {"0 件のルール", "1 件のルール", "2 件のルール", "5 件のルール", "21 件のルール"}},
      {"english import notice",
       imported,
       "en",
       {"Imported 0 nodes (duplicates skipped)", "Imported 1 node (duplicates skipped)",
        "Imported 2 nodes (duplicates skipped)", "Imported 5 nodes (duplicates skipped)",
        "Imported 21 nodes (duplicates skipped)"}},
      {"russian import notice",
       imported,
       "ru",
       {"Импортировано 0 узлов (повторы пропущены)", "Импортирован 1 узел (повторы пропущены)",
        "Импортировано 2 узла (повторы пропущены)", "Импортировано 5 узлов (повторы пропущены)",
        "Импортирован 21 узел (повторы пропущены)"}},
      {"arabic copy notice",
       copied,
       "ar",
       {"تم نسخ 0 اتصال إلى الحافظة", "تم نسخ اتصال واحد إلى الحافظة", "تم نسخ اتصالين إلى الحافظة",
        "تم نسخ 5 اتصالات إلى الحافظة", "تم نسخ 21 اتصالًا إلى الحافظة"}},
      {"japanese copy notice",
       copied,
       "ja",
       {"0 件の接続をクリップボードにコピーしました", "1 件の接続をクリップボードにコピーしました",
        "2 件の接続をクリップボードにコピーしました", "5 件の接続をクリップボードにコピーしました",
        "21 件の接続をクリップボードにコピーしました"}},
  };
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < std::size(kCounts); ++i) {
      EXPECT_EQ(pickCount(kCounts[i], QString::fromUtf8(row.text.one), QString::fromUtf8(row.text.other),
                          QString::fromLatin1(row.language), QString::fromUtf8(row.text.chinese)),
                QString::fromUtf8(row.expected[i]))
          << row.name << " at " << kCounts[i];
    }
  }
}

// Every call of pickCount in the program names its Chinese text as a literal
// that has a row in the count table, with the same English forms as the call:
// a count text cannot ship with only the English and Chinese.
TEST(PluralText, EveryCountTextInTheProgramHasItsRow) {
  QFile file(QStringLiteral(ZELK_SOURCE_DIR "/core/i18n/plurals/count_texts.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QHash<QString, QJsonObject> english;
  for (const QJsonValue& value : QJsonDocument::fromJson(file.readAll()).array())
    english.insert(value[QStringLiteral("zh")].toString(), value[QStringLiteral("en")].toObject());

  static const QRegularExpression han(QStringLiteral("[\\x{4e00}-\\x{9fff}]"));
  int calls = 0;
  for (const char* folder :
       {"app", "core", "features", "ui", "free_subscriptions", "device_reporting", "host"}) {
    QDirIterator it(QStringLiteral(ZELK_SOURCE_DIR "/") + QLatin1String(folder), {"*.cpp", "*.h"},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      if (path.endsWith(QLatin1String("core/i18n/plural_text.h")) ||
          path.endsWith(QLatin1String("core/i18n/plural_text.cpp")))
        continue;
      QFile source(path);
      ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << path.toStdString();
      const QString code = QString::fromUtf8(source.readAll());
      for (qsizetype at = code.indexOf(QLatin1String("pickCount(")); at >= 0;
           at = code.indexOf(QLatin1String("pickCount("), at + 1)) {
        // The call's arguments up to its own closing parenthesis, each as the
        // text of the literals in it (adjacent literals join).
        QStringList arguments{QString()};
        qsizetype end = at + 10;
        for (int depth = 1; end < code.size() && depth > 0; ++end) {
          const QChar c = code[end];
          if (c == QLatin1Char('"')) {
            while (++end < code.size() && code[end] != QLatin1Char('"')) {
              if (code[end] == QLatin1Char('\\')) arguments.last() += code[end++];
              arguments.last() += code[end];
            }
          } else if (c == QLatin1Char('(')) {
            ++depth;
          } else if (c == QLatin1Char(')')) {
            --depth;
          } else if (c == QLatin1Char(',') && depth == 1) {
            arguments << QString();
          }
        }
        SCOPED_TRACE(path.toStdString() + ": " + code.mid(at, end - at).toStdString());
        QStringList texts;
        for (const QString& argument : arguments)
          if (!argument.isEmpty()) texts << argument;
        QStringList chinese;
        for (const QString& text : texts)
          if (text.contains(han)) chinese << text;
        ++calls;
        ASSERT_EQ(chinese.size(), 1) << "a count text is given as a literal with its Chinese";
        ASSERT_TRUE(english.contains(chinese[0])) << "no row in count_texts.json";
        texts.removeAll(chinese[0]);
        ASSERT_EQ(texts.size(), 2);
        EXPECT_EQ(texts[0], english[chinese[0]][QStringLiteral("one")].toString());
        EXPECT_EQ(texts[1], english[chinese[0]][QStringLiteral("other")].toString());
      }
    }
  }
  EXPECT_GT(calls, 0);
}

}  // namespace
}  // namespace zelk
