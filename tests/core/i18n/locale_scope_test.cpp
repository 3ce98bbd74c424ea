#include <QEvent>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "core/i18n/app_i18n.h"
#include "core/i18n/app_language_provider.h"
#include "core/i18n/desktop_locale_scope.h"

namespace zelk {
namespace {

// A stand-in for a view: it retranslates its label on every language change.
class Label : public QObject {
 public:
  explicit Label(QObject* parent) : QObject(parent) { retranslate(); }
  bool event(QEvent* event) override {
    if (event->type() == QEvent::LanguageChange) {
      ++changes;
      retranslate();
    }
    return QObject::event(event);
  }
  void retranslate() { text = DesktopI18nContext::trKey(this, QStringLiteral("nav.nodes")); }
  QString text;
  int changes = 0;
};

class LocaleScopeTest : public ::testing::Test {
 protected:
  void SetUp() override { AppI18n::setActiveLanguage(QStringLiteral("en")); }
  void TearDown() override { AppI18n::setActiveLanguage(QStringLiteral("en")); }
};

TEST_F(LocaleScopeTest, NearestScopeWinsAndNoScopeMeansTheActiveLanguage) {
  QObject root;
  QObject middle(&root);
  QObject leaf(&middle);
  AppI18n::setActiveLanguage(QStringLiteral("de"));
  EXPECT_EQ(DesktopLocaleScope::of(&leaf), QStringLiteral("de"));

  DesktopLocaleScope::set(&root, QStringLiteral("zh"));
  DesktopLocaleScope::set(&middle, QStringLiteral("ru"));
  EXPECT_EQ(DesktopLocaleScope::of(&root), QStringLiteral("zh"));
  EXPECT_EQ(DesktopLocaleScope::of(&leaf), QStringLiteral("ru"));
  // The key table's Chinese contents serve `tr` too.
  EXPECT_EQ(DesktopI18nContext::tr(&leaf, QStringLiteral("Nodes"), QStringLiteral("节点")),
            QStringLiteral("Узлы"));
  EXPECT_EQ(DesktopI18nContext::tr(&root, QStringLiteral("Nodes"), QStringLiteral("节点")),
            QStringLiteral("节点"));

  DesktopLocaleScope::set(&middle, QStringLiteral("xx"));  // unsupported codes read as English
  EXPECT_EQ(DesktopLocaleScope::of(&leaf), QStringLiteral("en"));
  DesktopLocaleScope::clear(&middle);
  EXPECT_EQ(DesktopLocaleScope::of(&leaf), QStringLiteral("zh"));
}

TEST_F(LocaleScopeTest, ChangeNotifiesExactlyTheSubtreeThatChanged) {
  QObject root;
  Label outer(&root);
  QObject inner(&root);
  Label shielded(&inner);
  DesktopLocaleScope::set(&inner, QStringLiteral("zh"));
  DesktopLocaleScope::set(&root, QStringLiteral("ru"));
  EXPECT_EQ(outer.changes, 1);
  EXPECT_EQ(outer.text, QStringLiteral("Узлы"));
  EXPECT_EQ(shielded.changes, 1);  // from its own scope being set, not from the outer one
  EXPECT_EQ(shielded.text, QStringLiteral("节点"));

  DesktopLocaleScope::set(&root, QStringLiteral("ru"));  // same code: nobody rebuilds
  EXPECT_EQ(outer.changes, 1);

  DesktopLocaleScope::set(&root, QStringLiteral("en"));
  EXPECT_EQ(outer.changes, 2);
  EXPECT_EQ(outer.text, QStringLiteral("Nodes"));
  EXPECT_EQ(shielded.changes, 1);
}

TEST_F(LocaleScopeTest, PlainViewsCanAskToBeRetranslated) {
  QObject root;
  QObject view(&root);
  QObject child(&view);
  QStringList seen;
  DesktopLocaleScope::onLanguageChange(&view, [&] { seen << DesktopLocaleScope::of(&view); });
  DesktopLocaleScope::set(&root, QStringLiteral("ja"));
  DesktopLocaleScope::set(&root, QStringLiteral("ja"));
  DesktopLocaleScope::set(&root, QStringLiteral("de"));
  EXPECT_EQ(seen,
            (QStringList{QStringLiteral("ja"), QStringLiteral("de")}));  // once per change, not per child
}

TEST_F(LocaleScopeTest, DialogKeepsItsOpenersLanguage) {
  QObject appRoot;
  QObject page(&appRoot);
  DesktopLocaleScope::set(&appRoot, QStringLiteral("zh"));
  DesktopLocaleScope::set(&page, QStringLiteral("ru"));
  // Opening: the dialog takes the opener's language at that moment.
  QObject dialog(&appRoot);
  DesktopLocaleScope::set(&dialog, DesktopLocaleScope::of(&page));
  Label body(&dialog);
  EXPECT_EQ(body.text, QStringLiteral("Узлы"));

  DesktopLocaleScope::set(&appRoot, QStringLiteral("en"));
  EXPECT_EQ(body.changes, 0);
  EXPECT_EQ(body.text, QStringLiteral("Узлы"));
}

TEST(AppLanguageProviderTest, ResolvesTheStoredSetting) {
  struct Case {
    const char* shows;
    std::optional<QString> stored;
    const char* platform;
    const char* expected;
  };
  const Case cases[] = {
      {"absent follows the platform", std::nullopt, "ja_JP", "ja"},
      {"system follows the platform", QStringLiteral("system"), "zh_TW", "zh"},
      {"system with an unsupported platform language is English", QStringLiteral("system"), "fr_FR", "en"},
      {"a stored code wins over the platform", QStringLiteral("ko"), "zh_CN", "ko"},
      {"a misspelt code is English", QStringLiteral("KO"), "zh_CN", "en"},
      {"an empty value is English, not the platform", QStringLiteral(""), "zh_CN", "en"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppLanguageProvider::resolve(c.stored, QLocale(QString::fromUtf8(c.platform))),
              QString::fromUtf8(c.expected))
        << c.shows;
  }
}

TEST(AppLanguageProviderTest, ChangingTheSettingRetranslatesOpenViews) {
  std::optional<QString> stored = QStringLiteral("system");
  AppLanguageProvider provider([&] { return stored; }, [] { return QLocale(QStringLiteral("fr_FR")); });
  EXPECT_EQ(provider.language(), QStringLiteral("en"));

  QObject root;
  Label label(&root);
  provider.bindRoot(&root);
  EXPECT_EQ(label.text, QStringLiteral("Nodes"));
  EXPECT_EQ(label.changes, 0);  // English before and after binding

  QSignalSpy spy(&provider, &AppLanguageProvider::languageResolved);
  stored = QStringLiteral("ko");
  provider.reload();
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("ko"));
  EXPECT_EQ(AppI18n::activeLanguage(), QStringLiteral("ko"));
  EXPECT_EQ(label.changes, 1);
  EXPECT_EQ(label.text, QStringLiteral("노드"));

  provider.reload();  // every change event is passed on, even with the same value
  EXPECT_EQ(spy.count(), 2);
  EXPECT_EQ(label.changes, 1);

  stored.reset();  // removed: back to the platform language
  provider.reload();
  EXPECT_EQ(spy.at(2).at(0).toString(), QStringLiteral("en"));
  EXPECT_EQ(label.text, QStringLiteral("Nodes"));
  AppI18n::setActiveLanguage(QStringLiteral("en"));
}

}  // namespace
}  // namespace zelk
