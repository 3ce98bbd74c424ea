#include "features/policy/services/policy_config/policy_config_codec.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QSet>

#include "core/base/error_text.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/i18n/plural_text.h"
#include "core/text/format_error.h"
#include "core/text/json_depth.h"
#include "core/text/utf8_text.h"
#include "features/policy/state/policy_draft.h"
#include "ui/widgets/confirmation_dialog.h"
#include "ui/widgets/file_choice.h"

namespace zelk {

namespace {

using Json = nlohmann::ordered_json;

QString tr(QWidget* view, const char* en, const char* zh) {
  return DesktopI18nContext::tr(view, QString::fromUtf8(en), QString::fromUtf8(zh));
}

QString filterLabel(QWidget* view) {
  return tr(view, "Zelk policy configuration", "Zelk 策略配置") + QStringLiteral(" (*.json)");
}

}  // namespace

QString PolicyConfigCodec::encode(const Policy& policy) {
  Json body = policy.toJson();
  body.erase("id");
  body["is_builtin"] = false;
  Json document = Json::object();
  document["schema"] = "zelk.policy";
  document["version"] = 1;
  document["policy"] = std::move(body);
  return QString::fromStdString(document.dump(2));
}

Policy PolicyConfigCodec::decode(const QString& text) {
  PolicyImport read = decodeImport(text);
  if (!read.refused.empty()) throw FormatError(read.refused.front().message.toStdString());
  return std::move(read.policy);
}

PolicyImport PolicyConfigCodec::decodeImport(const QString& text) {
  const std::string utf8 = text.toStdString();
  // A byte-order mark is no JSON white space; the parser would skip it silently.
  if (text.startsWith(QChar(0xFEFF))) throw FormatError("Invalid JSON configuration");
  text::checkJsonDepth(utf8, 64);
  Json root;
  try {
    root = Json::parse(utf8);
  } catch (const Json::parse_error&) {
    throw FormatError("Invalid JSON configuration");
  }
  if (!root.is_object()) throw FormatError("Configuration root must be an object");
  const auto schema = root.find("schema");
  const auto version = root.find("version");
  const bool schemaOk =
      schema != root.end() && schema->is_string() && schema->get<std::string>() == "zelk.policy";
  const bool versionOk = version != root.end() && version->is_number() && version->get<double>() == 1.0;
  if (!schemaOk || !versionOk) throw FormatError("Unsupported Zelk policy configuration");
  const auto body = root.find("policy");
  if (body == root.end() || !body->is_object()) throw FormatError("Configuration does not contain a policy");
  Policy read = Policy::fromJson(*body);
  const QString name = read.name.trimmed();
  if (name.isEmpty()) throw FormatError("Policy name cannot be empty");
  if (read.rules.empty()) throw FormatError("Policy must contain at least one rule");
  // Named like the editor's refusal, with this file's figure.
  if (read.ruleCount() > kMaxPolicyRules) checkPolicyForCore(read);
  // Rows are edited and deleted by id: two rules sharing one would change together.
  QSet<QString> ids;
  for (Rule& rule : read.rules) {
    if (ids.contains(rule.id))
      rule = Rule(rule.type, rule.value, rule.action, std::nullopt, rule.dnsMode, rule.network, rule.port);
    ids.insert(rule.id);
  }
  PolicyImport result;
  // A rule the core refuses would fail the whole document it is in: such rules
  // stay out, named, and the caller asks before importing the rest.
  result.refused = policyRuleProblems(read);
  std::vector<Rule> usable;
  usable.reserve(read.rules.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < read.rules.size(); ++i) {
    if (next < result.refused.size() && result.refused[next].position == static_cast<int>(i) + 1) {
      ++next;
      continue;
    }
    usable.push_back(std::move(read.rules[i]));
  }
  if (usable.empty()) throw FormatError(result.refused.front().message.toStdString());
  result.policy.name = name;
  result.policy.description = read.description;
  result.policy.emoji = read.emoji;
  result.policy.isBuiltin = false;
  result.policy.rules = std::move(usable);
  return result;
}

Policy PolicyConfigCodec::readFile(const QString& path) {
  PolicyImport read = readImport(path);
  if (!read.refused.empty()) throw FormatError(read.refused.front().message.toStdString());
  return std::move(read.policy);
}

PolicyImport PolicyConfigCodec::readImport(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
  if (file.size() > kMaxFileBytes) throw FormatError("Configuration file is too large");
  // Read one byte past the limit: a file that grew after the check is still refused.
  const QByteArray bytes = file.read(kMaxFileBytes + 1);
  if (file.error() != QFileDevice::NoError) throw std::runtime_error(file.errorString().toStdString());
  if (bytes.size() > kMaxFileBytes) throw FormatError("Configuration file is too large");
  if (!text::isValidUtf8(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))))
    throw FormatError("Configuration file is not valid UTF-8");
  return decodeImport(QString::fromUtf8(bytes));
}

QString policyConfigFileName(const QString& name) {
  QString out;
  out.reserve(name.size());
  for (const QChar c : name) {
    const char16_t u = c.unicode();
    const bool bad = u < 0x20 || u == u'<' || u == u'>' || u == u':' || u == u'"' || u == u'/' ||
                     u == u'\\' || u == u'|' || u == u'?' || u == u'*';
    out.append(bad ? QChar(u'_') : c);
  }
  qsizetype end = out.size();
  while (end > 0 && (out[end - 1] == QChar(u'.') || out[end - 1] == QChar(u' '))) --end;
  out = out.left(end).trimmed();
  if (out.isEmpty()) out = QStringLiteral("zelk-policy");
  return out + QStringLiteral(".zelk-policy.json");
}

PolicyFileDialogs PolicyFileDialogs::platform() {
  PolicyFileDialogs dialogs;
  dialogs.save = [](QWidget* parent, const QString& suggested, const QString& filter) {
    return chooseFile(parent, {.mode = FileChoice::Mode::Save, .suggested = suggested, .filter = filter});
  };
  dialogs.open = [](QWidget* parent, const QString& filter) {
    return chooseFile(parent, {.mode = FileChoice::Mode::Open, .filter = filter});
  };
  dialogs.importRest = [](QWidget* parent, const QString& message) {
    return showConfirmation(parent, {.title = tr(parent, "Some rules cannot be imported", "部分规则无法导入"),
                                     .message = message,
                                     .confirmLabel = tr(parent, "Import the rest", "导入其余规则"),
                                     .destructive = false});
  };
  return dialogs;
}

namespace {

// The draft as it was when the user asked, written where the dialog says.
QCoro::Task<> runExport(QPointer<QWidget> view, DraftRef draft, PolicyFileDialogs dialogs,
                        PolicyNotice notice) {
  try {
    SharedResult<std::optional<QString>> asked =
        dialogs.save(view.data(), policyConfigFileName(draft->draft->name), filterLabel(view.data()));
    const std::optional<QString> path = co_await asked;
    if (!path) co_return;
    QSaveFile file(*path);
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error(file.errorString().toStdString());
    file.write(PolicyConfigCodec::encode(*draft->draft).toUtf8());
    if (!file.commit()) throw std::runtime_error(file.errorString().toStdString());
    notice(tr(view.data(), "Configuration exported to", "配置已导出到") + QLatin1Char(' ') + *path);
  } catch (...) {
    notice(tr(view.data(), "Failed to export configuration", "导出配置失败") + QStringLiteral(": ") +
           errorText(std::current_exception()));
  }
}

}  // namespace

SharedResult<> exportPolicyConfig(QWidget* view, PolicyDraftNotifier& drafts,
                                  const PolicyFileDialogs& dialogs, const PolicyNotice& notice) {
  const DraftRef draft = drafts.value();
  if (!draft) return SharedResult<>::completed();
  return SharedResult<>::run(runExport(QPointer<QWidget>(view), draft, dialogs, notice));
}

namespace {

// The refused rules, one a line (the first twenty), and what importing does.
QString refusedRulesMessage(QWidget* view, const PolicyImport& read) {
  constexpr std::size_t kListed = 20;
  QStringList lines;
  lines << tr(view, "The core would refuse these rules:", "内核会拒绝以下规则：");
  for (std::size_t i = 0; i < read.refused.size() && i < kListed; ++i) lines << read.refused[i].message;
  if (read.refused.size() > kListed) {
    lines << tr(view, "…and {count} more", "……另有 {count} 条")
                 .replace(QStringLiteral("{count}"), QString::number(read.refused.size() - kListed));
  }
  lines << QString()
        << pickCount(read.policy.ruleCount(), QStringLiteral("Import the other {count} rule without them?"),
                     QStringLiteral("Import the other {count} rules without them?"),
                     DesktopLocaleScope::of(view), QStringLiteral("不导入这些规则，只导入其余 {count} 条？"));
  return lines.join(QLatin1Char('\n'));
}

QCoro::Task<> runImport(QPointer<QWidget> view, PolicyEditorActions* actions, PolicyDraftNotifier* drafts,
                        PolicyFileDialogs dialogs, PolicyNotice notice) {
  QPointer<PolicyDraftNotifier> draftsAlive(drafts);
  QPointer<PolicyEditorActions> actionsAlive(actions);
  const bool hadView = !view.isNull();
  auto shown = [&] { return !hadView || (!view.isNull() && view->isVisible()); };
  auto fail = [&](const QString& text) {
    if (!shown()) return;
    notice(tr(view.data(), "Failed to import configuration", "导入配置失败") + QStringLiteral(": ") + text);
  };
  PolicyImport read;
  try {
    SharedResult<std::optional<QString>> asked = dialogs.open(view.data(), filterLabel(view.data()));
    const std::optional<QString> path = co_await asked;
    if (!path) co_return;
    read = PolicyConfigCodec::readImport(*path);
  } catch (...) {
    fail(errorText(std::current_exception()));
    co_return;
  }
  if (!read.refused.empty()) {
    bool importRest = false;
    try {
      if (dialogs.importRest) {
        SharedResult<bool> asked = dialogs.importRest(view.data(), refusedRulesMessage(view.data(), read));
        const bool answer = co_await asked;
        importRest = answer;
      }
    } catch (...) {
      fail(errorText(std::current_exception()));
      co_return;
    }
    if (!importRest) co_return;
  }
  Policy policy = std::move(read.policy);
  if (!shown() || actionsAlive.isNull()) co_return;
  bool mayGo = false;
  try {
    SharedResult<bool> asked = actions->confirmDiscard(view.data());
    const bool answer = co_await asked;
    mayGo = answer;
  } catch (...) {
    fail(errorText(std::current_exception()));
    co_return;
  }
  if (!mayGo || !shown() || draftsAlive.isNull()) co_return;
  drafts->startNew(std::move(policy));
  notice(tr(view.data(), "Configuration imported. Review and save it.", "配置已导入，请检查后保存"));
}

}  // namespace

SharedResult<> importPolicyConfig(QWidget* view, PolicyEditorActions& actions, PolicyDraftNotifier& drafts,
                                  PolicyFileDialogs dialogs, PolicyNotice notice) {
  return SharedResult<>::run(
      runImport(QPointer<QWidget>(view), &actions, &drafts, std::move(dialogs), std::move(notice)));
}

}  // namespace zelk
