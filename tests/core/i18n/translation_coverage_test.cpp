#include <algorithm>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRawFont>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include "core/help/feature_help_content.h"
#include "core/i18n/app_i18n.h"
#include "core/i18n/toolkit_language.h"
#include "tests/core/i18n/translation_data_files.h"

namespace zelk {
namespace {

const QString kDataDir = QStringLiteral(ZELK_SOURCE_DIR "/core/i18n/data");

QJsonArray readTable(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).array();
}

QStringList tableFiles() { return test::translationDataFiles(); }

// The languages whose translations are finished, as listed in the data README.
QStringList completedLanguages() {
  QFile file(kDataDir + QStringLiteral("/README.md"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  static const QRegularExpression line(QStringLiteral("^Completed languages:(.*)$"),
                                       QRegularExpression::MultilineOption);
  const QRegularExpressionMatch match = line.match(QString::fromUtf8(file.readAll()));
  QStringList codes;
  if (!match.hasMatch()) return codes;
  for (const QString& code : match.captured(1).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    if (!code.trimmed().isEmpty()) codes << code.trimmed();
  }
  return codes;
}

// Every Chinese text that `pick` can find a row for.
QSet<QString> translatedChineseTexts() {
  QSet<QString> texts;
  for (const QString& name : tableFiles()) {
    for (const QJsonValue& row : readTable(name)) {
      // The desktop key table is reached by key only, never by its contents.
      if (QFileInfo(name).fileName() == QLatin1String("desktop_key_texts.json")) continue;
      texts.insert(row.toObject().value(QStringLiteral("zh")).toString());
    }
  }
  return texts;
}

TEST(TranslationCoverage, CompletedLanguagesAreInEveryRow) {
  const QStringList completed = completedLanguages();
  for (const QString& code : completed) {
    EXPECT_TRUE(AppI18n::translationOrder().contains(code))
        << "unknown completed language " << code.toStdString();
  }
  // Every language is finished: a new row must arrive with all of them.
  for (const QString& code : AppI18n::translationOrder()) {
    EXPECT_TRUE(completed.contains(code)) << code.toStdString() << " is not listed as completed";
  }
  for (const QString& name : tableFiles()) {
    for (const QJsonValue& value : readTable(name)) {
      const QJsonObject row = value.toObject();
      const bool dotted = row.contains(QStringLiteral("key"));
      QStringList required = completed;
      // Key rows carry Chinese and English too; Chinese-keyed rows keep the
      // English half beside the Chinese one for translators.
      required << QStringLiteral("zh") << QStringLiteral("en");
      for (const QString& code : required) {
        EXPECT_FALSE(row.value(code).toString().trimmed().isEmpty())
            << QFileInfo(name).fileName().toStdString() << ": "
            << row.value(dotted ? QStringLiteral("key") : QStringLiteral("zh")).toString().toStdString()
            << " lacks " << code.toStdString();
      }
    }
  }
}

// C++ text of one argument: adjacent literals, optionally wrapped.
QString cppText(const QString& literals) {
  static const QRegularExpression part(QStringLiteral(R"re("((?:[^"\\\n]|\\.)*)")re"));
  QString text;
  for (auto it = part.globalMatch(literals); it.hasNext();) text += it.next().captured(1);
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('\\') && i + 1 < text.size()) {
      const QChar next = text[++i];
      out += next == QLatin1Char('n') ? QChar(QLatin1Char('\n')) : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct SourcePair {
  QString chinese;
  QString where;
};

// tr("English", "中文"), pickCurrent(english, chinese), pick(english,
// language, chinese), deploymentText(context, english, chinese) and
// text(english, chinese) written with literal halves anywhere in the sources.
QList<SourcePair> sourcePairs() {
  const QString literal = QStringLiteral(
      R"re((?:(?:QStringLiteral|QString::fromUtf8|QLatin1String)\(\s*)?((?:u8?"(?:[^"\\\n]|\\.)*"\s*|"(?:[^"\\\n]|\\.)*"\s*)+)\)?)re");
  const QList<QRegularExpression> patterns = {
      // tr(context, english, chinese) as well as tr(english, chinese); the
      // context may call something (`view.data()`, `window()`).
      QRegularExpression(QStringLiteral(R"re(\btr\(\s*(?:(?:[^,()"]|\([^,()"]*\))*,\s*)?)re") + literal +
                         QStringLiteral(R"(\s*,\s*)") + literal + QStringLiteral(R"(\s*\))")),
      QRegularExpression(QStringLiteral(R"(\bpickCurrent\(\s*)") + literal + QStringLiteral(R"(\s*,\s*)") +
                         literal + QStringLiteral(R"(\s*\))")),
      QRegularExpression(QStringLiteral(R"(\bpick\(\s*)") + literal + QStringLiteral(R"(\s*,[^,()]*,\s*)") +
                         literal + QStringLiteral(R"(\s*\))")),
      // The deployment views resolve their pairs for a context object, and
      // their page and dialogs through a `text` member of the same shape.
      QRegularExpression(QStringLiteral(R"re(\bdeploymentText\(\s*[^,()"]*,\s*)re") + literal +
                         QStringLiteral(R"(\s*,\s*)") + literal + QStringLiteral(R"(\s*\))")),
      QRegularExpression(QStringLiteral(R"(\btext\(\s*)") + literal + QStringLiteral(R"(\s*,\s*)") + literal +
                         QStringLiteral(R"(\s*\))")),
  };
  static const QRegularExpression chineseText(QStringLiteral("[\\x{3400}-\\x{9fff}]"));
  QList<SourcePair> pairs;
  const QStringList folders = {QStringLiteral("app"),
                               QStringLiteral("core"),
                               QStringLiteral("features"),
                               QStringLiteral("platform"),
                               QStringLiteral("engine"),
                               QStringLiteral("ui"),
                               QStringLiteral("free_subscriptions"),
                               QStringLiteral("device_reporting")};
  for (const QString& folder : folders) {
    QDirIterator it(QStringLiteral(ZELK_SOURCE_DIR "/") + folder,
                    {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      if (path.contains(QStringLiteral("/core/i18n/"))) continue;
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly)) continue;
      const QString text = QString::fromUtf8(file.readAll());
      for (const QRegularExpression& pattern : patterns) {
        for (auto match = pattern.globalMatch(text); match.hasNext();) {
          const QRegularExpressionMatch m = match.next();
          const QString english = cppText(m.captured(1));
          const QString chinese = cppText(m.captured(2));
          if (chinese.contains(chineseText) && !english.contains(chineseText)) {
            pairs.append({chinese, path.mid(qsizetype(sizeof(ZELK_SOURCE_DIR)))});
          }
        }
      }
    }
  }
  return pairs;
}

TEST(TranslationCoverage, EveryPairInTheSourcesHasARow) {
  const QSet<QString> known = translatedChineseTexts();
  const QList<SourcePair> pairs = sourcePairs();
  EXPECT_GT(pairs.size(), 10);  // the scan itself still finds the calls
  // ... in each of the forms it reads: a context given as a name, and one
  // given as a call.
  const auto found = [&](const char* where, const char* chinese) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const SourcePair& pair) {
      return pair.where == QLatin1String(where) && pair.chinese == QString::fromUtf8(chinese);
    });
  };
  EXPECT_TRUE(found("app/shell/router.cpp", "无法打开此页面"));
  EXPECT_TRUE(found("features/policy/services/policy_config/policy_config_codec.cpp", "导入配置失败"));
  // ... and the deployment views' pairs, which no tr(…) call holds.
  EXPECT_GT(std::count_if(pairs.begin(), pairs.end(),
                          [](const SourcePair& pair) {
                            return pair.where.startsWith(QStringLiteral("features/deployment/views/"));
                          }),
            50);
  for (const SourcePair& pair : pairs) {
    EXPECT_TRUE(known.contains(pair.chinese))
        << pair.where.toStdString() << ": \"" << pair.chinese.toStdString() << "\" has no translation row";
  }
}

TEST(TranslationCoverage, EveryHelpTextHasARow) {
  const QSet<QString> known = translatedChineseTexts();
  for (FeatureHelpTopic topic : allFeatureHelpTopics()) {
    const FeatureHelpContent content = featureHelpContent(topic);
    QList<HelpCopy> copies = {content.title};
    for (const HelpSection& section : content.sections) copies << section.copy;
    for (const HelpCopy& copy : copies) {
      EXPECT_TRUE(known.contains(copy.chinese))
          << featureHelpTopicName(topic).toStdString() << ": \"" << copy.chinese.toStdString() << "\"";
    }
  }
}

// The password prompt of the root helper is ours too: polkit shows the
// action's texts in the language of the locale, so each needs every language.
TEST(TranslationCoverage, ThePolkitActionSpeaksEveryLanguage) {
  QFile policy(QStringLiteral(ZELK_SOURCE_DIR "/host/posix/online.zelk.guard-helper.policy"));
  ASSERT_TRUE(policy.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(policy.readAll());
  for (const char* element : {"description", "message"}) {
    const QString name = QString::fromLatin1(element);
    const QRegularExpression translated(QStringLiteral("<%1 xml:lang=\"([a-z]+)\">[^<]+</%1>").arg(name));
    QSet<QString> languages;
    for (auto it = translated.globalMatch(text); it.hasNext();) languages.insert(it.next().captured(1));
    for (const AppLanguage& language : AppI18n::languages()) {
      if (language.code == QLatin1String("en")) continue;
      EXPECT_TRUE(languages.contains(language.code)) << element << " lacks " << language.code.toStdString();
    }
    EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral("<%1>[^<]+</%1>").arg(name))))
        << element << " lacks its untranslated text";
  }
}

// The theme's fonts and the Noto fonts the system falls back to must draw
// every character of every translation, so no language shows empty boxes.
TEST(TranslationCoverage, FontsDrawEveryCharacter) {
  const QStringList files = {
      QStringLiteral("/usr/share/fonts/opentype/inter/Inter-Regular.otf"),
      QStringLiteral("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"),
      QStringLiteral("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"),
      QStringLiteral("/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf"),
      QStringLiteral("/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf"),
      QStringLiteral("/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf"),
      QStringLiteral("/usr/share/fonts/truetype/noto/NotoSansSymbols2-Regular.ttf"),
  };
  QList<QRawFont> fonts;
  for (const QString& path : files) {
    QRawFont font(path, 14);
    ASSERT_TRUE(font.isValid()) << path.toStdString();
    fonts << font;
  }
  QSet<char32_t> characters;
  for (const QString& name : tableFiles()) {
    for (const QJsonValue& value : readTable(name)) {
      const QJsonObject row = value.toObject();
      for (auto it = row.begin(); it != row.end(); ++it) {
        if (it.key() == QLatin1String("key")) continue;
        for (char32_t c : it.value().toString().toUcs4()) characters.insert(c);
      }
    }
  }
  // The count texts: one object of forms per language.
  const QJsonArray countTexts =
      readTable(QStringLiteral(ZELK_SOURCE_DIR "/core/i18n/plurals/count_texts.json"));
  for (const QJsonValue& value : countTexts) {
    const QJsonObject row = value.toObject();
    for (auto language = row.begin(); language != row.end(); ++language) {
      const QJsonObject forms = language.value().toObject();
      for (auto form = forms.begin(); form != forms.end(); ++form)
        for (char32_t c : form.value().toString().toUcs4()) characters.insert(c);
    }
  }
  QStringList missing;
  for (char32_t c : characters) {
    if (c <= 0x20) continue;  // line breaks and spaces
    bool drawn = false;
    for (const QRawFont& font : fonts) drawn = drawn || font.supportsCharacter(c);
    if (!drawn) missing << QStringLiteral("U+%1").arg(uint(c), 4, 16, QLatin1Char('0'));
  }
  EXPECT_TRUE(missing.isEmpty()) << missing.join(QLatin1Char(' ')).toStdString();
}

struct ToolkitCase {
  const char* name;
  const char* language;
  const char* translationLocale;  // empty: the toolkit's texts stay English
  Qt::LayoutDirection direction;
};

void PrintTo(const ToolkitCase& c, std::ostream* out) { *out << c.name; }

class ToolkitLanguage : public testing::TestWithParam<ToolkitCase> {};

TEST_P(ToolkitLanguage, TranslationsAndDirectionFollowTheLanguage) {
  const ToolkitCase& c = GetParam();
  AppI18n::setActiveLanguage(QString::fromUtf8(c.language));
  EXPECT_EQ(toolkitTranslationLocale().toStdString(), c.translationLocale);
  EXPECT_EQ(QGuiApplication::layoutDirection(), c.direction);
  // Back to English: no translator stays behind, the direction is restored.
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  EXPECT_EQ(toolkitTranslationLocale().toStdString(), "");
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
}

INSTANTIATE_TEST_SUITE_P(Languages, ToolkitLanguage,
                         testing::Values(ToolkitCase{"German", "de", "de_DE", Qt::LeftToRight},
                                         ToolkitCase{"ArabicRightToLeft", "ar", "ar_EG", Qt::RightToLeft},
                                         ToolkitCase{"ChineseSimplified", "zh", "zh_CN", Qt::LeftToRight},
                                         ToolkitCase{"PortugueseBrazil", "pt", "pt_BR", Qt::LeftToRight},
                                         ToolkitCase{"LatinIsEnglish", "la", "", Qt::LeftToRight},
                                         ToolkitCase{"ThaiHasNoToolkitFile", "th", "", Qt::LeftToRight},
                                         ToolkitCase{"UnknownIsEnglish", "xx", "", Qt::LeftToRight}),
                         [](const testing::TestParamInfo<ToolkitCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ToolkitLanguage, ToolkitTextsAreTranslated) {
  const QString english = QCoreApplication::translate("QPlatformTheme", "Cancel");
  AppI18n::setActiveLanguage(QStringLiteral("de"));
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Abbrechen"));
  AppI18n::setActiveLanguage(QStringLiteral("ru"));
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));
  AppI18n::setActiveLanguage(QStringLiteral("la"));
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), english);
}

}  // namespace
}  // namespace zelk
