/*
 * Clicks real help buttons in a shown window and reads back what the opened dialog displays. The
 * tests share a fixture that owns the window and starts it in English; readDialog turns the
 * dialog's labels into plain lists that can be compared with featureHelpContent or with literal
 * text. Language comes from the scope set on the window or on a page inside it, and translated
 * text from tables that one test installs and the fixture removes again. The last test covers the
 * card's size and the ways to dismiss it.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ui/widgets/feature_help_button.h"
#include "core/i18n/app_i18n.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/i18n/translation_tables.h"
#include "tests/ui/widgets/widget_test_support.h"

namespace zelk {
namespace {

// The dialog's visible text, one entry per section in headings and bodies. Examples are optional,
// so that list can be shorter and its indexes do not match the sections.
struct Shown {
  QString title;
  QStringList headings;
  QStringList bodies;
  QStringList examples;
};

// Finds the parts by object name and walks the numbered sections until one is absent, so a gap in
// the numbering would hide the sections after it. Without a dialog the result is empty, and the
// caller's comparisons fail instead of this helper.
Shown readDialog(QWidget* root) {
  Shown shown;
  QWidget* card = root->findChild<QWidget*>(QStringLiteral("feature-help-dialog"));
  if (card == nullptr) return shown;
  shown.title = card->findChild<QLabel*>(QStringLiteral("feature-help-title"))->text();
  for (int i = 0;; ++i) {
    auto* section = card->findChild<QWidget*>(QStringLiteral("feature-help-section-%1").arg(i));
    if (section == nullptr) break;
    shown.headings << section->findChild<QLabel*>(QStringLiteral("feature-help-heading"))->text();
    // The body is taken from the label's plainBody property, not from its text, so the comparison
    // does not depend on how the label formats it.
    shown.bodies
        << section->findChild<QLabel*>(QStringLiteral("feature-help-body"))->property("plainBody").toString();
    if (auto* example = section->findChild<QLabel*>(QStringLiteral("feature-help-example"))) {
      shown.examples << example->text();
      // Checked inside the helper, so each test that reads a dialog also checks that examples run
      // left to right.
      EXPECT_EQ(example->layoutDirection(), Qt::LeftToRight);
    }
  }
  return shown;
}

class FeatureHelpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::showWindow(window);
    DesktopLocaleScope::set(&window, QStringLiteral("en"));
  }
  // The tables are a local of the test that sets them and AppI18n is given their address, so the
  // pointer is cleared before another test can use it.
  void TearDown() override { AppI18n::setTables(nullptr); }

  // The button belongs to its parent widget; a test deletes it only when it needs it gone sooner.
  FeatureHelpButton* button(FeatureHelpTopic topic, QWidget* parent = nullptr) {
    auto* b = new FeatureHelpButton(topic, parent ? parent : &window);
    b->move(10, 10);
    b->show();
    return b;
  }

  QWidget window;
};

TEST_F(FeatureHelpTest, EveryTopicShowsItsTitleAndSectionsInOrder) {
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh")}) {
    DesktopLocaleScope::set(&window, language);
    for (FeatureHelpTopic topic : allFeatureHelpTopics()) {
      FeatureHelpButton* b = button(topic);
      EXPECT_EQ(b->objectName(), QStringLiteral("feature-help-") + featureHelpTopicName(topic));
      QTest::mouseClick(b, Qt::LeftButton);
      const FeatureHelpContent content = featureHelpContent(topic);
      const Shown shown = readDialog(&window);
      const bool zh = language == QLatin1String("zh");
      EXPECT_EQ(shown.title, zh ? content.title.chinese : content.title.english);
      // Must hold before the loop indexes headings and bodies by section number.
      ASSERT_EQ(shown.headings.size(), content.sections.size());
      QStringList examples;
      for (qsizetype i = 0; i < content.sections.size(); ++i) {
        const QString text = zh ? content.sections[i].copy.chinese : content.sections[i].copy.english;
        // A section's copy is one string whose first line is the heading and the rest the body, so
        // joining the two parts with a newline must give it back.
        EXPECT_EQ(shown.headings[i] + '\n' + shown.bodies[i], text);
        if (content.sections[i].example) examples << *content.sections[i].example;
      }
      EXPECT_EQ(shown.examples, examples);
      auto* scroll = window.findChild<QScrollArea*>(QStringLiteral("feature-help-scroll"));
      ASSERT_NE(scroll, nullptr);
      EXPECT_EQ(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
      window.findChild<FeatureHelpDialog*>()->dismiss();
      // Lets the dismissal finish before the next round, which looks its dialog up by the same
      // object names.
      test::settleUi();
      delete b;
    }
  }
}

TEST_F(FeatureHelpTest, TranslatedHelpTakesItsHeadingFromTheTranslation) {
  const FeatureHelpContent content = featureHelpContent(FeatureHelpTopic::nodes);
  // Builds one table row keyed by the Chinese source text. Languages other than ru get a filler
  // such as "ja:" plus the source, so text taken from the wrong column would show.
  const auto row = [](const QString& zh, const QString& ru) {
    QJsonObject object{{QStringLiteral("zh"), zh}};
    for (const QString& code : AppI18n::translationOrder())
      object.insert(code, code == "ru" ? ru : code + ":" + zh);
    return object;
  };
  QJsonArray rows;
  rows << row(content.sections[1].copy.chinese,
              QStringLiteral("Поддерживаемые протоколы\nИмпорт ссылок.\nВторая строка."));
  const QByteArray feature = QJsonDocument(rows).toJson();
  // The title and the section text come from different tables: the title's row is in the first
  // argument, the section's in the fourth.
  const TranslationTables tables = TranslationTables::fromJson(
      R"([{"zh": "添加节点", "ru": "Добавить узел"}])", "[]", "[]", feature, "[]");
  AppI18n::setTables(&tables);

  DesktopLocaleScope::set(&window, QStringLiteral("ru"));
  QTest::mouseClick(button(FeatureHelpTopic::nodes), Qt::LeftButton);
  const Shown shown = readDialog(&window);
  EXPECT_EQ(shown.title, QStringLiteral("Добавить узел"));
  EXPECT_EQ(shown.headings[1], QStringLiteral("Поддерживаемые протоколы"));
  EXPECT_EQ(shown.bodies[1], QStringLiteral("Импорт ссылок.\nВторая строка."));
  // Sections without a translation fall back to English.
  EXPECT_EQ(shown.headings[0], QStringLiteral("Parameter forms"));
  // Examples are shown as they are in the content, without translation; just one section of this
  // topic has one.
  EXPECT_EQ(shown.examples, QStringList{*content.sections[1].example});
}

TEST_F(FeatureHelpTest, DialogKeepsTheLanguageItWasOpenedIn) {
  // The page carries its own language scope inside the window's, so the button on it follows the
  // page and not the window.
  QWidget page(&window);
  DesktopLocaleScope::set(&page, QStringLiteral("zh"));
  page.setGeometry(window.rect());
  page.show();
  FeatureHelpButton* b = button(FeatureHelpTopic::policy, &page);
  EXPECT_EQ(b->toolTip(), QStringLiteral("使用帮助"));
  QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_EQ(readDialog(&window).title, QStringLiteral("分流策略"));

  // Both scopes change while the dialog is open: the button's tooltip follows at once, but the
  // dialog's title and close tooltip stay Chinese.
  DesktopLocaleScope::set(&window, QStringLiteral("ru"));
  DesktopLocaleScope::set(&page, QStringLiteral("en"));
  EXPECT_EQ(b->toolTip(), QStringLiteral("Help"));
  EXPECT_EQ(readDialog(&window).title, QStringLiteral("分流策略"));
  auto* close = window.findChild<QToolButton*>(QStringLiteral("feature-help-close"));
  EXPECT_EQ(close->toolTip(), QStringLiteral("关闭"));
}

TEST_F(FeatureHelpTest, SizeAndDismissal) {
  FeatureHelpButton* b = button(FeatureHelpTopic::deployment);
  const auto open = [&] {
    QTest::mouseClick(b, Qt::LeftButton);
    return window.findChild<FeatureHelpDialog*>();
  };
  FeatureHelpDialog* dialog = open();
  ASSERT_NE(dialog, nullptr);
  // In the 800 by 600 window the card is 680 wide, leaving 60 on each side, and 600 - 2 * 24 = 552
  // high. At 900 high the same margins would allow 852, but the height stops at 680.
  EXPECT_EQ(dialog->card()->geometry(), QRect(60, 24, 680, 552));
  window.resize(1200, 900);
  EXPECT_EQ(dialog->card()->size(), QSize(680, 680));
  // Back to the size the click positions below rely on: the card spans x 60 to 739, so x 30 is
  // beside it and x 400 on it.
  window.resize(800, 600);

  struct Case {
    const char* shows;
    std::function<void(FeatureHelpDialog*)> act;
    bool closes;
  };
  const Case cases[] = {
      {"close button",
       [](FeatureHelpDialog* d) {
         QTest::mouseClick(d->findChild<QToolButton*>(QStringLiteral("feature-help-close")), Qt::LeftButton);
       },
       true},
      {"Escape", [](FeatureHelpDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, true},
      {"a click beside it",
       [](FeatureHelpDialog* d) { QTest::mouseClick(d, Qt::LeftButton, {}, QPoint(30, 300)); }, true},
      {"a click on it",
       [](FeatureHelpDialog* d) { QTest::mouseClick(d, Qt::LeftButton, {}, QPoint(400, 300)); }, false},
  };
  for (const Case& c : cases) {
    // Reuses a dialog that is still open, as the first row does with the one from the size checks,
    // and opens a new one after a row that closed it.
    QPointer<FeatureHelpDialog> d = window.findChild<FeatureHelpDialog*>();
    if (d.isNull()) d = open();
    ASSERT_FALSE(d.isNull()) << c.shows;
    c.act(d);
    test::settleUi();
    // The QPointer turns null only when the dialog is destroyed, so pending deferred deletions are
    // delivered explicitly before the check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(d.isNull(), c.closes) << c.shows;
  }
}

}  // namespace
}  // namespace zelk
