#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFrame>

#include <gtest/gtest.h>

#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/reorderable_row_list.h"
#include "features/policy/views/rule_editor.h"
#include "tests/features/policy/support/policy_views_fixture.h"

namespace zelk {
namespace {

using test::awaitResult;
using test::drainEvents;

using test::domainRule;

TEST(RulePort, SplitNeverFailsAndJoinNeedsAStart) {
  struct Row {
    const char* port;
    const char* start;
    const char* end;
  };
  const Row rows[] = {
      {"", "", ""},
      {"443", "443", ""},
      {"1000-2000,3000", "1000", "2000"},
      {" 80 - 90 ", "80", "90"},
      {"abc", "abc", ""},
      {"-", "", ""},
      {"--5", "", "-5"},
      {",,", "", ""},
      {"1-2-3", "1", "2-3"},
      {"123456", "123456", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.port);
    const auto [start, end] = splitRulePort(QString::fromLatin1(row.port));
    EXPECT_EQ(start, QString::fromLatin1(row.start));
    EXPECT_EQ(end, QString::fromLatin1(row.end));
  }
  EXPECT_EQ(joinRulePort(QStringLiteral(" 80 "), QStringLiteral("90")), QStringLiteral("80-90"));
  EXPECT_EQ(joinRulePort(QStringLiteral("80"), QString()), QStringLiteral("80"));
  EXPECT_EQ(joinRulePort(QString(), QStringLiteral("90")), QString());
}

class RuleEditorTest : public test::PolicyViewsFixture {
 protected:
  void make() {
    editor = new RuleEditor(*drafts, &window);
    layout->addWidget(editor);
    show();
  }
  const Rule& ruleAt(int index) const { return drafts->value()->draft->rules[std::size_t(index)]; }
  QStringList values() const {
    QStringList out;
    for (const Rule& r : drafts->value()->draft->rules) out << r.value;
    return out;
  }
  RuleEditor* editor = nullptr;
};

TEST_F(RuleEditorTest, WithoutADraftOnlyTheEmptyStateShows) {
  const auto unreadable = unreadableProviders();
  PolicyDraftNotifier none(*unreadable);
  ASSERT_FALSE(none.value());
  RuleEditor empty(none);
  auto* text = empty.findChild<QLabel*>(QStringLiteral("rule-editor-empty-text"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), QStringLiteral("Select a policy from the left"));
  EXPECT_FALSE(text->parentWidget()->isHidden());
  EXPECT_TRUE(empty.findChild<QWidget*>(QStringLiteral("rule-editor-name"))->parentWidget()->isHidden());
}

TEST_F(RuleEditorTest, PortFieldsFollowTheTypingRules) {
  select(saveCustom("Ports", {domainRule("a.com"), domainRule("b.com", "1000-2000,3000")}));
  make();
  RuleRow* row = editor->showRow(0);
  ASSERT_NE(row, nullptr);
  // Only the end, without a start: the port stays empty and the text stays.
  QTest::keyClicks(row->endPortField(), QStringLiteral("90"));
  EXPECT_EQ(ruleAt(0).port, QString());
  EXPECT_EQ(row->endPortField()->text(), QStringLiteral("90"));
  QTest::keyClicks(row->startPortField(), QStringLiteral("80"));
  EXPECT_EQ(ruleAt(0).port, QStringLiteral("80-90"));
  // Clearing the start empties the port and the end field with it.
  row->startPortField()->selectAll();
  QTest::keyClick(row->startPortField(), Qt::Key_Backspace);
  EXPECT_EQ(ruleAt(0).port, QString());
  EXPECT_EQ(row->endPortField()->text(), QString());
  // Letters are not accepted, and at most five digits.
  QTest::keyClicks(row->startPortField(), QStringLiteral("12a345678"));
  EXPECT_EQ(row->startPortField()->text(), QStringLiteral("12345"));

  RuleRow* second = editor->showRow(1);
  EXPECT_EQ(second->startPortField()->text(), QStringLiteral("1000"));
  EXPECT_EQ(second->endPortField()->text(), QStringLiteral("2000"));
  QTest::keyClicks(second->endPortField(), QStringLiteral("1"));
  EXPECT_EQ(ruleAt(1).port, QStringLiteral("1000-20001"));
}

// The port fields are 68 wide unless their hint needs more: it is never cut.
TEST_F(RuleEditorTest, PortHintsAreNeverCut) {
  select(saveCustom("Ports", {domainRule("a.com")}));
  make();
  for (const char* language : {"en", "zh", "ru", "de", "ar"}) {
    SCOPED_TRACE(language);
    setLanguage(QString::fromLatin1(language));
    RuleRow* row = editor->showRow(0);
    ASSERT_NE(row, nullptr);
    for (QLineEdit* field : {row->startPortField(), row->endPortField()}) {
      const QString hint = field->placeholderText();
      ASSERT_FALSE(hint.isEmpty());
      EXPECT_GE(field->width(), 68);
      // Where the field draws its hint: inside frame and padding, two pixels in on each side.
      QStyleOptionFrame option;
      option.initFrom(field);
      option.lineWidth = field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field);
      const int room =
          field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field).width() - 4;
      EXPECT_EQ(field->fontMetrics().elidedText(hint, Qt::ElideRight, room), hint) << hint.toStdString();
      if (std::string(language) == "en") {
        EXPECT_EQ(field->width(), 68);
      }
    }
  }
}

TEST_F(RuleEditorTest, TypeMenuAndDisabledFieldsFollowTheType) {
  Rule fallback(RuleType::match, QString(), RuleAction::direct);
  Rule domain = domainRule("cn.example").copyWith({.dnsMode = RuleDnsMode::china});
  select(saveCustom("Types", {fallback, domain}));
  make();
  RuleRow* row = editor->showRow(0);
  QStringList labels;
  for (const auto& option : row->typeDropdown()->options()) labels << option.label;
  EXPECT_EQ(labels, (QStringList{"GeoSite", "GeoIP", "Domain", "IP", "Default"}));
  EXPECT_FALSE(row->valueField()->isEnabled());
  EXPECT_FALSE(row->startPortField()->isEnabled());
  EXPECT_FALSE(row->networkDropdown()->isInteractive());
  EXPECT_EQ(row->networkDropdown()->selectedLabel(), QStringLiteral("Protocol"));
  EXPECT_EQ(row->dnsDropdown()->selectedLabel(), QStringLiteral("DNS"));
  EXPECT_TRUE(row->actionDropdown()->isInteractive());

  // Default -> GeoIP: the value stays empty, the fields open, Default is gone.
  const QString id = ruleAt(0).id;
  drafts->updateRule(id, ruleAt(0).copyWith({.type = RuleType::geoip}));
  drainEvents();
  row = editor->showRow(0);
  labels.clear();
  for (const auto& option : row->typeDropdown()->options()) labels << option.label;
  EXPECT_EQ(labels, (QStringList{"GeoSite", "GeoIP", "Domain", "IP"}));
  EXPECT_TRUE(row->valueField()->isEnabled());
  EXPECT_TRUE(row->networkDropdown()->isInteractive());
  EXPECT_EQ(ruleAt(0).value, QString());

  // Domain with China DNS -> IP resets the DNS mode; back to Domain keeps it reset.
  const QString domainId = ruleAt(1).id;
  drafts->updateRule(domainId, ruleAt(1).copyWith({.type = RuleType::ip}));
  drafts->updateRule(domainId, ruleAt(1).copyWith({.type = RuleType::domain}));
  EXPECT_EQ(ruleAt(1).dnsMode, RuleDnsMode::automatic);
}

TEST_F(RuleEditorTest, PastedControlCharactersNeverReachTheValue) {
  select(saveCustom("Paste", {domainRule("")}));
  make();
  RuleRow* row = editor->showRow(0);
  QApplication::clipboard()->setText(QStringLiteral("a.com\tb.com\u2028c.com"));
  row->valueField()->setFocus();
  row->valueField()->paste();
  EXPECT_EQ(ruleAt(0).value, QStringLiteral("a.comb.comc.com"));
  EXPECT_EQ(row->valueField()->text(), ruleAt(0).value);
  EXPECT_FALSE(ruleAt(0).validationError().has_value());
}

TEST_F(RuleEditorTest, TypingSurvivesRebuildsAndScrolling) {
  std::vector<Rule> rules;
  for (int i = 0; i < 300; ++i)
    rules.push_back(domainRule(QStringLiteral("r%1.com").arg(i).toUtf8().constData()));
  select(saveCustom("Long", rules));
  make();
  EXPECT_LT(editor->rules()->liveRowCount(), 40);
  RuleRow* row = editor->showRow(250);
  ASSERT_NE(row, nullptr);
  row->valueField()->setFocus();
  row->valueField()->end(false);
  QTest::keyClicks(row->valueField(), QStringLiteral("x"));
  // A rebuild in the middle of typing leaves the field and its cursor alone.
  editor->rules()->rebindAll();
  QTest::keyClicks(row->valueField(), QStringLiteral("y"));
  EXPECT_EQ(ruleAt(250).value, QStringLiteral("r250.comxy"));
  EXPECT_EQ(row->valueField()->cursorPosition(), row->valueField()->text().size());
  // An end port without a start belongs to its rule, also while scrolled away.
  QTest::keyClicks(row->endPortField(), QStringLiteral("99"));
  editor->showRow(0);
  EXPECT_EQ(editor->rules()->rowAt(250), nullptr);
  RuleRow* again = editor->showRow(250);
  EXPECT_EQ(again->endPortField()->text(), QStringLiteral("99"));
  EXPECT_EQ(again->valueField()->text(), QStringLiteral("r250.comxy"));
  EXPECT_LT(editor->rules()->liveRowCount(), 40);
}

TEST_F(RuleEditorTest, DraggingTheFirstRowToTheThirdGapGivesBAC) {
  select(saveCustom("Drag", {domainRule("A"), domainRule("B"), domainRule("C")}));
  make();
  ReorderableRowList* list = editor->rules();
  RuleRow* first = editor->showRow(0);
  test::dragGrip(reinterpret_cast<QWidget*>(first->grip()), list, QPoint(20, 2 * list->pitch() + 4));
  EXPECT_EQ(values(), (QStringList{"B", "A", "C"}));
  auto* number = editor->showRow(1)->findChild<QLabel*>(QStringLiteral("rule-number"));
  EXPECT_EQ(number->text(), QStringLiteral("2"));
  EXPECT_EQ(editor->showRow(1)->valueField()->text(), QStringLiteral("A"));
  // A drop beside the row itself changes nothing.
  test::dragGrip(reinterpret_cast<QWidget*>(editor->showRow(0)->grip()), list, QPoint(20, list->pitch() - 2));
  EXPECT_EQ(values(), (QStringList{"B", "A", "C"}));
}

// Live rows follow their rules when the order changes: after any drop every
// row shows the rule at its place, with its number, typed texts and focus.
TEST_F(RuleEditorTest, RowsFollowTheirRulesThroughDrops) {
  struct Case {
    int from;
    int gap;
  };
  const Case cases[] = {{0, 60}, {59, 0}, {2, 6}, {6, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " to gap " << c.gap);
    std::vector<Rule> rules;
    QStringList expected;
    for (int i = 0; i < 60; ++i) {
      rules.push_back(domainRule(QStringLiteral("r%1.com").arg(i).toUtf8().constData()));
      expected << QStringLiteral("r%1.com").arg(i);
    }
    const std::string name = "Drops " + std::to_string(c.from) + "-" + std::to_string(c.gap);
    select(saveCustom(name.c_str(), rules));
    make();
    // Rule 1 holds an end port typed without a start (kept by the view only).
    RuleRow* typed = editor->showRow(1);
    QTest::keyClicks(typed->endPortField(), QStringLiteral("77"));
    ReorderableRowList* list = editor->rules();
    RuleRow* dragged = editor->showRow(c.from);
    test::dragGrip(reinterpret_cast<QWidget*>(dragged->grip()), list, QPoint(20, c.gap * list->pitch() + 4));
    expected.insert(c.from < c.gap ? c.gap - 1 : c.gap, expected.takeAt(c.from));
    EXPECT_EQ(values(), expected);
    for (const int index : {0, 1, 2, 5, 6, 30, 58, 59}) {
      RuleRow* row = editor->showRow(index);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->valueField()->text(), expected[index]) << index;
      EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("rule-number"))->text(), QString::number(index + 1));
      EXPECT_EQ(row->endPortField()->text(), expected[index] == QLatin1String("r1.com") ? "77" : "") << index;
    }
    delete editor;
    editor = nullptr;
  }
}

TEST_F(RuleEditorTest, AddingDeletingAndTheHeader) {
  select(saveCustom("Office", {}, "Office"));
  make();
  auto* summary = window.findChild<OverflowTooltipText*>(QStringLiteral("rule-editor-summary"));
  EXPECT_TRUE(window.findChild<QWidget*>(QStringLiteral("rule-editor-no-rules"))->isVisible());
  ASSERT_TRUE(click(QStringLiteral("add-first-rule")));
  ASSERT_EQ(drafts->value()->draft->ruleCount(), 1);
  EXPECT_EQ(ruleAt(0).type, RuleType::geosite);
  EXPECT_EQ(ruleAt(0).action, RuleAction::proxy);
  EXPECT_EQ(ruleAt(0).value, QString());
  click(QStringLiteral("add-rule"));
  click(QStringLiteral("add-rule"));
  EXPECT_EQ(summary->text(), QStringLiteral("Office · 3 rules"));
  setLanguage(QStringLiteral("zh"));
  EXPECT_EQ(summary->text(), QString::fromUtf8("Office · 3 条规则"));
  setLanguage(QStringLiteral("en"));
  editor->showRow(1)->deleteButton()->click();
  drainEvents();
  EXPECT_EQ(drafts->value()->draft->ruleCount(), 2);
}

TEST_F(RuleEditorTest, EditNameKeepsTheOldNameWhenEmptied) {
  select(saveCustom("Work", {domainRule("a")}, "Old"));
  make();
  struct Row {
    const char* name;
    const char* description;
    const char* button;
    const char* wantName;
    const char* wantDescription;
  };
  const Row rows[] = {{"  ", "  Office ", "edit-policy-save", "Work", "Office"},
                      {"Home", "", "edit-policy-save", "Home", ""},
                      {"Ignored", "Ignored", "edit-policy-cancel", "Home", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.button);
    editor->editName();
    drainEvents();
    auto* name = find<QLineEdit>(QStringLiteral("edit-policy-name"));
    auto* description = find<QLineEdit>(QStringLiteral("edit-policy-description"));
    ASSERT_NE(name, nullptr);
    name->setText(QString::fromUtf8(row.name));
    description->setText(QString::fromUtf8(row.description));
    ASSERT_TRUE(click(QString::fromLatin1(row.button)));
    EXPECT_EQ(drafts->value()->draft->name, QString::fromUtf8(row.wantName));
    EXPECT_EQ(drafts->value()->draft->description, QString::fromUtf8(row.wantDescription));
  }
}

}  // namespace
}  // namespace zelk
