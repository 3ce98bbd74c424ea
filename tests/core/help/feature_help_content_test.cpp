#include <gtest/gtest.h>

#include "core/help/feature_help_content.h"

namespace zelk {
namespace {

TEST(FeatureHelpContent, EveryTopicHasItsTitleAndSections) {
  struct Case {
    FeatureHelpTopic topic;
    const char* name;
    const char* englishTitle;
    qsizetype sections;
    const char* firstHeading;   // Chinese heading of the first section
    QList<qsizetype> examples;  // sections that carry an example
  };
  const Case cases[] = {
      {FeatureHelpTopic::nodes, "nodes", "Add node", 3, "参数添加与编辑", {1}},
      {FeatureHelpTopic::policy, "policy", "Routing policies", 5, "保存与激活", {2}},
      {FeatureHelpTopic::processRules, "processRules", "Process routing", 3, "创建与匹配", {0}},
      {FeatureHelpTopic::deployment, "deployment", "Deployment", 5, "添加服务器", {}},
      {FeatureHelpTopic::nodeGroups, "nodeGroups", "Node groups", 4, "创建与使用", {}},
      {FeatureHelpTopic::generateLink, "generateLink", "Generate node link", 4, "网络出口怎么选", {1}},
  };
  ASSERT_EQ(allFeatureHelpTopics().size(), std::size(cases));
  for (qsizetype i = 0; i < allFeatureHelpTopics().size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(allFeatureHelpTopics().at(i), c.topic) << c.name;
    EXPECT_EQ(featureHelpTopicName(c.topic), QString::fromUtf8(c.name));
    const FeatureHelpContent content = featureHelpContent(c.topic);
    EXPECT_EQ(content.title.english, QString::fromUtf8(c.englishTitle));
    ASSERT_EQ(content.sections.size(), c.sections) << c.name;
    EXPECT_TRUE(content.sections.first().copy.chinese.startsWith(QString::fromUtf8(c.firstHeading) + '\n'))
        << c.name;
    for (qsizetype s = 0; s < content.sections.size(); ++s) {
      const HelpSection& section = content.sections.at(s);
      // Heading, a line break, a non-empty body: in both halves.
      for (const QString& text : {section.copy.chinese, section.copy.english}) {
        const qsizetype cut = text.indexOf('\n');
        EXPECT_GT(cut, 0) << c.name << " section " << s;
        EXPECT_LT(cut, text.size() - 1) << c.name << " section " << s;
      }
      EXPECT_EQ(section.example.has_value(), c.examples.contains(s)) << c.name << " section " << s;
    }
  }
}

TEST(FeatureHelpContent, ExamplesAreExact) {
  const FeatureHelpContent nodes = featureHelpContent(FeatureHelpTopic::nodes);
  const QStringList protocols = nodes.sections.at(1).example->split('\n');
  ASSERT_EQ(protocols.size(), 17);
  EXPECT_EQ(protocols.first(), QStringLiteral("VLESS · vless://"));
  EXPECT_EQ(protocols.last(), QStringLiteral("WireGuard · wireguard:// / wg://"));
  EXPECT_EQ(featureHelpContent(FeatureHelpTopic::policy).sections.at(2).example->split('\n').size(), 6);
  EXPECT_EQ(*featureHelpContent(FeatureHelpTopic::processRules).sections.at(0).example,
            QStringLiteral("chrome.exe\nC:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"));
  EXPECT_EQ(*featureHelpContent(FeatureHelpTopic::generateLink).sections.at(1).example,
            QStringLiteral("192.168.8.0/24 → 192.168.8.185"));
}

TEST(FeatureHelpContent, NodeGroupHealthCheckShowsTheRegisteredProbeUrl) {
  EXPECT_FALSE(featureHelpContent(FeatureHelpTopic::nodeGroups).sections.at(2).example.has_value());
  setFeatureHelpProbeUrl([] { return QStringLiteral("https://probe.test/generate_204"); });
  const FeatureHelpContent content = featureHelpContent(FeatureHelpTopic::nodeGroups);
  EXPECT_TRUE(content.sections.at(2).copy.english.startsWith(QStringLiteral("Health check parameters\n")));
  EXPECT_EQ(content.sections.at(2).example, QStringLiteral("https://probe.test/generate_204"));
  setFeatureHelpProbeUrl({});
}

}  // namespace
}  // namespace zelk
