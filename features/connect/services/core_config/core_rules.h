#pragma once

#include <functional>
#include <vector>

#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "features/policy/models/policy.h"
#include "features/process_rules/models/process_rule.h"

namespace zelk {

// Where the builder reports what it had to leave out of a document.
using ConfigWarningSink = std::function<void(const QString& message)>;

// The document's "rules": the core's two self-rules, the per-application lines,
// the local-network block (opened by "GEOSITE,private,DIRECT", which the live
// push of per-application rules looks for), the Telegram block, then the
// policy's lines and its catch-all.
class CoreRules {
 public:
  // `outbounds`, when given, names every proxy and group of the document: a
  // per-application rule aimed at anything else (a node deleted or renamed
  // since) is left out with a warning, since the core refuses the whole
  // document over one unknown target.
  static QStringList build(const Policy& policy, const std::vector<ProcessRule>& processRules,
                           bool processRoutingEnabled, const ConfigWarningSink& warn,
                           const QSet<QString>* outbounds = nullptr);

  // The per-application lines alone, as the document and the live push of a
  // running core write them: enabled rules with a non-blank value; a stored
  // rule whose values would break its line is left out with a warning.
  static QStringList processRuleLines(const std::vector<ProcessRule>& processRules,
                                      const ConfigWarningSink& warn,
                                      const QSet<QString>* outbounds = nullptr);

  // The targets every document has beside its proxies and groups.
  static bool isBuiltinTarget(const QString& name);

  // The policy's own lines for one rule (none for a rule without values).
  static QStringList policyRuleLines(const Rule& rule);

  // The policy's rules that may reach the core; a stored rule whose value or
  // port holds a control character is left out with a warning.
  static std::vector<Rule> usableRules(const Policy& policy, const ConfigWarningSink& warn);

  static QString target(RuleAction action);

  // Lines that refuse, to whatever enters through the named listener, this
  // machine itself and the networks behind it: loopback and "localhost",
  // the private, link-local, shared, special and multicast ranges (the
  // machine's LAN address and its TUN range among them) and `ownAddresses`,
  // the machine's other addresses. A LAN client may use the proxy to go out,
  // never to come in. A name is looked up on this machine and judged by its
  // address; connections that enter elsewhere wait for no lookup here.
  static QStringList listenerRefusalLines(const QString& listenerName, const QStringList& ownAddresses);

  // Lines that let what enters through the named listener go out directly to
  // the host and port of `origin` (its scheme's port when it names none) and
  // refuse it everything else. A name is matched as written, an address
  // literal as an address; an origin without a usable host leaves the
  // listener nothing.
  static QStringList directOnlyToLines(const QString& listenerName, const QUrl& origin);
};

}  // namespace zelk
