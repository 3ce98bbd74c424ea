#include "features/policy/services/policy_config/policy_config_codec.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>

#include "core/base/error_text.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/text/format_error.h"
#include "core/text/json_depth.h"
#include "core/text/utf8_text.h"
#include "features/policy/state/policy_draft.h"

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
  // A value with a line break or another control character would change the
  // rule lines the core receives; such a file is refused, not stored.
  if (auto problem = read.validationError()) throw FormatError(problem->toStdString());
  Policy policy;
  policy.name = name;
  policy.description = read.description;
  policy.emoji = read.emoji;
  policy.isBuiltin = false;
  policy.rules = std::move(read.rules);
  return policy;
}

Policy PolicyConfigCodec::readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
  if (file.size() > kMaxFileBytes) throw FormatError("Configuration file is too large");
  // Read one byte past the limit: a file that grew after the check is still refused.
  const QByteArray bytes = file.read(kMaxFileBytes + 1);
  if (file.error() != QFileDevice::NoError) throw std::runtime_error(file.errorString().toStdString());
  if (bytes.size() > kMaxFileBytes) throw FormatError("Configuration file is too large");
  if (!text::isValidUtf8(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))))
    throw FormatError("Configuration file is not valid UTF-8");
  return decode(QString::fromUtf8(bytes));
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
  dialogs.save = [](QWidget* parent, const QString& suggested,
                    const QString& filter) -> std::optional<QString> {
    const QString path = QFileDialog::getSaveFileName(parent, QString(), suggested, filter);
    if (path.isEmpty()) return std::nullopt;
    return path;
  };
  dialogs.open = [](QWidget* parent, const QString& filter) -> std::optional<QString> {
    const QString path = QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
    if (path.isEmpty()) return std::nullopt;
    return path;
  };
  return dialogs;
}

void exportPolicyConfig(QWidget* view, PolicyDraftNotifier& drafts, const PolicyFileDialogs& dialogs,
                        const PolicyNotice& notice) {
  const DraftRef draft = drafts.value();
  if (!draft) return;
  try {
    const std::optional<QString> path =
        dialogs.save(view, policyConfigFileName(draft->draft->name), filterLabel(view));
    if (!path) return;
    QSaveFile file(*path);
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error(file.errorString().toStdString());
    file.write(PolicyConfigCodec::encode(*draft->draft).toUtf8());
    if (!file.commit()) throw std::runtime_error(file.errorString().toStdString());
    notice(tr(view, "Configuration exported to", "配置已导出到") + QLatin1Char(' ') + *path);
  } catch (...) {
    notice(tr(view, "Failed to export configuration", "导出配置失败") + QStringLiteral(": ") +
           errorText(std::current_exception()));
  }
}

namespace {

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
  Policy policy;
  try {
    const std::optional<QString> path = dialogs.open(view.data(), filterLabel(view.data()));
    if (!path) co_return;
    policy = PolicyConfigCodec::readFile(*path);
  } catch (...) {
    fail(errorText(std::current_exception()));
    co_return;
  }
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
