/*
 * Keeps the stored nodes and subscription records in step as they are added, imported, edited,
 * refreshed and deleted, and runs latency tests and lookups on the nodes. Downloads and country
 * lookups run first, outside the step handed to queued; that step reads the cache again, merges
 * and writes the nodes back, together with the records where both change. Downloaded text passes
 * from fetch and attempt through download to parseSubscriptionPayload, and its links become nodes
 * in makeNode. The weak reference to m_alive is tested before members are used again after a wait,
 * because the service may have been destroyed meanwhile.
 */
#include "features/nodes/services/nodes_service.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QUrl>

#include "core/api/response_body.h"
#include "core/base/iso_time.h"
#include "core/storage/nodes_cache.h"
#include "features/nodes/models/node_probe_url.h"
#include "features/nodes/services/node_connection_key.h"
#include "features/nodes/services/node_country_resolver.h"
#include "free_subscriptions/transport/free_subscription_transport.h"

namespace zelk {

namespace {

using Json = nlohmann::ordered_json;

const QString kDuplicateLink = QStringLiteral("该节点链接已存在 / Node link already exists");
const QString kNodeGone = QStringLiteral("节点不存在 / Node no longer exists");
const char* kNoNodes = "No supported nodes found. Use a V2Ray/Base64 subscription URL.";
// The q values rank the answers a server may give: the JSON form first (no q means 1), then plain
// text at 0.9, then anything else at 0.8. parseSubscriptionPayload reads both JSON and text.
const char* kSubscriptionAccept = "application/vnd.zelk.subscription+json, text/plain;q=0.9, */*;q=0.8";

[[noreturn]] void fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

// A stored id: a number truncated, any other value read from its text.
std::optional<std::int64_t> convertId(const Json& value) {
  // The unsigned case must come first, because is_number_integer is also true for unsigned
  // numbers. A value above the int64 maximum would turn negative in the cast, so it counts as no
  // id.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // Drops the fraction towards zero, so 12.9 gives 12. The 9.2e18 bound lies just under 2^63
    // (about 9.223e18); casting a double beyond the int64 range is undefined, and NaN and infinity
    // are refused for the same reason.
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || std::abs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  // A string such as "42" is read as a number. Other values are read from their JSON text, so true
  // or null fails the conversion and gives no id.
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  bool ok = false;
  const qlonglong n = QString::fromStdString(text).toLongLong(&ok);
  if (!ok) return std::nullopt;
  return n;
}

// A record without a readable id gives nullopt, which compares unequal to any real id, so lookups
// by id simply pass over it.
std::optional<std::int64_t> recordId(const Json& record) {
  if (!record.is_object() || !record.contains("id")) return std::nullopt;
  return convertId(record["id"]);
}

// Unreadable entries are skipped while order and repeats stay. A record with no node_ids array
// counts as having no members.
std::vector<std::int64_t> listedIds(const Json& record) {
  std::vector<std::int64_t> out;
  if (!record.is_object() || !record.contains("node_ids") || !record["node_ids"].is_array()) return out;
  for (const Json& item : record["node_ids"]) {
    if (auto id = convertId(item)) out.push_back(*id);
  }
  return out;
}

QString textMember(const Json& record, const char* key) {
  // The contains test must precede the index: operator[] on a const Json requires that the key
  // exists. Missing and null members both give an empty string.
  if (!record.is_object() || !record.contains(key) || record[key].is_null()) return {};
  const Json& v = record[key];
  return QString::fromStdString(v.is_string() ? v.get<std::string>() : v.dump());
}

// Starts at 0, so the first node of an empty store gets id 1 when callers add one.
std::int64_t maxId(const std::vector<Node>& nodes) {
  std::int64_t largest = 0;
  for (const Node& node : nodes) largest = std::max(largest, node.id);
  return largest;
}

// Swallows any conversion error, so one damaged record costs only itself and not the whole list.
std::optional<Node> readNode(const BoxValue& map) {
  try {
    return Node::fromJson(map.toJson(BoxValue::JsonForm::Plain));
  } catch (...) {
    return std::nullopt;
  }
}

// Lets a method that parses before it queues report the error through its result, as the queued
// steps do, instead of throwing at the caller.
template <typename T>
SharedResult<T> failedWith(std::exception_ptr error) {
  return SharedResult<T>::failed(std::move(error));
}

// Standard or URL-safe base64, padding optional; none for anything else.
std::optional<QString> decodeBase64Text(const QString& text) {
  // Characters outside Latin-1 do not survive this conversion as base64 letters, so such text
  // fails the decoding below.
  QByteArray data = text.toLatin1();
  if (text.size() != data.size() || data.isEmpty()) return std::nullopt;
  // Four base64 characters carry three bytes, and one left over holds only 6 bits, less than a
  // byte. Remainders of 2 or 3 are padded below: "YQ" becomes "YQ==" and decodes to "a".
  if (data.size() % 4 == 1) return std::nullopt;
  while (data.size() % 4 != 0) data.append('=');
  // One '-' or '_' selects the URL-safe alphabet for the whole text. With decoding errors set to
  // abort, text that mixes in '+' or '/' is then refused.
  const bool urlSafe = data.contains('-') || data.contains('_');
  auto decoded = QByteArray::fromBase64Encoding(
      data, (urlSafe ? QByteArray::Base64UrlEncoding : QByteArray::Base64Encoding) |
                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  // Random text can be well-formed base64 by chance. Requiring valid UTF-8 in the result rejects
  // most such cases, and the caller then keeps the text as it was.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString out = utf8.decode(*decoded);
  if (utf8.hasError()) return std::nullopt;
  return out;
}

}  // namespace

// Reads a payload in one of two forms: a JSON object holding links with IP data, or lines of
// links, possibly wrapped in base64. A broken JSON document throws, while a bad entry inside a
// good one is skipped.
QList<ParsedNodeLink> parseSubscriptionPayload(const QString& body) {
  const QString trimmed = body.trimmed();
  if (trimmed.startsWith(QLatin1Char('{'))) {
    const Json doc = Json::parse(trimmed.toStdString());
    if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_number() || doc["version"] != 1 ||
        !doc.contains("nodes") || !doc["nodes"].is_array()) {
      throw std::runtime_error("Unsupported subscription response");
    }
    QList<ParsedNodeLink> out;
    for (const Json& element : doc["nodes"]) {
      if (!element.is_object() || !element.contains("link") || !element["link"].is_string()) continue;
      auto parsed = NodeLinkParser::tryParse(QString::fromStdString(element["link"].get<std::string>()));
      if (!parsed) continue;
      // The IP fields are set from the JSON element alone. Resetting each one first means that a
      // missing or unusable value ends as unknown or empty.
      parsed->ipType = NodeIpType::unknown;
      if (element.contains("ip_type") && element["ip_type"].is_string()) {
        const QString key = QString::fromStdString(element["ip_type"].get<std::string>());
        parsed->ipType = nodeIpTypeFromKey(QStringView(key));
      }
      parsed->riskScore.reset();
      // Only whole numbers from 0 to 100 count: 35 is stored, while 35.5, "35" and 101 leave the
      // score empty.
      if (element.contains("risk_score") && element["risk_score"].is_number_integer()) {
        const auto score = element["risk_score"].get<std::int64_t>();
        if (score >= 0 && score <= 100) parsed->riskScore = static_cast<int>(score);
      }
      parsed->ipSource.clear();
      if (element.contains("ip_source") && element["ip_source"].is_string()) {
        const std::string source = element["ip_source"].get<std::string>();
        if (source == "ping0" || source == "ippure") parsed->ipSource = QString::fromStdString(source);
      }
      // Set even when the element had none of the IP members. A later merge then overwrites the
      // stored IP values of a matching node, including with unknown.
      parsed->hasMetadata = true;
      out.append(*parsed);
    }
    return out;
  }
  QString text = trimmed;
  // "://" cannot occur in base64, so its presence marks plain links. If decoding fails, the
  // original text still goes to the line reader, which skips what it cannot read.
  if (!text.contains(QStringLiteral("://"))) {
    if (auto decoded = decodeBase64Text(text)) text = *decoded;
  }
  return NodeLinkParser::parseSubscription(text);
}

NodesService::NodesService(Inputs inputs, QObject* parent)
    : QObject(parent),
      m_cache(*inputs.cache),
      m_coreConnected(std::move(inputs.coreConnected)),
      m_tools(std::move(inputs.tools)),
      m_freeTransport(inputs.freeTransport),
      m_clock(inputs.clock != nullptr ? *inputs.clock : Clock::system()) {
  // Two managers, because the proxy is a setting of the manager: download picks the route by
  // picking one. NoProxy is set explicitly, since a manager left alone would follow the
  // application-wide proxy.
  m_direct = new QNetworkAccessManager(this);
  m_direct->setProxy(QNetworkProxy::NoProxy);
  m_proxied = new QNetworkAccessManager(this);
  // Without a positive mixed port there is no local proxy to address, so the proxied manager
  // connects directly too.
  if (inputs.mixedPort > 0) {
    m_proxied->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                      static_cast<quint16>(inputs.mixedPort)));
  } else {
    m_proxied->setProxy(QNetworkProxy::NoProxy);
  }
}

// Open replies are aborted while the members still exist. Coroutines hold only weak references to
// m_alive, so once it is destroyed with the service they see it as expired.
NodesService::~NodesService() {
  dispose();
  *m_alive = false;
}

void NodesService::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  // The set is emptied before the loop because abort can emit finished at once, and code reacting
  // to that may remove entries from m_inFlight while this loop runs. The loop walks its own copy.
  const QSet<QNetworkReply*> replies = std::exchange(m_inFlight, {});
  for (QNetworkReply* reply : replies) reply->abort();
}

// ---- stored lists -------------------------------------------------------

std::vector<Node> NodesService::latestNodes() const {
  // Skips unreadable maps but does no other cleaning: repeated ids or links and links that no
  // longer parse stay in, unlike in normalizedNodes.
  std::vector<Node> out;
  const std::vector<BoxValue> maps = m_cache.readNodes();
  out.reserve(maps.size());
  for (const BoxValue& map : maps) {
    if (auto node = readNode(map)) out.push_back(std::move(*node));
  }
  return out;
}

// Returns the stored nodes with these rules enforced: ids of at least 1, links that parse, and no
// id or trimmed link twice, the first occurrence winning. It writes nothing; `changed` tells the
// caller that the result differs from the store.
std::vector<Node> NodesService::normalizedNodes(bool* changed) const {
  const std::vector<BoxValue> maps = m_cache.readNodes();
  QList<Node> kept;
  kept.reserve(static_cast<qsizetype>(maps.size()));
  std::unordered_set<std::int64_t> ids;
  QSet<QString> links;
  bool dropped = false;
  for (const BoxValue& map : maps) {
    std::optional<Node> node = readNode(map);
    if (!node || node->id < 1) {
      dropped = true;
      continue;
    }
    const QString link = node->link.trimmed();
    if (!NodeLinkParser::tryParse(link)) {
      dropped = true;
      continue;
    }
    // The id is claimed before the link is checked. A node dropped below for a repeated link
    // therefore still blocks its id, and a later record with that id is dropped as well.
    if (!ids.insert(node->id).second) {
      dropped = true;
      continue;
    }
    if (links.contains(link)) {
      dropped = true;
      continue;
    }
    links.insert(link);
    kept.append(std::move(*node));
  }
  const QList<Node> filled = fillMissingNodeIPMetadata(kept);
  // QList shares its data until it is modified, so a result still sharing with `kept` means that
  // no metadata was filled in. This avoids comparing the nodes one by one.
  if (changed != nullptr) *changed = dropped || !filled.isSharedWith(kept);
  return std::vector<Node>(filled.begin(), filled.end());
}

std::vector<Json> NodesService::records() const {
  std::vector<Json> out;
  for (const BoxValue& map : m_cache.readSubscriptions()) out.push_back(map.toJson());
  return out;
}

std::vector<NodesService::Json> NodesService::listSubscriptions() const { return records(); }

// Builds the stored form directly as a BoxValue map, without going through JSON. A missing score
// or time is written as an empty BoxValue, so its key is still present.
BoxValue nodeRecord(const Node& node) {
  const auto text = [](const QString& value) { return BoxValue(value.toStdString()); };
  const auto time = [](const std::optional<WallTime>& value) {
    return value ? BoxValue(isoUtc(*value).toStdString()) : BoxValue();
  };
  BoxMap map;
  map.reserve(19);
  const auto add = [&map](const char* key, BoxValue value) {
    map.push_back(BoxMapEntry{BoxValue(key), std::move(value)});
  };
  // The members and their order as Node::toJson gives them.
  add("id", node.id);
  add("name", text(node.name));
  add("country", text(node.country));
  add("protocol", BoxValue(keyUtf8(node.protocol)));
  add("ip_type", text(key(node.ipType)));
  add("risk_score", node.riskScore ? BoxValue(*node.riskScore) : BoxValue());
  add("ip_source", text(node.ipInfoSource));
  add("server", text(node.server));
  add("port", node.port);
  add("monthly_limit", node.monthlyLimit);
  add("monthly_used", node.monthlyUsed);
  add("expires_at", time(node.expiresAt));
  add("link", text(node.link));
  add("ping_latency", node.pingLatencyMs);
  // This key and "latency" below both take latencyMs. A change to one has to be made to the other,
  // or readers of the two keys would disagree.
  add("connection_latency", node.latencyMs);
  add("connection_tested_at", time(node.connectionTestedAt));
  add("connection_test_url", text(node.connectionTestUrl));
  add("latency", node.latencyMs);
  add("status", text(key(node.status)));
  return BoxValue(std::move(map));
}

namespace {
// Both write paths build their maps here, so missing IP metadata is filled in before nodes are
// stored, whichever method saves them.
std::vector<BoxValue> nodeMaps(const std::vector<Node>& nodes) {
  const QList<Node> filled = fillMissingNodeIPMetadata(QList<Node>(nodes.begin(), nodes.end()));
  std::vector<BoxValue> maps;
  maps.reserve(static_cast<std::size_t>(filled.size()));
  for (const Node& node : filled) maps.push_back(nodeRecord(node));
  return maps;
}
}  // namespace

SharedResult<> NodesService::writeNodes(std::vector<Node> nodes) {
  return m_cache.writeNodes(nodeMaps(nodes));
}

// Used when nodes and records change together. They go to the cache in one call, so the node_ids
// in the records and the node list are handed over as a matching pair.
SharedResult<> NodesService::writeSnapshot(std::vector<Node> nodes, const std::vector<Json>& recs) {
  std::vector<BoxValue> maps;
  maps.reserve(recs.size());
  for (const Json& record : recs) maps.push_back(BoxValue::fromJson(record));
  return m_cache.writeNodeSnapshot(nodeMaps(nodes), std::move(maps));
}

// Sets only what the link, name and country give. Latencies, IP data, limits and status keep the
// defaults of Node, so callers that replace a node must copy over what should survive.
Node NodesService::makeNode(std::int64_t id, const ParsedNodeLink& link, const QString& name,
                            const QString& country) const {
  Node node;
  node.id = id;
  node.name = name;
  node.country = country;
  node.protocol = link.protocol;
  node.server = link.server;
  node.port = link.port;
  node.link = link.link;
  return node;
}

// Updates the record's list of connection keys that failed their latest test, and returns it. A
// latency of 0 adds the key, a positive one removes it and a negative one changes nothing. With A
// and B stored, A passing and C failing, the list becomes B, C.
QStringList NodesService::rememberUnusableNodes(Json& record, const std::vector<Node>& nodes) {
  // An ordered list with a position index: a large subscription whose nodes
  // all failed stays linear. A removed key leaves a gap, so one that fails
  // again is appended at the end, as a list edited in place would have it.
  std::vector<std::optional<QString>> order;
  QHash<QString, std::size_t> position;
  const auto add = [&](const QString& key) {
    if (position.contains(key)) return;
    position.insert(key, order.size());
    order.emplace_back(key);
  };
  // Earlier failures load first and keep their order. Repeated keys collapse into one, and entries
  // that are not strings are lost when the list is written back.
  if (record.contains("unusable_node_keys") && record["unusable_node_keys"].is_array()) {
    for (const Json& item : record["unusable_node_keys"]) {
      if (item.is_string()) add(QString::fromStdString(item.get<std::string>()));
    }
  }
  for (const Node& node : nodes) {
    if (node.latencyMs < 0) continue;
    const QString key = nodeConnectionKey(node);
    if (node.latencyMs == 0) {
      add(key);
    } else if (const auto found = position.constFind(key); found != position.constEnd()) {
      // The slot is cleared through the iterator before erase makes that iterator invalid. Slots
      // are emptied rather than removed, because the indices held in `position` would otherwise
      // shift.
      order[*found].reset();
      position.erase(found);
    }
  }
  QStringList keys;
  keys.reserve(position.size());
  Json list = Json::array();
  for (const std::optional<QString>& key : order) {
    if (!key) continue;
    keys.append(*key);
    list.push_back(key->toStdString());
  }
  record["unusable_node_keys"] = list;
  return keys;
}

// Runs `change` on a copy of the stored nodes and saves what it returns. Returning nullopt means
// no change: nothing is written and the stored list is the result.
SharedResult<std::vector<Node>> NodesService::editStoredNodes(
    std::function<std::optional<std::vector<Node>>(std::vector<Node>)> change) {
  std::weak_ptr<bool> alive = m_alive;
  // A coroutine lambda keeps its captures in the closure object, not in the coroutine frame. The
  // closure therefore has to live until the step has ended; this holds for the other queued steps
  // too.
  return queued([this, alive, change = std::move(change)]() -> QCoro::Task<std::vector<Node>> {
    // Must come before the first use of a member: the step may start after the service is gone,
    // and `this` would then dangle.
    if (alive.expired()) throw std::runtime_error("Nodes service disposed");
    std::vector<Node> latest = latestNodes();
    std::optional<std::vector<Node>> next = change(latest);
    if (!next) co_return latest;
    // Copied before the move below, since the caller gets the list back after the write. Metadata
    // filled in during saving is not part of this copy.
    std::vector<Node> written = *next;
    SharedResult<> writing = writeNodes(std::move(*next));
    co_await writing;
    co_return written;
  });
}

SharedResult<> NodesService::writeNodeOrder(std::vector<std::int64_t> ids) {
  std::weak_ptr<bool> alive = m_alive;
  return queued([this, alive, ids = std::move(ids)]() -> QCoro::Task<> {
    // Nobody is waiting for a value here, so a service that is gone ends the step quietly instead
    // of with an error.
    if (alive.expired()) co_return;
    SharedResult<> writing = m_cache.writeNodeOrder(ids);
    co_await writing;
  });
}

QCoro::Task<std::vector<Node>> NodesService::listNodesStep() {
  bool changed = false;
  std::vector<Node> nodes = normalizedNodes(&changed);
  // Listing also repairs the store, but it writes only when cleaning or filling changed something;
  // an ordinary read costs no write.
  if (changed) {
    SharedResult<> writing = writeNodes(nodes);
    co_await writing;
  }
  co_return nodes;
}

SharedResult<std::vector<Node>> NodesService::listNodes() {
  std::weak_ptr<bool> alive = m_alive;
  return queued([this, alive]() -> QCoro::Task<std::vector<Node>> {
    if (alive.expired()) throw std::runtime_error("Nodes service disposed");
    QCoro::Task<std::vector<Node>> step = listNodesStep();
    std::vector<Node> nodes = co_await step;
    co_return nodes;
  });
}

// ---- editing ------------------------------------------------------------

SharedResult<Node> NodesService::addNode(const QString& link, const QString& name) {
  return SharedResult<Node>::run(addNodeRun(link, name));
}

// Takes its strings by value: a reference parameter of a coroutine would dangle once the caller
// has moved on after the first wait.
QCoro::Task<Node> NodesService::addNodeRun(QString link, QString name) {
  std::weak_ptr<bool> alive = m_alive;
  const ParsedNodeLink parsed = NodeLinkParser::parse(link);
  SharedResult<std::vector<Node>> listing = listNodes();
  const std::vector<Node> current = co_await listing;
  if (alive.expired()) throw std::runtime_error("Nodes service disposed");
  // A first check that spares a known duplicate the slow country lookup. The check inside the
  // queued step is the one that decides.
  for (const Node& node : current) {
    if (node.link.trimmed() == parsed.link) fail(kDuplicateLink);
  }
  const QString nodeName = name.trimmed().isEmpty() ? parsed.name : name.trimmed();
  QCoro::Task<QString> resolving = m_tools->resolveCountry(nodeName, parsed.server);
  const QString country = co_await resolving;
  if (alive.expired()) throw std::runtime_error("Nodes service disposed");
  // The lookup may have taken seconds: the duplicate check runs again on
  // what is stored when the write step runs.
  SharedResult<Node> step = queued([this, alive, parsed, nodeName, country]() -> QCoro::Task<Node> {
    if (alive.expired()) throw std::runtime_error("Nodes service disposed");
    bool changed = false;
    std::vector<Node> nodes = normalizedNodes(&changed);
    for (const Node& node : nodes) {
      if (node.link.trimmed() == parsed.link) fail(kDuplicateLink);
    }
    // The new id is one above the largest stored, so gaps are not filled: ids 3 and 8 give 9. It
    // is computed inside the step, from the same list that is written.
    Node made = makeNode(maxId(nodes) + 1, parsed, nodeName, country);
    nodes.push_back(made);
    SharedResult<> writing = writeNodes(std::move(nodes));
    co_await writing;
    co_return made;
  });
  Node made = co_await step;
  co_return made;
}

// The text is parsed before anything is queued, so one bad line fails the import with the store
// untouched. Links already stored are skipped, and the result holds just the nodes created.
SharedResult<std::vector<Node>> NodesService::importNodes(const QString& text, const QString& name) {
  QList<ParsedNodeLink> links;
  try {
    links = NodeLinkParser::parseImport(text);
  } catch (...) {
    return failedWith<std::vector<Node>>(std::current_exception());
  }
  const QString given = name.trimmed();
  std::weak_ptr<bool> alive = m_alive;
  return queued([this, alive, links, given]() -> QCoro::Task<std::vector<Node>> {
    if (alive.expired()) throw std::runtime_error("Nodes service disposed");
    bool changed = false;
    std::vector<Node> nodes = normalizedNodes(&changed);
    QSet<QString> known;
    for (const Node& node : nodes) known.insert(node.link.trimmed());
    std::int64_t next = maxId(nodes) + 1;
    std::vector<Node> made;
    for (const ParsedNodeLink& link : links) {
      if (known.contains(link.link)) continue;
      // Added to `known` at once, so a link repeated within the imported text creates one node.
      known.insert(link.link);
      // A given name applies only when the text holds a single link; several nodes under one name
      // could not be told apart. The links are counted before duplicates are skipped.
      const QString nodeName = links.size() == 1 && !given.isEmpty() ? given : link.name;
      // The country is inferred from name and server without waiting, unlike in addNode: one
      // awaited lookup per link would hold up the import.
      made.push_back(
          makeNode(next++, link, nodeName, NodeCountryResolver::inferCountry(nodeName, link.server)));
    }
    if (made.empty()) {
      // Even with nothing new to add, what normalizedNodes cleaned up is saved before the empty
      // result is returned.
      if (changed) {
        SharedResult<> cleaning = writeNodes(nodes);
        co_await cleaning;
      }
      co_return made;
    }
    nodes.insert(nodes.end(), made.begin(), made.end());
    SharedResult<> writing = writeNodes(std::move(nodes));
    co_await writing;
    co_return made;
  });
}

// Replaces a node's link and name in place, keeping its id and position. What was learned about
// the old node survives only as far as the new link still describes the same server or connection.
SharedResult<Node> NodesService::updateNode(std::int64_t id, const QString& link, const QString& name) {
  std::optional<ParsedNodeLink> parsedLink;
  try {
    parsedLink = NodeLinkParser::parse(link);
  } catch (...) {
    return failedWith<Node>(std::current_exception());
  }
  const ParsedNodeLink parsed = *parsedLink;
  std::weak_ptr<bool> alive = m_alive;
  return queued([this, alive, id, parsed, name]() -> QCoro::Task<Node> {
    if (alive.expired()) throw std::runtime_error("Nodes service disposed");
    bool changed = false;
    std::vector<Node> nodes = normalizedNodes(&changed);
    auto it = std::find_if(nodes.begin(), nodes.end(), [id](const Node& n) { return n.id == id; });
    if (it == nodes.end()) fail(kNodeGone);
    for (const Node& node : nodes) {
      // The node itself is left out of the comparison, so saving it with an unchanged link,
      // perhaps just to rename it, is no duplicate.
      if (node.id != id && node.link.trimmed() == parsed.link) fail(kDuplicateLink);
    }
    // A copy, not a reference, because the slot it comes from is overwritten further down.
    const Node old = *it;
    const QString nodeName = name.trimmed().isEmpty() ? parsed.name : name.trimmed();
    Node updated = makeNode(old.id, parsed, nodeName, QString());
    // The limit, usage and expiry cannot be read from a link, so they are carried over whatever
    // the new link says.
    updated.monthlyLimit = old.monthlyLimit;
    updated.monthlyUsed = old.monthlyUsed;
    updated.expiresAt = old.expiresAt;
    // Country and IP data describe the server address. Changing just the port or the protocol
    // keeps them; another address gets an inferred country and default IP fields.
    if (parsed.server == old.server) {
      updated.country = old.country;
      updated.ipType = old.ipType;
      updated.riskScore = old.riskScore;
      updated.ipInfoSource = old.ipInfoSource;
    } else {
      updated.country = NodeCountryResolver::inferCountry(nodeName, parsed.server);
    }
    // Test results hold only for the exact connection they were measured on. If the key differs,
    // latencies, test time, test URL and status stay at their defaults, as for an untested node.
    if (nodeConnectionKey(old) == nodeConnectionKey(updated)) {
      updated.pingLatencyMs = old.pingLatencyMs;
      updated.latencyMs = old.latencyMs;
      updated.connectionTestedAt = old.connectionTestedAt;
      updated.connectionTestUrl = old.connectionTestUrl;
      updated.status = old.status;
    }
    *it = updated;
    SharedResult<> writing = writeNodes(std::move(nodes));
    co_await writing;
    co_return updated;
  });
}

SharedResult<> NodesService::deleteNodes(std::set<std::int64_t> ids) {
  // Stored ids start at 1, so lower values cannot match a node. If none remain, the call completes
  // without queuing a step or writing.
  std::erase_if(ids, [](std::int64_t id) { return id <= 0; });
  if (ids.empty()) return SharedResult<>::completed();
  std::weak_ptr<bool> alive = m_alive;
  return queued([this, alive, ids]() -> QCoro::Task<> {
    if (alive.expired()) co_return;
    bool changed = false;
    std::vector<Node> nodes = normalizedNodes(&changed);
    // The map points into `nodes`, so that vector must not change until the loop over the records
    // is done. The erase that removes the deleted nodes therefore comes after it.
    std::unordered_map<std::int64_t, const Node*> byId;
    for (const Node& node : nodes) byId.emplace(node.id, &node);
    std::vector<Json> recs = records();
    for (Json& record : recs) {
      std::vector<Node> listed;
      // Collects all members of the record that are still stored, not just the ones being deleted,
      // so the failure list takes in the latest results of the survivors too.
      for (std::int64_t id : listedIds(record)) {
        if (auto it = byId.find(id); it != byId.end()) listed.push_back(*it->second);
      }
      // A deleted node that failed its last test must not come back with the next refresh.
      rememberUnusableNodes(record, listed);
      if (record.contains("node_ids") && record["node_ids"].is_array()) {
        Json kept = Json::array();
        for (const Json& item : record["node_ids"]) {
          const auto id = convertId(item);
          // An entry that cannot be read as an id matches nothing that is being deleted, so it
          // stays in the array as it was.
          if (id && ids.count(*id) != 0) continue;
          kept.push_back(item);
        }
        record["node_ids"] = kept;
      }
    }
    std::erase_if(nodes, [&](const Node& n) { return ids.count(n.id) != 0; });
    SharedResult<> writing = writeSnapshot(std::move(nodes), recs);
    co_await writing;
  });
}

// ---- subscriptions ------------------------------------------------------

SharedResult<int> NodesService::addSubscription(const QString& name, const QString& url,
                                                std::int64_t interval) {
  return SharedResult<int>::run(addSubscriptionRun(name, url, interval));
}

// Adds a subscription and returns its member count. The download ends before the step is queued,
// so a slow server does not occupy the step, and a failed download leaves no record behind.
QCoro::Task<int> NodesService::addSubscriptionRun(QString name, QString url, std::int64_t interval) {
  std::weak_ptr<bool> alive = m_alive;
  QCoro::Task<QList<ParsedNodeLink>> downloading = download(url.trimmed());
  const QList<ParsedNodeLink> links = co_await downloading;
  if (alive.expired()) throw std::runtime_error("Nodes service disposed");
  SharedResult<int> step = queued([this, alive, links, name, url, interval]() -> QCoro::Task<int> {
    if (alive.expired()) throw std::runtime_error("Nodes service disposed");
    bool changed = false;
    std::vector<Node> nodes = normalizedNodes(&changed);
    QHash<QString, std::size_t> byLink;
    // Holds indices into `nodes`. New nodes are gathered in `made` and appended only after the
    // loop, so the vector does not grow while references into it are in use.
    for (std::size_t i = 0; i < nodes.size(); ++i) byLink.insert(nodes[i].link, i);
    std::int64_t next = maxId(nodes) + 1;
    QSet<QString> seen;
    Json memberIds = Json::array();
    std::vector<Node> made;
    for (const ParsedNodeLink& link : links) {
      if (seen.contains(link.link)) continue;
      seen.insert(link.link);
      if (auto it = byLink.find(link.link); it != byLink.end()) {
        // A link that is already stored becomes a member under its existing id, keeping its name
        // and test results. Its IP fields are replaced only if the payload carried such data.
        Node& reused = nodes[*it];
        if (link.hasMetadata) {
          reused.ipType = link.ipType;
          reused.riskScore = link.riskScore;
          reused.ipInfoSource = link.ipSource;
        }
        memberIds.push_back(reused.id);
        continue;
      }
      Node node =
          makeNode(next++, link, link.name, NodeCountryResolver::inferCountry(link.name, link.server));
      node.ipType = link.ipType;
      node.riskScore = link.riskScore;
      node.ipInfoSource = link.ipSource;
      memberIds.push_back(node.id);
      made.push_back(std::move(node));
    }
    std::vector<Json> recs = records();
    const WallTime now = m_clock.now();
    // The record's id is the current time in microseconds since the epoch. The braces build a JSON
    // object because each inner list is a pair that starts with a string.
    recs.push_back(
        Json{{"id", std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count()},
             {"name", name.trimmed().toStdString()},
             {"url", url.trimmed().toStdString()},
             {"auto_update_interval", interval},
             {"node_ids", memberIds},
             {"updated_at", isoUtc(now).toStdString()}});
    nodes.insert(nodes.end(), made.begin(), made.end());
    SharedResult<> writing = writeSnapshot(std::move(nodes), recs);
    co_await writing;
    // Counts reused and new members alike: five links, of which one is a repeat and two are
    // already stored, give 4 although only 2 nodes are new.
    co_return static_cast<int>(memberIds.size());
  });
  const int count = co_await step;
  co_return count;
}

// Removes the record and the nodes that belong to it alone. With members 1, 2, 3 here and 3, 4 in
// another record, nodes 1 and 2 go and 3 stays.
SharedResult<> NodesService::deleteSubscription(std::int64_t id) {
  std::weak_ptr<bool> alive = m_alive;
  return queued([this, alive, id]() -> QCoro::Task<> {
    if (alive.expired()) co_return;
    std::vector<Json> recs = records();
    std::set<std::int64_t> own;
    std::set<std::int64_t> others;
    for (const Json& record : recs) {
      // A record without a readable id is counted among the others, so its members are protected
      // from the deletion.
      const auto ids = listedIds(record);
      (recordId(record) == id ? own : others).insert(ids.begin(), ids.end());
    }
    bool changed = false;
    std::vector<Node> nodes = normalizedNodes(&changed);
    std::erase_if(nodes, [&](const Node& n) { return own.count(n.id) != 0 && others.count(n.id) == 0; });
    std::erase_if(recs, [&](const Json& record) { return recordId(record) == id; });
    SharedResult<> writing = writeSnapshot(std::move(nodes), recs);
    co_await writing;
  });
}

SharedResult<> NodesService::refreshSubscription(std::int64_t id) {
  return SharedResult<>::run(refreshRun(id));
}

// Downloads the subscription again and merges the links into the stored nodes. Known connections
// keep their ids and test results, failed ones are left out, and members the payload no longer
// lists disappear unless another subscription holds them.
QCoro::Task<> NodesService::refreshRun(std::int64_t id) {
  std::weak_ptr<bool> alive = m_alive;
  QString url;
  bool found = false;
  // Read outside the queue just to learn the URL. The record may change during the download, so
  // the queued step looks it up again and compares the URL.
  for (const Json& record : records()) {
    if (recordId(record) == id) {
      url = textMember(record, "url");
      found = true;
      break;
    }
  }
  if (!found) throw std::runtime_error("Subscription not found");
  QCoro::Task<QList<ParsedNodeLink>> downloading = download(url);
  const QList<ParsedNodeLink> links = co_await downloading;
  if (alive.expired()) co_return;
  SharedResult<> step = queued([this, alive, id, url, links]() -> QCoro::Task<> {
    if (alive.expired()) co_return;
    std::vector<Json> recs = records();
    auto at = std::find_if(recs.begin(), recs.end(), [id](const Json& r) { return recordId(r) == id; });
    // Deleted or re-pointed while the download ran: nothing to merge into.
    if (at == recs.end() || textMember(*at, "url") != url) co_return;
    // A reference into `recs`, so the edits below reach the snapshot. `recs` must not grow or
    // shrink while it is in use.
    Json& record = *at;
    const std::vector<std::int64_t> oldIds = listedIds(record);
    const std::unordered_set<std::int64_t> oldMembers(oldIds.begin(), oldIds.end());
    bool changed = false;
    const std::vector<Node> stored = normalizedNodes(&changed);

    QHash<QString, Node> oldByKey;
    std::vector<Node> oldNodes;
    for (const Node& node : stored) {
      if (oldMembers.count(node.id) == 0) continue;
      oldNodes.push_back(node);
      // Members are indexed by connection key rather than link, so a node whose link text changed,
      // for example by a new name, is still recognized. If two share a key, the later one wins.
      oldByKey.insert(nodeConnectionKey(node), node);
    }
    // Adds the results of the latest tests to the failures remembered earlier. The keys returned
    // here decide below which links are left out.
    QStringList unusableList = rememberUnusableNodes(record, oldNodes);
    std::unordered_set<std::int64_t> otherMembers;
    for (const Json& other : recs) {
      // Compared by address, because `record` is itself an element of `recs`. Counting it among
      // the others would mark all its members as shared.
      if (&other == &record) continue;
      for (std::int64_t member : listedIds(other)) otherMembers.insert(member);
    }
    std::vector<Node> kept;
    QHash<QString, Node> keptByLink;
    for (const Node& node : stored) {
      // Leaves out nodes that belong to this subscription alone. They return below only if the
      // payload still lists them; shared and unrelated nodes stay in any case.
      if (oldMembers.count(node.id) != 0 && otherMembers.count(node.id) == 0) continue;
      kept.push_back(node);
      keptByLink.insert(node.link, node);
    }
    // Taken from all stored nodes, not from `kept`, so a new node cannot receive the id of one
    // that this refresh drops.
    std::int64_t next = maxId(stored) + 1;

    std::vector<Node> candidates;
    QStringList keys;
    candidates.reserve(static_cast<std::size_t>(links.size()));
    for (const ParsedNodeLink& link : links) {
      Node candidate =
          makeNode(0, link, link.name, NodeCountryResolver::inferCountry(link.name, link.server));
      candidate.ipType = link.ipType;
      candidate.riskScore = link.riskScore;
      candidate.ipInfoSource = link.ipSource;
      keys.append(nodeConnectionKey(candidate));
      candidates.push_back(std::move(candidate));
    }
    QSet<QString> unusable(unusableList.begin(), unusableList.end());
    // Failures of every node at once look like an outage of the test, not of
    // the nodes: dropping them all would empty the subscription for good.
    const QSet<QString> payloadKeys(keys.begin(), keys.end());
    QSet<QString> usable = payloadKeys;
    usable.subtract(unusable);
    // If the payload has A and B and the failures are A, B and C, nothing would be usable: A and B
    // are then struck from the list and only C stays. If only A had failed, A would be dropped and
    // B kept.
    if (!payloadKeys.isEmpty() && usable.isEmpty()) {
      unusableList.removeIf([&](const QString& key) { return payloadKeys.contains(key); });
      unusable.clear();
      for (const QString& key : unusableList) unusable.insert(key);
      Json list = Json::array();
      for (const QString& key : unusableList) list.push_back(key.toStdString());
      record["unusable_node_keys"] = list;
    }

    QSet<QString> seenKeys;
    std::unordered_set<std::int64_t> memberIds;
    std::vector<Node> members;
    for (qsizetype i = 0; i < links.size(); ++i) {
      const QString& key = keys[i];
      // Skips links for a connection already taken, so the first of several links with the same
      // key supplies the name and link.
      if (seenKeys.contains(key) || unusable.contains(key)) continue;
      seenKeys.insert(key);
      const ParsedNodeLink& link = links[i];
      Node& candidate = candidates[static_cast<std::size_t>(i)];
      std::optional<Node> match;
      // An earlier member with the same connection is preferred. Otherwise a remaining node with
      // the identical link is reused, which stops a link that another source already brought in
      // from being stored twice.
      if (auto it = oldByKey.constFind(key); it != oldByKey.constEnd()) {
        match = *it;
      } else if (auto kt = keptByLink.constFind(candidate.link); kt != keptByLink.constEnd()) {
        match = *kt;
      }
      Node result;
      if (!match) {
        candidate.id = next++;
        result = candidate;
      } else {
        // Starting from the stored node keeps its id, test results, limits and country. Only name
        // and link follow the payload, and the IP fields do so when the payload carried them.
        result = *match;
        result.name = candidate.name;
        result.link = candidate.link;
        if (link.hasMetadata) {
          result.ipType = link.ipType;
          result.riskScore = link.riskScore;
          result.ipInfoSource = link.ipSource;
        }
      }
      // Two links with different keys can lead to the same stored node, one by key and the other
      // by link. The first keeps it, so an id enters the member list once.
      if (!memberIds.insert(result.id).second) continue;
      members.push_back(std::move(result));
    }

    std::unordered_map<std::int64_t, std::size_t> memberAt;
    for (std::size_t i = 0; i < members.size(); ++i) memberAt.emplace(members[i].id, i);
    std::vector<Node> nodes;
    nodes.reserve(kept.size() + members.size());
    std::unordered_set<std::int64_t> placed;
    // Kept nodes hold their relative order, and those that are also members are replaced on the
    // spot by the merged version. `placed` records them so that the next loop does not append them
    // again.
    for (const Node& node : kept) {
      if (auto it = memberAt.find(node.id); it != memberAt.end()) {
        nodes.push_back(members[it->second]);
        placed.insert(node.id);
      } else {
        nodes.push_back(node);
      }
    }
    Json ids = Json::array();
    for (const Node& member : members) {
      ids.push_back(member.id);
      // Members not placed yet go to the end in payload order. That covers new nodes and also the
      // ones that belonged to this subscription alone.
      if (placed.count(member.id) == 0) nodes.push_back(member);
    }
    record["node_ids"] = ids;
    record["updated_at"] = isoUtc(m_clock.now()).toStdString();
    SharedResult<> writing = writeSnapshot(std::move(nodes), recs);
    co_await writing;
  });
  co_await step;
}

// ---- download -----------------------------------------------------------

SharedResult<QList<ParsedNodeLink>> NodesService::downloadSubscription(const QString& url) {
  return SharedResult<QList<ParsedNodeLink>>::run(download(url));
}

// Tries the proxied route first when the core is connected, then the direct one, with two attempts
// each: at most four requests, or two without the core. The first payload ends the search and is
// parsed once.
QCoro::Task<QList<ParsedNodeLink>> NodesService::download(QString url) {
  std::weak_ptr<bool> alive = m_alive;
  // Read once, so the choice of routes and the flag passed to the final exception agree even if
  // the core connects or stops during the download.
  const bool connected = m_coreConnected && m_coreConnected();
  std::vector<Route> routes;
  if (connected) routes.push_back(Route::proxied);
  routes.push_back(Route::direct);
  QString lastError;
  std::optional<QString> payload;
  for (Route route : routes) {
    for (int attemptNo = 0; attemptNo < 2 && !payload; ++attemptNo) {
      if (attemptNo > 0) {
        // Waits before the second attempt on a route. The first attempt on the next route starts
        // without a pause.
        QCoro::Task<> waiting = m_clock.sleep(kRetryDelay);
        co_await waiting;
        if (alive.expired()) throw SubscriptionHttpError("Request cancelled");
      }
      try {
        QCoro::Task<QString> trying = attempt(url, route);
        QString text = co_await trying;
        payload = std::move(text);
      } catch (const SubscriptionHttpError& e) {
        // Only SubscriptionHttpError leads to another attempt; other exceptions, such as the one
        // for an oversized body, leave the loop at once. Each failure replaces the message before
        // it, so the last one is reported.
        lastError = QString::fromUtf8(e.what());
      }
      if (alive.expired()) throw SubscriptionHttpError("Request cancelled");
    }
    if (payload) break;
  }
  if (!payload) throw SubscriptionDownloadException(connected, lastError);
  QList<ParsedNodeLink> links = parseSubscriptionPayload(*payload);
  // A payload that was received but holds no usable link is an error, so a refresh cannot replace
  // the members of a subscription with nothing.
  if (links.isEmpty()) throw std::runtime_error(kNoNodes);
  co_return links;
}

// Makes one try over one route. URLs managed by the free transport go through its own exchange,
// which calls back for each request it needs; other URLs are fetched with a plain GET.
QCoro::Task<QString> NodesService::attempt(QString url, Route route) {
  std::weak_ptr<bool> alive = m_alive;
  if (m_freeTransport != nullptr && m_freeTransport->isManagedUrl(url)) {
    // The transport calls this whenever it needs a request, possibly after the service is gone.
    // The callback therefore tests `alive` before using `this`, and it keeps the route chosen for
    // this attempt.
    FreeSecureSend send = [this, alive, route](const QString& method, const QString& uri,
                                               const QMap<QString, QString>& headers, const QString& body) {
      if (alive.expired())
        return SharedResult<FreeSecureResponse>::failed(
            std::make_exception_ptr(SubscriptionHttpError("Request cancelled")));
      // Captures nothing and takes all it needs as parameters. These are copied into the coroutine
      // frame, while captures would vanish with this local lambda as soon as the callback returns.
      auto exchange = [](NodesService* self, QString m, QString u, QMap<QString, QString> h, QString b,
                         Route r) -> QCoro::Task<FreeSecureResponse> {
        QCoro::Task<Fetched> fetching = self->fetch(u, r, h, m.toUtf8(), b.toUtf8(), false);
        Fetched fetched = co_await fetching;
        // The status is passed on as received, even outside 200 to 299, so judging it is left to
        // the transport.
        co_return FreeSecureResponse{fetched.status, std::move(fetched.body)};
      };
      return SharedResult<FreeSecureResponse>::run(exchange(this, method, uri, headers, body, route));
    };
    SharedResult<QString> fetching = m_freeTransport->fetchVerifiedSubscription(url, send);
    QString text = co_await fetching;
    co_return text;
  }
  QMap<QString, QString> headers;
  headers.insert(QStringLiteral("Accept"), QString::fromLatin1(kSubscriptionAccept));
  QCoro::Task<Fetched> fetching = fetch(url, route, headers, "GET", {}, true);
  Fetched fetched = co_await fetching;
  // Throwing this type makes download try again, so an answer such as 503 gets a second attempt
  // and then the next route.
  if (fetched.status < 200 || fetched.status > 299)
    throw SubscriptionHttpError(QStringLiteral("HTTP status %1").arg(fetched.status).toStdString());
  co_return QString::fromUtf8(fetched.body);
}

// Sends one request and waits for the whole body within the time and size limits. It throws when
// no usable HTTP answer arrived, but returns any status code, leaving its meaning to the caller.
QCoro::Task<NodesService::Fetched> NodesService::fetch(QString url, Route route,
                                                       QMap<QString, QString> headers, QByteArray method,
                                                       QByteArray body, bool forSubscription) {
  std::weak_ptr<bool> alive = m_alive;
  if (m_disposed) throw SubscriptionHttpError("Request cancelled");
  QNetworkRequest request{QUrl(url)};
  request.setRawHeader("User-Agent", "Zelk Desktop");
  request.setRawHeader("Accept", "*/*");
  for (auto it = headers.cbegin(); it != headers.cend(); ++it)
    request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
  // A subscription download follows redirects, but not from https down to http. For the
  // transport's requests a redirect is not followed and comes back as the answer itself.
  request.setAttribute(
      QNetworkRequest::RedirectPolicyAttribute,
      forSubscription ? QNetworkRequest::NoLessSafeRedirectPolicy : QNetworkRequest::ManualRedirectPolicy);
  QNetworkAccessManager* client = route == Route::proxied ? m_proxied : m_direct;
  QNetworkReply* reply = method == "GET" && body.isEmpty() ? client->get(request)
                                                           : client->sendCustomRequest(request, method, body);
  // The reply can be deleted during the wait, for instance along with its manager. The guard then
  // turns null, while the raw pointer would dangle.
  QPointer<QNetworkReply> guard(reply);
  // Registered before the wait, so that dispose can abort the request while it runs.
  m_inFlight.insert(reply);
  std::shared_ptr<ResponseBody> answer = ResponseBody::read(reply, m_clock,
                                                            {.connect = kConnectTimeout,
                                                             .send = std::nullopt,
                                                             .head = kReceiveTimeout,
                                                             .chunk = kReceiveTimeout,
                                                             .maxBytes = kMaxBodyBytes});
  SharedResult<> done = answer->done();
  co_await done;
  // Must precede the next line, which touches a member: the wait may have ended because the
  // service was destroyed.
  if (alive.expired()) throw SubscriptionHttpError("Request cancelled");
  m_inFlight.remove(reply);
  // The deletion takes place only when control returns to the event loop. The reads from `guard`
  // below are still valid because there is no further wait in between.
  if (guard) guard->deleteLater();
  // Deliberately not a SubscriptionHttpError: another attempt would fetch the same oversized body,
  // and download does not retry on this type.
  if (answer->tooLarge()) throw std::runtime_error("Subscription response is too large");
  if (answer->timedOut()) throw SubscriptionHttpError("Connection timed out");
  if (!answer->finished() || !guard) throw SubscriptionHttpError("Request cancelled");
  const QVariant status = guard->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const auto error = guard->error();
  // Qt numbers connection and proxy errors below ContentAccessDenied (201) and the errors derived
  // from HTTP statuses from there upwards. An unknown host (3) therefore throws, while a 404 (203)
  // passes and is returned with its status.
  if (!status.isValid() || (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)) {
    if (error == QNetworkReply::OperationCanceledError) throw SubscriptionHttpError("Request cancelled");
    throw SubscriptionHttpError(guard->errorString().toStdString());
  }
  co_return Fetched{status.toInt(), answer->bytes()};
}

// ---- tests --------------------------------------------------------------

QCoro::Task<std::vector<Node>> NodesService::nodesForIds(std::vector<std::int64_t> ids) {
  SharedResult<std::vector<Node>> listing = listNodes();
  std::vector<Node> nodes = co_await listing;
  const std::unordered_set<std::int64_t> wanted(ids.begin(), ids.end());
  std::erase_if(nodes, [&](const Node& n) { return wanted.count(n.id) == 0; });
  co_return nodes;
}

SharedResult<std::map<std::int64_t, NodeTestResult>> NodesService::testNodes(std::vector<std::int64_t> ids,
                                                                             PhaseProgress onProgress) {
  return SharedResult<std::map<std::int64_t, NodeTestResult>>::run(
      testNodesRun(std::move(ids), std::move(onProgress)));
}

// Runs the ping test to its end and then the connection test on the same nodes, so the two do not
// disturb each other's timings. Progress starts again from 1 for the second phase.
QCoro::Task<std::map<std::int64_t, NodeTestResult>> NodesService::testNodesRun(std::vector<std::int64_t> ids,
                                                                               PhaseProgress onProgress) {
  std::weak_ptr<bool> alive = m_alive;
  std::map<std::int64_t, NodeTestResult> results;
  QCoro::Task<std::vector<Node>> selecting = nodesForIds(std::move(ids));
  const std::vector<Node> nodes = co_await selecting;
  if (nodes.empty() || alive.expired()) co_return results;
  const QList<Node> list(nodes.begin(), nodes.end());
  const int total = static_cast<int>(nodes.size());
  // A reference of its own keeps the tools alive until both tests have ended, even if the service
  // is destroyed in between.
  std::shared_ptr<NodeTestTools> tools = m_tools;
  // The counter is shared because copying a std::function copies what it captured. A plain int
  // would then be counted separately in each copy.
  auto pingCount = std::make_shared<int>(0);
  QCoro::Task<NodeLatencies> pinging = tools->ping(list, [onProgress, pingCount, total](std::int64_t, int) {
    ++*pingCount;
    if (onProgress) onProgress(NodeTestPhase::ping, *pingCount, total);
  });
  const NodeLatencies pings = co_await pinging;
  auto connectionCount = std::make_shared<int>(0);
  QCoro::Task<NodeLatencies> connecting =
      tools->connection(list, defaultNodeProbeUrl(),
                        [onProgress, connectionCount, total](std::int64_t, int) {
                          ++*connectionCount;
                          if (onProgress) onProgress(NodeTestPhase::connection, *connectionCount, total);
                        },
                        {});
  const NodeLatencies connections = co_await connecting;
  // Gives an entry for each selected node. If a test reported nothing for one, that field keeps
  // its default value.
  for (const Node& node : nodes) {
    NodeTestResult result;
    if (auto it = pings.find(node.id); it != pings.end()) result.pingMs = it->second;
    if (auto it = connections.find(node.id); it != connections.end()) result.connectionMs = it->second;
    results[node.id] = result;
  }
  co_return results;
}

SharedResult<NodeTestResult> NodesService::testNode(std::int64_t id) {
  return SharedResult<NodeTestResult>::run(testNodeRun(id));
}

QCoro::Task<NodeTestResult> NodesService::testNodeRun(std::int64_t id) {
  QCoro::Task<std::map<std::int64_t, NodeTestResult>> testing = testNodesRun({id}, {});
  const auto results = co_await testing;
  auto it = results.find(id);
  // An empty result means that the id is not stored, since a node that was tested has an entry
  // even when its tests failed.
  if (it == results.end()) throw std::runtime_error("Node not found");
  co_return it->second;
}

SharedResult<NodeLatencies> NodesService::testPingNodes(std::vector<std::int64_t> ids,
                                                        CountProgress onProgress) {
  return SharedResult<NodeLatencies>::run(pingRun(std::move(ids), std::move(onProgress)));
}

// Runs just the ping phase and reports how many nodes are done out of the total. An empty
// selection returns before the tools are called.
QCoro::Task<NodeLatencies> NodesService::pingRun(std::vector<std::int64_t> ids, CountProgress onProgress) {
  QCoro::Task<std::vector<Node>> selecting = nodesForIds(std::move(ids));
  const std::vector<Node> nodes = co_await selecting;
  if (nodes.empty()) co_return NodeLatencies{};
  const int total = static_cast<int>(nodes.size());
  auto count = std::make_shared<int>(0);
  std::shared_ptr<NodeTestTools> tools = m_tools;
  QCoro::Task<NodeLatencies> pinging =
      tools->ping(QList<Node>(nodes.begin(), nodes.end()), [onProgress, count, total](std::int64_t, int) {
        ++*count;
        if (onProgress) onProgress(*count, total);
      });
  NodeLatencies results = co_await pinging;
  co_return results;
}

SharedResult<NodeLatencies> NodesService::testConnectionNodes(std::vector<std::int64_t> ids,
                                                              CountProgress onProgress, CancelHandle cancel) {
  return SharedResult<NodeLatencies>::run(
      connectionRun(std::move(ids), defaultNodeProbeUrl(), std::move(onProgress), std::move(cancel)));
}

SharedResult<NodeLatencies> NodesService::testGroupConnectionNodes(std::vector<std::int64_t> ids,
                                                                   const QString& url) {
  // Tests against the caller's URL, with no progress reports and an empty cancel handle, so this
  // run cannot be cancelled from outside.
  return SharedResult<NodeLatencies>::run(connectionRun(std::move(ids), url, {}, {}));
}

QCoro::Task<NodeLatencies> NodesService::connectionRun(std::vector<std::int64_t> ids, QString url,
                                                       CountProgress onProgress, CancelHandle cancel) {
  QCoro::Task<std::vector<Node>> selecting = nodesForIds(std::move(ids));
  const std::vector<Node> nodes = co_await selecting;
  // The cancel may have come while the nodes were being read. Checking here avoids starting a test
  // just to stop it.
  if (nodes.empty() || isCancelled(cancel)) co_return NodeLatencies{};
  const int total = static_cast<int>(nodes.size());
  auto count = std::make_shared<int>(0);
  std::shared_ptr<NodeTestTools> tools = m_tools;
  QCoro::Task<NodeLatencies> connecting = tools->connection(
      QList<Node>(nodes.begin(), nodes.end()), url,
      [onProgress, count, total](std::int64_t, int) {
        ++*count;
        if (onProgress) onProgress(*count, total);
      },
      std::move(cancel));
  NodeLatencies results = co_await connecting;
  co_return results;
}

SharedResult<std::optional<NodeIPBrowserResult>> NodesService::lookupIPInfo(const Node& node) {
  std::shared_ptr<NodeTestTools> tools = m_tools;
  // Without captures the lambda may end before its coroutine does: tools and node are parameters
  // and live in the coroutine frame. The lookup therefore needs nothing from the service once it
  // has started.
  auto run = [](std::shared_ptr<NodeTestTools> t, Node n) -> QCoro::Task<std::optional<NodeIPBrowserResult>> {
    QCoro::Task<std::optional<NodeIPBrowserResult>> looking = t->lookupIPInfo(std::move(n));
    std::optional<NodeIPBrowserResult> result = co_await looking;
    co_return result;
  };
  return SharedResult<std::optional<NodeIPBrowserResult>>::run(run(tools, node));
}

SharedResult<QString> NodesService::resolveCountry(const Node& node) {
  std::shared_ptr<NodeTestTools> tools = m_tools;
  // Takes its arguments as parameters for the same reason as in lookupIPInfo. The code found is
  // returned to the caller and not stored in the node.
  auto run = [](std::shared_ptr<NodeTestTools> t, Node n) -> QCoro::Task<QString> {
    QCoro::Task<QString> resolving = t->resolveCountry(n.name, n.server);
    QString code = co_await resolving;
    co_return code;
  };
  return SharedResult<QString>::run(run(tools, node));
}

}  // namespace zelk
