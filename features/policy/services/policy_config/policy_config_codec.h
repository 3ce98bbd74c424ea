#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QWidget>

#include "core/base/shared_result.h"
#include "features/policy/models/policy.h"
#include "features/policy/models/policy_check.h"

namespace zelk {

class PolicyDraftNotifier;
class PolicyEditorActions;

// A policy read from a file, without the rules the core would refuse, and
// those rules named with their reasons.
struct PolicyImport {
  Policy policy;
  std::vector<RuleProblem> refused;
};

// The policy file: {"schema": "zelk.policy", "version": 1, "policy": {...}},
// indented by two spaces, without "id" and with "is_builtin" false.
class PolicyConfigCodec {
 public:
  static constexpr qint64 kMaxFileBytes = 1048576;

  static QString encode(const Policy& policy);
  // Without id, trimmed name, not built in. Throws FormatError with one of the
  // file's messages, or the model's own error for a member of the wrong type.
  // A rule the core would refuse fails it too (decodeImport keeps the rest).
  static Policy decode(const QString& text);
  // The file's policy without the rules the core would refuse; repeated rule
  // ids get fresh ones. Throws as decode does for the file as a whole, for
  // more than kMaxPolicyRules rules, and when no usable rule is left.
  static PolicyImport decodeImport(const QString& text);
  // Checks the size before reading and the bytes for UTF-8, then decodes.
  static Policy readFile(const QString& path);
  static PolicyImport readImport(const QString& path);
};

// The suggested file name for a policy name ("….zelk-policy.json").
QString policyConfigFileName(const QString& name);

// The platform's file dialogs, a seam for tests. Each answers a path, or none
// when cancelled. `filter` is the label of the one json file type.
struct PolicyFileDialogs {
  std::function<SharedResult<std::optional<QString>>(QWidget* parent, const QString& suggestedName,
                                                     const QString& filter)>
      save;
  std::function<SharedResult<std::optional<QString>>(QWidget* parent, const QString& filter)> open;
  // Asks whether to import a file's usable rules without the refused ones
  // `message` lists; none means no.
  std::function<SharedResult<bool>(QWidget* parent, const QString& message)> importRest;

  static PolicyFileDialogs platform();
};

// Shows a transient notice on the page.
using PolicyNotice = std::function<void(const QString& text)>;

// The page's "Export configuration": writes the draft as edited. Completes
// when it has ended.
SharedResult<> exportPolicyConfig(QWidget* view, PolicyDraftNotifier& drafts,
                                  const PolicyFileDialogs& dialogs, const PolicyNotice& notice);
// The page's "Import configuration": opens the file's policy as a new,
// unsaved draft after the discard question. Completes when it has ended.
SharedResult<> importPolicyConfig(QWidget* view, PolicyEditorActions& actions, PolicyDraftNotifier& drafts,
                                  PolicyFileDialogs dialogs, PolicyNotice notice);

}  // namespace zelk
