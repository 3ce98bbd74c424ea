#pragma once

#include <functional>
#include <optional>

#include <QList>
#include <QString>

namespace zelk {

// The features that carry a help button; the value names appear in view keys.
enum class FeatureHelpTopic { nodes, policy, processRules, deployment, nodeGroups, generateLink };

// One help text as its Chinese and English halves.
struct HelpCopy {
  QString chinese;
  QString english;
};

// A section text is its heading, a line break and its body; the example is
// shown as written in every language.
struct HelpSection {
  HelpCopy copy;
  std::optional<QString> example;
};

struct FeatureHelpContent {
  HelpCopy title;
  QList<HelpSection> sections;
};

const QList<FeatureHelpTopic>& allFeatureHelpTopics();
QString featureHelpTopicName(FeatureHelpTopic topic);
FeatureHelpContent featureHelpContent(FeatureHelpTopic topic);

// The node-group help shows the default probe URL as its example; it is owned
// by the core-control code, which registers it here at start-up. Without it
// that section has no example.
void setFeatureHelpProbeUrl(std::function<QString()> probeUrl);

}  // namespace zelk
