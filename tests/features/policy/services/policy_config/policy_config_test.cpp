#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "core/text/format_error.h"
#include "features/policy/services/policy_config/policy_config_codec.h"
#include "features/policy/state/policy_draft.h"
#include "tests/features/policy/support/policy_state_fixture.h"

using namespace zelk;
using test::awaitResult;
using Json = nlohmann::ordered_json;

namespace {

QString wrap(const Json& policy) {
  return QString::fromStdString(Json{{"schema", "zelk.policy"}, {"version", 1}, {"policy", policy}}.dump());
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

TEST(PolicyConfigFileName, ReplacesTrimsAndFallsBack) {
  const std::pair<const char*, const char*> rows[] = {
      {"a/b:c?", "a_b_c_.zelk-policy.json"},      {"...", "zelk-policy.zelk-policy.json"},
      {"Name. . ", "Name.zelk-policy.json"},      {"  x<y>|*\"\\ ", "x_y_____.zelk-policy.json"},
      {"tab\there", "tab_here.zelk-policy.json"}, {"", "zelk-policy.zelk-policy.json"},
  };
  for (const auto& [name, expected] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(policyConfigFileName(QString::fromUtf8(name)), QString::fromUtf8(expected));
  }
}

TEST(PolicyConfigCodec, ExportsTheGoldenDocument) {
  Policy policy;
  policy.id = 2;
  policy.name = QString::fromUtf8("全局 \"Q\"");
  policy.description = QStringLiteral("d");
  policy.emoji = QString::fromUtf8("\U0001F310");
  policy.isBuiltin = true;
  policy.rules = {Rule(RuleType::match, QString(), RuleAction::proxy, QStringLiteral("r1"))};
  const QString expected = QString::fromUtf8(
      "{\n"
      "  \"schema\": \"zelk.policy\",\n"
      "  \"version\": 1,\n"
      "  \"policy\": {\n"
      "    \"name\": \"全局 \\\"Q\\\"\",\n"
      "    \"description\": \"d\",\n"
      "    \"emoji\": \"\U0001F310\",\n"
      "    \"is_builtin\": false,\n"
      "    \"rules\": [\n"
      "      {\n"
      "        \"id\": \"r1\",\n"
      "        \"rule_type\": \"match\",\n"
      "        \"match_value\": \"\",\n"
      "        \"action\": \"proxy\",\n"
      "        \"dns_mode\": \"\",\n"
      "        \"network\": \"\",\n"
      "        \"port\": \"\",\n"
      "        \"sort_order\": 0\n"
      "      }\n"
      "    ]\n"
      "  }\n"
      "}");
  EXPECT_EQ(PolicyConfigCodec::encode(policy), expected);
  const Policy back = PolicyConfigCodec::decode(expected);
  EXPECT_FALSE(back.id.has_value());
  EXPECT_FALSE(back.isBuiltin);
  EXPECT_EQ(back.name, policy.name);
  EXPECT_EQ(back.rules[0].id, QStringLiteral("r1"));
}

TEST(PolicyConfigCodec, RefusesWithItsMessages) {
  const Json oneRule = Json::array({{{"rule_type", "match"}}});
  const std::pair<QString, const char*> rows[] = {
      {QStringLiteral("{"), "Invalid JSON configuration"},
      {QString(QChar(0xFEFF)) + wrap({{"name", "a"}, {"rules", oneRule}}), "Invalid JSON configuration"},
      {QStringLiteral("[]"), "Configuration root must be an object"},
      {QStringLiteral(R"({"schema":"zelk.policy","version":2,"policy":{}})"),
       "Unsupported Zelk policy configuration"},
      {QStringLiteral(R"({"schema":"Zelk.Policy","version":1,"policy":{}})"),
       "Unsupported Zelk policy configuration"},
      {QStringLiteral(R"({"schema":"zelk.policy","version":"1","policy":{}})"),
       "Unsupported Zelk policy configuration"},
      {QStringLiteral(R"({"schema":"zelk.policy","version":1,"policy":[]})"),
       "Configuration does not contain a policy"},
      {wrap({{"name", "   "}, {"rules", oneRule}}), "Policy name cannot be empty"},
      {wrap({{"name", "a"}, {"rules", Json::array({"x", "y"})}}), "Policy must contain at least one rule"},
      {wrap({{"name", "a"},
             {"rules", Json::array({{{"rule_type", "domain"}, {"match_value", "a.com\nMATCH"}}})}}),
       nullptr},
  };
  for (const auto& [text, message] : rows) {
    SCOPED_TRACE(text.left(60).toStdString());
    try {
      PolicyConfigCodec::decode(text);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& error) {
      if (message != nullptr) {
        EXPECT_STREQ(error.what(), message);
      }
    }
  }
  // A member of the wrong type fails with the model's own error.
  EXPECT_THROW(PolicyConfigCodec::decode(wrap({{"name", 5}, {"rules", oneRule}})), FormatError);
  // Deep nesting is refused before parsing.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(PolicyConfigCodec::decode(QString::fromStdString(deep)), FormatError);
}

TEST(PolicyConfigCodec, ReadsNamesVersionsAndCoreKeywords) {
  const Policy unnamed =
      PolicyConfigCodec::decode(wrap({{"rules", Json::array({{{"rule_type", "match"}}})}}));
  EXPECT_EQ(unnamed.name, QString::fromUtf8("未命名策略"));
  const QString text = QStringLiteral(
      R"({"schema":"zelk.policy","version":1.0,"policy":{"id":7,"is_builtin":true,"name":"  Trim me ",)"
      R"("rules":[{"type":"DOMAIN","value":"a.com, ,full:b.com"},{"type":"DOMAIN-KEYWORD","value":"goo"}]}})");
  const Policy read = PolicyConfigCodec::decode(text);
  EXPECT_EQ(read.name, QStringLiteral("Trim me"));
  EXPECT_FALSE(read.id.has_value());
  EXPECT_FALSE(read.isBuiltin);
  EXPECT_EQ(read.rules[0].value, QStringLiteral("full:a.com,full:b.com"));
  EXPECT_EQ(read.rules[1].value, QStringLiteral("keyword:goo"));
  // As many rules as a policy may hold are read; one more refuses the file
  // (a megabyte of empty rules would otherwise make a third of a million).
  Json many = Json::array();
  for (int i = 0; i < kMaxPolicyRules; ++i) many.push_back(Json::object());
  EXPECT_EQ(PolicyConfigCodec::decode(wrap({{"name", "n"}, {"rules", many}})).rules.size(),
            std::size_t(kMaxPolicyRules));
  many.push_back(Json::object());
  EXPECT_THROW(PolicyConfigCodec::decode(wrap({{"name", "n"}, {"rules", many}})), FormatError);
}

TEST(PolicyConfigCodec, AnImportLeavesOutAndNamesTheRulesTheCoreWouldRefuse) {
  const auto rule = [](const char* id, const char* type, const char* value, const char* port = "") {
    return Json{{"id", id}, {"rule_type", type}, {"match_value", value}, {"port", port}};
  };
  const PolicyImport read = PolicyConfigCodec::decodeImport(
      wrap({{"name", "n"},
            {"rules", Json::array({rule("a", "geosite", "cn"), rule("b", "ip", "not-an-ip"),
                                   rule("c", "domain", "a.com", "abc"), rule("a", "domain", "regexp:x("),
                                   rule("a", "ip", "10.0.0.0/8"), rule("c", "match", "")})}}));
  ASSERT_EQ(read.refused.size(), 3u);
  EXPECT_EQ(read.refused[0].position, 2);
  EXPECT_EQ(read.refused[1].position, 3);
  EXPECT_EQ(read.refused[2].position, 4);
  EXPECT_TRUE(read.refused[0].message.startsWith(QStringLiteral("Rule 2 (IP \"not-an-ip\")")));
  ASSERT_EQ(read.policy.rules.size(), 3u);
  EXPECT_EQ(read.policy.rules[0].value, QStringLiteral("cn"));
  EXPECT_EQ(read.policy.rules[1].value, QStringLiteral("10.0.0.0/8"));
  EXPECT_EQ(read.policy.rules[2].type, RuleType::match);
  // Repeated ids became fresh ones: each row is edited and deleted alone.
  EXPECT_EQ(read.policy.rules[0].id, QStringLiteral("a"));
  EXPECT_NE(read.policy.rules[1].id, QStringLiteral("a"));
  EXPECT_NE(read.policy.rules[2].id, QStringLiteral("c"));
  EXPECT_NE(read.policy.rules[1].id, read.policy.rules[2].id);
  // Without a usable rule left, the file is refused with the first reason.
  EXPECT_THROW(
      PolicyConfigCodec::decodeImport(wrap({{"name", "n"}, {"rules", Json::array({rule("b", "ip", "x")})}})),
      FormatError);
}

TEST(PolicyConfigCodec, FileSizeIsCheckedBeforeReadingAndBytesMustBeUtf8) {
  const QString dir = QDir::tempPath();
  const QString path = dir + QStringLiteral("/policy-size.json");
  QByteArray body = wrap({{"name", "n"}, {"rules", Json::array({{{"rule_type", "match"}}})}}).toUtf8();
  body += QByteArray(PolicyConfigCodec::kMaxFileBytes - body.size(), ' ');
  writeFile(path, body);
  EXPECT_EQ(PolicyConfigCodec::readFile(path).name, QStringLiteral("n"));
  writeFile(path, body + ' ');
  try {
    PolicyConfigCodec::readFile(path);
    ADD_FAILURE() << "accepted";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), "Configuration file is too large");
  }
  writeFile(path, QByteArray("{\"schema\":\"zelk.policy\",\"version\":1,\"policy\":{\"name\":\"\xff\"}}"));
  EXPECT_THROW(PolicyConfigCodec::readFile(path), FormatError);
}

class PolicyImportExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    providers = std::make_unique<PolicyProviders>(*s.storage, QStringLiteral("en"));
    awaitResult(providers->list().settled());
    drafts = std::make_unique<PolicyDraftNotifier>(*providers);
    actions = std::make_unique<PolicyEditorActions>(*providers, *drafts, [this](QWidget*) {
      return SharedResult<std::optional<bool>>::completed(std::optional<bool>(answer));
    });
    dialogs.save = [this](QWidget*, const QString& suggested, const QString&) {
      suggestedName = suggested;
      return SharedResult<std::optional<QString>>::completed(path);
    };
    dialogs.open = [this](QWidget*, const QString&) {
      return SharedResult<std::optional<QString>>::completed(path);
    };
  }
  test::PolicyStore s;
  std::unique_ptr<PolicyProviders> providers;
  std::unique_ptr<PolicyDraftNotifier> drafts;
  std::unique_ptr<PolicyEditorActions> actions;
  PolicyFileDialogs dialogs;
  std::optional<QString> path = QDir::tempPath() + QStringLiteral("/exported.json");
  QString suggestedName;
  bool answer = true;
  QStringList notices;
  PolicyNotice notice = [this](const QString& text) { notices << text; };
};

TEST_F(PolicyImportExportTest, ExportWritesEditsAndImportOpensANewDraft) {
  const PolicyRef smart = providers->list().current()[0];
  drafts->update(smart->copyWith({.name = QStringLiteral("Edited")}));
  awaitResult(exportPolicyConfig(nullptr, *drafts, dialogs, notice));
  EXPECT_EQ(suggestedName, QStringLiteral("Edited.zelk-policy.json"));
  ASSERT_EQ(notices.size(), 1);
  EXPECT_EQ(notices[0], QStringLiteral("Configuration exported to ") + *path);

  // Cancelling the discard question leaves the draft, without a notice.
  answer = false;
  awaitResult(importPolicyConfig(nullptr, *actions, *drafts, dialogs, notice));
  EXPECT_EQ(drafts->value()->draft->id, 1);
  EXPECT_EQ(notices.size(), 1);

  answer = true;
  awaitResult(importPolicyConfig(nullptr, *actions, *drafts, dialogs, notice));
  EXPECT_EQ(notices.last(), QStringLiteral("Configuration imported. Review and save it."));
  EXPECT_FALSE(drafts->value()->draft->id.has_value());
  EXPECT_EQ(drafts->value()->draft->name, QStringLiteral("Edited"));
  EXPECT_EQ(providers->list().current().size(), 4u);

  // Saving it makes a new custom policy; the built-in one is unchanged.
  const PolicyRef saved = awaitResult(actions->save());
  EXPECT_EQ(saved->id, 1001);
  EXPECT_EQ(providers->list().current()[0]->name, QStringLiteral("Smart Routing"));

  // A cancelled file dialog says nothing; a broken file says why.
  path.reset();
  awaitResult(importPolicyConfig(nullptr, *actions, *drafts, dialogs, notice));
  EXPECT_EQ(notices.size(), 2);
  path = QDir::tempPath() + QStringLiteral("/broken.json");
  writeFile(*path, "{");
  awaitResult(importPolicyConfig(nullptr, *actions, *drafts, dialogs, notice));
  EXPECT_EQ(notices.last(), QStringLiteral("Failed to import configuration: Invalid JSON configuration"));
}

TEST_F(PolicyImportExportTest, AFileWithRefusedRulesImportsTheRestOnlyWhenTheUserAgrees) {
  writeFile(*path, wrap({{"name", "Mixed"},
                         {"rules", Json::array({{{"rule_type", "ip"}, {"match_value", "not-an-ip"}},
                                                {{"rule_type", "geosite"}, {"match_value", "cn"}}})}})
                       .toUtf8());
  QStringList asked;
  bool importRest = false;
  dialogs.importRest = [&](QWidget*, const QString& message) {
    asked << message;
    return SharedResult<bool>::completed(importRest);
  };
  awaitResult(importPolicyConfig(nullptr, *actions, *drafts, dialogs, notice));
  ASSERT_EQ(asked.size(), 1);
  EXPECT_TRUE(asked[0].contains(QStringLiteral("Rule 1 (IP \"not-an-ip\")"))) << asked[0].toStdString();
  EXPECT_TRUE(asked[0].contains(QStringLiteral("Import the other 1 rule "))) << asked[0].toStdString();
  EXPECT_EQ(drafts->value()->draft->id, 1) << "declined: the draft stays";
  EXPECT_TRUE(notices.isEmpty());

  importRest = true;
  awaitResult(importPolicyConfig(nullptr, *actions, *drafts, dialogs, notice));
  ASSERT_FALSE(drafts->value()->draft->id.has_value());
  ASSERT_EQ(drafts->value()->draft->ruleCount(), 1);
  EXPECT_EQ(drafts->value()->draft->rules[0].value, QStringLiteral("cn"));
  EXPECT_EQ(notices.last(), QStringLiteral("Configuration imported. Review and save it."));
}

// The editor's save refuses a rule the core would refuse, naming it.
TEST_F(PolicyImportExportTest, SavingARuleTheCoreWouldRefuseFailsWithTheRuleNamed) {
  const PolicyRef smart = providers->list().current()[0];
  std::vector<Rule> rules = smart->rules;
  rules.insert(rules.begin() + 1,
               Rule(RuleType::domain, QStringLiteral("a.com"), RuleAction::proxy, std::nullopt,
                    RuleDnsMode::automatic, RuleNetwork::any, QStringLiteral("99999")));
  drafts->update(smart->copyWith({.rules = rules}));
  try {
    awaitResult(actions->save());
    ADD_FAILURE() << "saved";
  } catch (const FormatError& error) {
    EXPECT_TRUE(QString::fromUtf8(error.what()).startsWith(QStringLiteral("Rule 2 (Domain \"a.com\"): ")))
        << error.what();
  }
  EXPECT_FALSE(actions->saveInProgress().value());
  EXPECT_TRUE(drafts->value()->isDirty());
  EXPECT_EQ(providers->list().current()[0]->rules.size(), smart->rules.size());
}

}  // namespace
