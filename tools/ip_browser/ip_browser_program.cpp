#include "tools/ip_browser/ip_browser_program.h"

#include <QPointer>
#include <QUrl>
#include <QVariant>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>

namespace zelk {

namespace {

QString requestText(const nlohmann::json& request, const char* key) {
  const auto found = request.find(key);
  if (found == request.end() || !found->is_string()) return {};
  return QString::fromStdString(found->get<std::string>());
}

}  // namespace

IPBrowserProgram::IPBrowserProgram(QWebEngineProfile& profile, LineWriter write)
    : m_profile(profile), m_write(std::move(write)) {}

IPBrowserProgram::~IPBrowserProgram() { closeAll(); }

void IPBrowserProgram::closeAll() { m_views.clear(); }

void IPBrowserProgram::handleLine(const QByteArray& line) {
  const nlohmann::json request =
      nlohmann::json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
  if (!request.is_object()) {
    answer(nullptr, {{"error", "not a request"}});
    return;
  }
  const nlohmann::json id = request.value("id", nlohmann::json());
  const std::string op =
      request.value("op", nlohmann::json()).is_string() ? request["op"].get<std::string>() : std::string();
  if (op == "open") {
    open(id, request);
  } else if (op == "eval") {
    evaluate(id, request);
  } else if (op == "close") {
    close(id, request);
  } else {
    answer(id, {{"error", "unknown request"}});
  }
}

void IPBrowserProgram::answer(const nlohmann::json& id, nlohmann::json body) {
  body["id"] = id;
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  m_write(QByteArray::fromStdString(text) + '\n');
}

QWebEnginePage* IPBrowserProgram::view(const nlohmann::json& request) const {
  const nlohmann::json number = request.value("view", nlohmann::json());
  if (!number.is_number_integer()) return nullptr;
  const auto found = m_views.find(number.get<std::int64_t>());
  return found == m_views.end() ? nullptr : found->second.get();
}

void IPBrowserProgram::open(const nlohmann::json& id, const nlohmann::json& request) {
  const QUrl url(requestText(request, "url"), QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
    answer(id, {{"error", "not a web address"}});
    return;
  }
  auto page = std::make_unique<QWebEnginePage>(&m_profile);
  // A certificate the system does not trust ends the load; nothing here
  // ever accepts one.
  connect(page.get(), &QWebEnginePage::certificateError,
          [](QWebEngineCertificateError error) { error.rejectCertificate(); });
  QWebEnginePage* raw = page.get();
  connect(raw, &QWebEnginePage::featurePermissionRequested, raw,
          [raw](const QUrl& origin, QWebEnginePage::Feature feature) {
            raw->setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
          });
  page->load(url);
  const std::int64_t number = m_nextView++;
  m_views.emplace(number, std::move(page));
  answer(id, {{"view", number}});
}

void IPBrowserProgram::evaluate(const nlohmann::json& id, const nlohmann::json& request) {
  QWebEnginePage* page = view(request);
  if (!page) {
    answer(id, {{"error", "no such view"}});
    return;
  }
  // In a world of its own: the page's scripts cannot change what ours sees
  // of the language, only the document they share.
  page->runJavaScript(requestText(request, "script"), QWebEngineScript::ApplicationWorld,
                      [self = QPointer<IPBrowserProgram>(this), id](const QVariant& result) {
                        if (!self) return;
                        nlohmann::json value;
                        if (result.typeId() == QMetaType::QString) value = result.toString().toStdString();
                        self->answer(id, {{"value", value}});
                      });
}

void IPBrowserProgram::close(const nlohmann::json& id, const nlohmann::json& request) {
  const nlohmann::json number = request.value("view", nlohmann::json());
  if (number.is_number_integer()) m_views.erase(number.get<std::int64_t>());
  answer(id, nlohmann::json::object());
}

}  // namespace zelk
