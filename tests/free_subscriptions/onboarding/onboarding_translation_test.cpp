#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "core/i18n/app_i18n.h"
#include "core/i18n/desktop_feature_translations.h"
#include "free_subscriptions/onboarding/onboarding_translation.h"

namespace zelk {
namespace {

QJsonArray dataRows() {
  QFile file(QStringLiteral(ZELK_SOURCE_DIR "/free_subscriptions/data/onboarding_texts.json"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).array();
}

// The text the data file holds for one row and language.
QString dataText(const QString& chinese, const QString& code) {
  for (const QJsonValue& value : dataRows()) {
    const QJsonObject row = value.toObject();
    if (row.value(QStringLiteral("zh")).toString() == chinese) return row.value(code).toString();
  }
  return {};
}

// Callers pass these Chinese texts verbatim, so a key that differs by one
// character (a full-width comma, a missing full stop) would never be found.
TEST(OnboardingTexts, KeysAreTheTextsTheCallersPass) {
  struct Row {
    const char* chinese;
    const char* english;
  };
  const Row expected[] = {
      {"从免费节点开始", "Start with free nodes"},
      {"导入免费订阅，直接连接真连接延迟最低的可用节点。",
       "Import free subscriptions and connect directly to the available node with the lowest connection "
       "latency."},
      {"过期订阅会先更新并检测；连接验证失败时，依次尝试下一个可用节点。",
       "Stale subscriptions are updated and tested first. If connection verification fails, the next "
       "available "
       "node is tried."},
      {"获取免费节点", "Get free nodes"},
      {"我有订阅", "I have a subscription"},
      {"稍后再说", "Maybe later"},
      {"导入免费订阅地址", "Import free subscription"},
      {"连接订阅", "Connect subscription"},
      {"切换订阅", "Switch subscription"},
      {"请先导入订阅", "Import a subscription first"},
      {"等待检测", "Waiting"},
      {"更新中", "Updating"},
      {"检测", "Testing"},
      {"连接", "Connecting"},
      {"订阅已删除，请重新选择", "Subscription removed. Select another source."},
      {"该订阅没有通过真连接检测的可用节点，请检测或切换其他订阅",
       "No node in this subscription passed the connection test. Test again or switch subscriptions."},
      {"节点已保留，创建节点组失败，请重新选择来源后重试。",
       "Saved nodes are kept. Could not create the group; select the sources and retry."},
  };
  const QJsonArray rows = dataRows();
  ASSERT_EQ(rows.size(), qsizetype(std::size(expected)));
  for (qsizetype i = 0; i < rows.size(); ++i) {
    const QJsonObject row = rows.at(i).toObject();
    EXPECT_EQ(row.value(QStringLiteral("zh")).toString(), QString::fromUtf8(expected[i].chinese))
        << "row " << i;
    EXPECT_EQ(row.value(QStringLiteral("en")).toString(), QString::fromUtf8(expected[i].english))
        << "row " << i;
  }
}

TEST(OnboardingTranslation, LookupEdgeCases) {
  struct Case {
    const char* shows;
    const char* chinese;
    const char* language;
    const char* fromDataFile;  // the data file's text for this language, or nullptr for none
  };
  const Case cases[] = {
      {"Chinese is never translated", "连接", "zh", nullptr},
      {"English is never translated", "连接", "en", nullptr},
      {"a language outside the list", "连接", "fr", nullptr},
      {"language codes are case-sensitive", "连接", "RU", nullptr},
      {"an empty language", "连接", "", nullptr},
      {"a text held only by other tables", "重新连接", "ru", nullptr},
      {"keys are exact, no trimming", "连接 ", "ru", nullptr},
      {"first language of the order", "连接", "ru", "ru"},
      {"last language of the order", "连接", "id", "id"},
      {"a long row, right to left", "节点已保留，创建节点组失败，请重新选择来源后重试。", "ar", "ar"},
  };
  for (const Case& c : cases) {
    const std::optional<QString> text =
        onboardingTranslation(QString::fromUtf8(c.chinese), QString::fromUtf8(c.language));
    if (c.fromDataFile == nullptr) {
      EXPECT_EQ(text, std::nullopt) << c.shows;
    } else {
      const QString expected = dataText(QString::fromUtf8(c.chinese), QString::fromUtf8(c.fromDataFile));
      ASSERT_FALSE(expected.isEmpty()) << c.shows;
      EXPECT_EQ(text, expected) << c.shows;
    }
  }
}

// The built-in table gives each language its own text, for every row: a
// shifted language order or a row lost in parsing shows here.
TEST(OnboardingTranslation, EveryRowGivesEachLanguageItsText) {
  const QJsonArray rows = dataRows();
  ASSERT_FALSE(rows.isEmpty());
  for (const QJsonValue& value : rows) {
    const QJsonObject row = value.toObject();
    const QString chinese = row.value(QStringLiteral("zh")).toString();
    for (const QString& code : AppI18n::translationOrder()) {
      EXPECT_EQ(onboardingTranslation(chinese, code), row.value(code).toString())
          << chinese.toStdString() << " in " << code.toStdString();
    }
  }
}

class OnboardingInPick : public ::testing::Test {
 protected:
  void TearDown() override { AppI18n::setOnboardingTranslation({}); }
};

TEST_F(OnboardingInPick, OnboardingRowsWinOverEveryOtherTable) {
  const QString connect = QStringLiteral("连接");
  const QString connectSubscription = QStringLiteral("连接订阅");
  // Before installation the key table's "nav.connect" answers "连接", and the
  // desktop feature table answers "连接订阅".
  const QString navConnect = AppI18n::t(QStringLiteral("nav.connect"), QStringLiteral("de"));
  ASSERT_EQ(AppI18n::pick(QStringLiteral("Connect"), QStringLiteral("de"), connect), navConnect);
  const std::optional<QString> desktopConnect =
      desktopFeatureTranslation(connectSubscription, QStringLiteral("de"));
  ASSERT_TRUE(desktopConnect.has_value());

  installOnboardingTranslation();

  struct Case {
    const char* shows;
    const char* english;
    const char* language;
    QString chinese;
    QString expected;
  };
  const Case cases[] = {
      {"progress word", "Connecting", "de", connect, dataText(connect, QStringLiteral("de"))},
      {"navigation use of the same text", "Connect", "de", connect, dataText(connect, QStringLiteral("de"))},
      {"another language", "Connect", "ru", connect, dataText(connect, QStringLiteral("ru"))},
      {"a row the desktop feature table also holds", "Connect", "de", connectSubscription,
       dataText(connectSubscription, QStringLiteral("de"))},
      {"Chinese stays as written", "Connecting", "zh", connect, connect},
      {"English stays as written", "Connecting", "en", connect, QStringLiteral("Connecting")},
      {"unsupported language is English", "Connecting", "fr", connect, QStringLiteral("Connecting")},
      {"texts without an onboarding row reach the later tables", "Reconnect", "de",
       QStringLiteral("重新连接"),
       desktopFeatureTranslation(QStringLiteral("重新连接"), QStringLiteral("de"))
           .value_or(QStringLiteral("?"))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppI18n::pick(QString::fromUtf8(c.english), QString::fromUtf8(c.language), c.chinese),
              c.expected)
        << c.shows;
  }
  // The winners really differ from what the other tables hold.
  EXPECT_NE(dataText(connect, QStringLiteral("de")), navConnect);
  EXPECT_NE(dataText(connect, QStringLiteral("ru")),
            AppI18n::t(QStringLiteral("nav.connect"), QStringLiteral("ru")));
  EXPECT_NE(dataText(connectSubscription, QStringLiteral("de")), *desktopConnect);
}

}  // namespace
}  // namespace zelk
