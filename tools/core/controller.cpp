#include "tools/core/controller.h"

#include <QDir>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "tools/core/core_runtime.h"
#include "tools/core/delay_probe.h"
#include "tools/core/http_head.h"
#include "tools/core/log.h"

namespace zelk::standin {

namespace {

using Json = nlohmann::ordered_json;

constexpr qsizetype kMaxRequestHead = 64 * 1024;
constexpr qsizetype kMaxBody = 4 * 1024 * 1024;
constexpr int kIdleTimeoutMs = 120000;
constexpr qsizetype kMaxStreamBacklog = 256 * 1024;

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

Json message(const std::string& text) { return Json{{"message", text}}; }

struct Request {
  std::string method;
  std::vector<std::string> segments;  // decoded path segments
  std::map<std::string, std::string> query;
  QByteArray body;
};

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) out.push_back(percentDecode(path.substr(pos, slash - pos), false));
    pos = slash + 1;
  }
  return out;
}

std::map<std::string, std::string> parseQuery(const std::string& q) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= q.size() && !q.empty()) {
    size_t amp = q.find('&', pos);
    if (amp == std::string::npos) amp = q.size();
    const std::string pair = q.substr(pos, amp - pos);
    const auto eq = pair.find('=');
    if (!pair.empty()) {
      out[percentDecode(pair.substr(0, eq), true)] =
          eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
    }
    pos = amp + 1;
  }
  return out;
}

// The single delay test's time-out must fit the real core's 16-bit range.
std::optional<int> parseTimeout(const std::map<std::string, std::string>& query, int fallback) {
  const auto it = query.find("timeout");
  if (it == query.end() || it->second.empty()) return fallback;
  const std::string& t = it->second;
  if (t.size() > 5) return std::nullopt;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const int v = std::stoi(t);
  if (v < 1 || v > 32767) return std::nullopt;
  return v;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket::Ptr socket, const std::string& secret, CoreRuntime& runtime)
      : m_socket(std::move(socket)), m_secret(secret), m_runtime(runtime) {}

  void begin() {
    m_idle.setSingleShot(true);
    std::weak_ptr<Connection> weak = shared_from_this();
    QObject::connect(&m_idle, &QTimer::timeout, [weak] {
      if (auto self = weak.lock()) self->m_socket->close();
    });
    m_idle.start(kIdleTimeoutMs);
    auto self = shared_from_this();
    m_socket->setInputCap(kMaxRequestHead + kMaxBody + 1);
    m_socket->startReading([self] { self->onInput(); });
  }

 private:
  void onInput() {
    if (m_streaming) {
      // The client of an endless stream only ever closes it.
      m_socket->input().clear();
      if (m_socket->atEnd() || m_socket->error()) stopStream();
      return;
    }
    if (m_socket->error()) {
      m_socket->close();
      return;
    }
    processNext();
  }

  void processNext() {
    while (!m_busy && m_socket->isOpen() && !m_streaming) {
      HttpHead head;
      QByteArray& in = m_socket->input();
      const auto st = HttpHead::parseRequest(in, kMaxRequestHead, head);
      if (st == HttpHead::State::Incomplete) {
        if (m_socket->atEnd()) m_socket->close();
        return;
      }
      if (st == HttpHead::State::TooLarge) return fatal(431, "Request Header Fields Too Large");
      if (st == HttpHead::State::Malformed) return fatal(400, "Body invalid");
      qsizetype bodyLength = 0;
      if (head.hasHeader("Transfer-Encoding")) return fatal(411, "Length Required");
      if (head.hasHeader("Content-Length")) {
        const std::string cl = head.header("Content-Length");
        bool ok = !cl.empty() && cl.size() < 12;
        for (char c : cl) ok = ok && c >= '0' && c <= '9';
        if (!ok) return fatal(400, "Body invalid");
        bodyLength = std::stoll(cl);
        if (bodyLength > kMaxBody) return fatal(413, "Request Entity Too Large");
      }
      if (in.size() < head.length + bodyLength) {
        if (m_socket->atEnd()) {
          m_socket->close();
        } else if (!m_continueSent && equalsIgnoreCase(head.header("Expect"), "100-continue")) {
          // Clients such as curl hold the body back until told to go on.
          m_continueSent = true;
          m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        return;
      }
      m_continueSent = false;
      Request req;
      req.method = head.method;
      const auto qm = head.target.find('?');
      req.segments = splitPath(head.target.substr(0, qm));
      if (qm != std::string::npos) req.query = parseQuery(head.target.substr(qm + 1));
      req.body = in.mid(head.length, bodyLength);
      in.remove(0, head.length + bodyLength);
      m_keepAlive = head.keepAlive();
      m_busy = true;
      m_idle.stop();
      if (!m_secret.empty() && head.header("Authorization") != "Bearer " + m_secret) {
        respond(401, message("Unauthorized"));
        continue;
      }
      handle(req);
    }
  }

  void fatal(int status, const std::string& text) {
    m_keepAlive = false;
    respond(status, message(text));
  }

  void respond(int status, const Json& body) {
    QByteArray payload;
    if (status != 204) payload = QByteArray::fromStdString(body.dump()) + "\n";
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " " + reasonPhrase(status) + "\r\n";
    if (status != 204) out += "Content-Type: application/json; charset=utf-8\r\n";
    out += "Content-Length: " + QByteArray::number(payload.size()) + "\r\n";
    out += m_keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    out += payload;
    if (!m_socket->isOpen()) return;
    m_socket->write(out);
    m_busy = false;
    if (!m_keepAlive) {
      m_socket->closeAfterWrite();
      return;
    }
    m_idle.start(kIdleTimeoutMs);
    // Answers may complete from a timer; pick up pipelined requests on a fresh stack.
    std::weak_ptr<Connection> weak = shared_from_this();
    QTimer::singleShot(0, [weak] {
      if (auto self = weak.lock()) self->processNext();
    });
  }

  // Completion for asynchronous handlers; ignored once the client is gone.
  std::function<void(int, Json)> responder() {
    std::weak_ptr<Connection> weak = shared_from_this();
    return [weak](int status, Json body) {
      if (auto self = weak.lock(); self && self->m_socket->isOpen()) self->respond(status, body);
    };
  }

  void handle(const Request& r) {
    const auto& s = r.segments;
    const std::string& m = r.method;
    if (s.empty()) {
      if (m == "GET") return respond(200, Json{{"hello", "mihomo"}});
      return respond(405, message("Method Not Allowed"));
    }
    const std::string& top = s[0];
    if (top == "version" && s.size() == 1) {
      if (m != "GET") return respond(405, message("Method Not Allowed"));
      return respond(200, Json{{"meta", true}, {"version", CoreRuntime::version()}});
    }
    if (top == "configs" && s.size() == 1) {
      if (m == "GET") return respond(200, configsJson());
      if (m == "PUT") return putConfigs(r);
      if (m == "PATCH") return respond(204, {});
      return respond(405, message("Method Not Allowed"));
    }
    if (top == "proxies") {
      if (s.size() == 1 && m == "GET") return respond(200, m_runtime.outbounds().proxiesJson());
      if (s.size() >= 2 && !m_runtime.outbounds().exists(s[1]))
        return respond(404, message("Resource not found"));
      if (s.size() == 2 && m == "GET") return respond(200, m_runtime.outbounds().proxyJson(s[1]));
      if (s.size() == 2 && m == "PUT") return putProxy(s[1], r.body);
      if (s.size() == 3 && s[2] == "delay" && m == "GET") return proxyDelay(s[1], r.query);
      return respond(404, message("Resource not found"));
    }
    if (top == "group") {
      auto& ob = m_runtime.outbounds();
      if (s.size() == 1 && m == "GET") {
        Json list = Json::array();
        for (const auto& g : m_runtime.config()->groups) list.push_back(ob.proxyJson(g.name));
        return respond(200, Json{{"proxies", list}});
      }
      if (s.size() >= 2 && !ob.isGroup(s[1])) return respond(404, message("Resource not found"));
      if (s.size() == 2 && m == "GET") return respond(200, ob.proxyJson(s[1]));
      if (s.size() == 3 && s[2] == "delay" && m == "GET") return groupDelay(s[1], r.query);
      return respond(404, message("Resource not found"));
    }
    if (top == "connections") {
      if (s.size() == 1 && m == "GET") {
        std::vector<std::string> leaves{"DIRECT"};
        for (const auto& p : m_runtime.config()->proxies) leaves.push_back(p.name);
        return respond(200, m_runtime.stats().connectionsJson(!m_runtime.knobs().noZelkTraffic, leaves));
      }
      if (s.size() == 1 && m == "DELETE") {
        m_runtime.stats().closeAll();
        return respond(204, {});
      }
      if (s.size() == 2 && m == "DELETE") {
        m_runtime.stats().closeConnection(s[1]);
        return respond(204, {});
      }
      return respond(404, message("Resource not found"));
    }
    if (top == "rules" && s.size() == 1) {
      if (m != "GET") return respond(405, message("Method Not Allowed"));
      return respond(200, rulesJson());
    }
    if (top == "traffic" && s.size() == 1 && m == "GET") return startStream();
    respond(404, message("Resource not found"));
  }

  Json configsJson() const {
    const auto& c = *m_runtime.config();
    Json tun = Json::object();
    tun["enable"] = c.tunEnabled;
    if (c.tunEnabled) {
      for (const char* key : {"device", "stack", "auto-route", "strict-route", "auto-detect-interface"}) {
        if (c.tun.contains(key)) tun[key] = c.tun[key];
      }
    }
    Json j = Json::object();
    j["port"] = 0;
    j["socks-port"] = 0;
    j["redir-port"] = 0;
    j["tproxy-port"] = 0;
    j["mixed-port"] = c.mixedPort;
    j["tun"] = tun;
    j["allow-lan"] = c.allowLan;
    j["bind-address"] = c.bindAddress;
    j["mode"] = c.mode;
    j["log-level"] = c.logLevel;
    j["ipv6"] = c.ipv6;
    return j;
  }

  // The loaded document's rules in their order, named as the real core names
  // them; "size" counts the entries of a rule set, which this core does not have.
  Json rulesJson() const {
    Json list = Json::array();
    for (const Rule& rule : m_runtime.config()->rules) {
      list.push_back(Json{
          {"type", rule.typeName()}, {"payload", rule.payload()}, {"proxy", rule.target()}, {"size", -1}});
    }
    return Json{{"rules", list}};
  }

  void putConfigs(const Request& r) {
    Json body;
    try {
      body = r.body.trimmed().isEmpty() ? Json::object()
                                        : Json::parse(r.body.constData(), r.body.constData() + r.body.size());
    } catch (const std::exception&) {
      return respond(400, message("Body invalid"));
    }
    if (!body.is_object()) return respond(400, message("Body invalid"));
    const std::string payload = body.value("payload", std::string());
    const std::string path =
        body.contains("path") && body["path"].is_string() ? body["path"].get<std::string>() : "";
    QByteArray text;
    if (!payload.empty()) {
      text = QByteArray::fromStdString(payload);
    } else {
      if (!path.empty() && !QDir::isAbsolutePath(QString::fromStdString(path)))
        return respond(400, message("path is not a absolute path"));
      std::string error;
      text = m_runtime.readConfigFile(QString::fromStdString(path), &error);
      if (!error.empty()) return respond(400, message(error));
    }
    const std::string error = m_runtime.reload(text);
    if (!error.empty()) return respond(400, message(error));
    respond(204, {});
  }

  void putProxy(const std::string& group, const QByteArray& raw) {
    Json body;
    try {
      body = Json::parse(raw.constData(), raw.constData() + raw.size());
    } catch (const std::exception&) {
      return respond(400, message("Body invalid"));
    }
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
      return respond(400, message("Body invalid"));
    const std::string name = body["name"].get<std::string>();
    switch (m_runtime.outbounds().select(group, name)) {
      case Outbounds::SelectResult::Ok:
        return respond(204, {});
      case Outbounds::SelectResult::UnknownGroup:
        return respond(404, message("Resource not found"));
      case Outbounds::SelectResult::NotSelector:
        return respond(400, message("Must be a Selector"));
      case Outbounds::SelectResult::NotMember:
        return respond(400, message("Selector update error: proxy not exist"));
    }
  }

  void proxyDelay(const std::string& name, const std::map<std::string, std::string>& query) {
    const auto url = query.find("url");
    const auto timeout = parseTimeout(query, 5000);
    if (url == query.end() || url->second.empty() || !timeout) return respond(400, message("Body invalid"));
    if (m_runtime.knobs().delayAlwaysFails) {
      m_runtime.outbounds().recordDelay(name, 0);
      return respond(503, message("An error occurred in the delay test"));
    }
    auto reply = responder();
    CoreRuntime* rt = &m_runtime;
    DelayProbe::run(m_runtime.dialer(), name, url->second, *timeout, m_runtime.extraCa(),
                    [reply, rt, name](DelayProbe::Outcome o) {
                      rt->outbounds().recordDelay(name,
                                                  o.kind == DelayProbe::Outcome::Kind::Ok ? o.delayMs : 0);
                      if (o.kind == DelayProbe::Outcome::Kind::Ok)
                        return reply(200, Json{{"delay", o.delayMs}});
                      if (o.kind == DelayProbe::Outcome::Kind::TimedOut)
                        return reply(504, message("Timeout"));
                      reply(503, message("An error occurred in the delay test"));
                    });
  }

  void groupDelay(const std::string& group, const std::map<std::string, std::string>& query) {
    const auto url = query.find("url");
    const auto timeout = parseTimeout(query, 5000);
    if (url == query.end() || url->second.empty() || !timeout) return respond(400, message("Body invalid"));
    const GroupDef* g = m_runtime.config()->group(group);
    auto reply = responder();
    struct Gather {
      size_t pending = 0;
      Json results = Json::object();
      std::vector<std::pair<std::string, int>> order;
    };
    auto gather = std::make_shared<Gather>();
    const std::vector<std::string> members = g->members;
    gather->pending = members.size();
    CoreRuntime* rt = &m_runtime;
    auto finishOne = [gather, reply, members, rt](const std::string& member, int delay) {
      rt->outbounds().recordDelay(member, delay);
      gather->order.emplace_back(member, delay);
      if (--gather->pending > 0) return;
      // Members in group order, successes only.
      Json out = Json::object();
      for (const auto& m : members) {
        for (const auto& [name, d] : gather->order) {
          if (name == m && d > 0) out[m] = d;
        }
      }
      if (out.empty()) return reply(504, message("get delay: all proxies timeout"));
      reply(200, out);
    };
    for (const auto& member : members) {
      if (rt->knobs().delayAlwaysFails) {
        QTimer::singleShot(0, [finishOne, member] { finishOne(member, 0); });
        continue;
      }
      DelayProbe::run(m_runtime.dialer(), member, url->second, *timeout, m_runtime.extraCa(),
                      [finishOne, member](DelayProbe::Outcome o) {
                        finishOne(member, o.kind == DelayProbe::Outcome::Kind::Ok ? o.delayMs : 0);
                      });
    }
  }

  void startStream() {
    m_streaming = true;
    m_busy = true;
    m_idle.stop();
    m_socket->write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
        "Connection: keep-alive\r\n\r\n");
    m_streamTimer.setInterval(1000);
    std::weak_ptr<Connection> weak = shared_from_this();
    QObject::connect(&m_streamTimer, &QTimer::timeout, [weak] {
      if (auto self = weak.lock()) self->sendSample();
    });
    m_streamTimer.start();
    sendSample();
  }

  void sendSample() {
    if (!m_socket->isOpen()) return stopStream();
    if (m_socket->pendingOutput() > kMaxStreamBacklog) {
      // A reader that stopped reading: end the stream rather than buffer forever.
      m_socket->close();
      return stopStream();
    }
    auto& st = m_runtime.stats();
    QByteArray line;
    if (m_runtime.knobs().garbageTraffic) line += "this is not json\n[1,2]\n";
    line += QByteArray::fromStdString(Json{
                {"up", st.upRate()},
                {"down", st.downRate()},
                {"upTotal", st.uploadTotal()},
                {"downTotal",
                 st.downloadTotal()}}.dump()) +
            "\n";
    m_socket->write(QByteArray::number(line.size(), 16) + "\r\n" + line + "\r\n");
  }

  void stopStream() {
    m_streamTimer.stop();
    if (m_socket->isOpen() && (m_socket->atEnd() || m_socket->error())) m_socket->close();
  }

  Socket::Ptr m_socket;
  std::string m_secret;
  CoreRuntime& m_runtime;
  QTimer m_idle;
  QTimer m_streamTimer;
  bool m_busy = false;
  bool m_keepAlive = true;
  bool m_streaming = false;
  bool m_continueSent = false;
};

}  // namespace

Controller::Controller(SocketFd fd, std::string address, std::string secret, CoreRuntime& runtime)
    : m_address(std::move(address)),
      m_secret(std::move(secret)),
      m_runtime(runtime),
      m_acceptor(fd, [this](SocketFd client) {
        auto c = std::make_shared<Connection>(Socket::adopt(client), m_secret, m_runtime);
        c->begin();
      }) {}

}  // namespace zelk::standin
