/*
 * Reads the core's connections answer into plain records and answers questions about their route
 * and target. ConnectionsSnapshot::fromJson walks the list and hands each object to
 * Connection::fromJson, which relies on the small readers below. Missing and null members take
 * defaults, while a wrong type in a strictly read member throws and so abandons the whole
 * snapshot. Process details and the port are read leniently, in whatever JSON type they come. The
 * route questions look only at the first chain entry.
 */
#include "features/connections/models/connection.h"

#include <cmath>
#include <limits>

#include "core/base/iso_time.h"
#include "core/base/text.h"

namespace zelk {

// A default-made ConnectionList has no storage, so items() needs a vector that outlives the call.
// Being one shared object, it also gives begin() and end() iterators of the same vector.
const std::vector<Connection>& ConnectionList::emptyList() {
  static const std::vector<Connection> none;
  return none;
}

namespace {

using Json = nlohmann::ordered_json;

// Serves both as display text and as the marker by which isProxied recognises a connection without
// a chain.
const QString kNone = QStringLiteral("\u2014");

[[noreturn]] void wrongType(const char* member, const char* expected) {
  throw ConnectionFormatError(std::string("connections answer: \"") + member + "\" is not " + expected);
}

// Folds "missing" and "null" into one case for the callers. The pointer leads into `map` and is
// good only while that lives unchanged.
const Json* member(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return nullptr;
  return &*it;
}

QString text(const Json& map, const char* key) {
  const Json* value = member(map, key);
  if (value == nullptr) return {};
  if (!value->is_string()) wrongType(key, "a text");
  return fromUtf8(value->get_ref<const std::string&>());
}

std::int64_t count(const Json& map, const char* key) {
  const Json* value = member(map, key);
  if (value == nullptr) return 0;
  if (!value->is_number()) wrongType(key, "a number");
  return truncatedCount(*value);
}

// The text form of any JSON value; null reads as absent.
QString textForm(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return fromUtf8(value.get_ref<const std::string&>());
  // A port given as the number 443 becomes "443". Strings are handled before this, since dump
  // would put quotes around them.
  return fromUtf8(value.dump());
}

// The order of the keys is their priority. A blank value does not hide a later key: with
// processPath "  " and process_path "/bin/a" the result is "/bin/a".
QString firstNonEmpty(const Json& metadata, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json* value = member(metadata, key);
    if (value == nullptr) continue;
    const QString trimmed = textForm(*value).trimmed();
    if (!trimmed.isEmpty()) return trimmed;
  }
  return {};
}

// A number under an earlier key ends the search, even 0, while text that does not parse moves on
// to the next key: processId "" with pid 812 gives 812.
std::int64_t processId(const Json& metadata) {
  for (const char* key : {"processId", "processID", "pid"}) {
    auto it = metadata.find(key);
    if (it == metadata.end()) continue;
    if (it->is_number()) return truncatedCount(*it);
    bool ok = false;
    const qlonglong parsed = textForm(*it).trimmed().toLongLong(&ok);
    if (ok) return parsed;
  }
  return 0;
}

bool looksLikePath(const QString& value) {
  return value.contains(QLatin1Char('\\')) || value.contains(QLatin1Char('/'));
}

// Takes a copy because it rewrites the separators: "C:\Apps\a.exe" becomes "C:/Apps/a.exe" and
// yields "a.exe". A path ending in a separator yields an empty name.
QString baseName(QString path) {
  path.replace(QLatin1Char('\\'), QLatin1Char('/'));
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? path : path.mid(slash + 1);
}

}  // namespace

std::int64_t truncatedCount(const Json& number) {
  // The library counts unsigned values as integers too, so they are excluded here; one above the
  // signed maximum would not survive this conversion.
  if (number.is_number_integer() && !number.is_number_unsigned()) return number.get<std::int64_t>();
  if (number.is_number_unsigned()) {
    const auto value = number.get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return value > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(value);
  }
  const double value = std::trunc(number.get<double>());
  // Must come before the range tests: every comparison with NaN is false, so it would otherwise
  // reach the cast.
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or past it does not fit.
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, because -2^63 itself still fits.
  if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

Connection Connection::fromJson(const Json& map, WallTime now) {
  // Static, so the metadata reference stays valid and an absent object needs no special case in
  // the reads below.
  static const Json kEmptyObject = Json::object();
  const Json* metadataValue = member(map, "metadata");
  if (metadataValue != nullptr && !metadataValue->is_object()) wrongType("metadata", "an object");
  const Json& metadata = metadataValue != nullptr ? *metadataValue : kEmptyObject;

  Connection c;
  c.id = text(map, "id");
  // Not read through text(), which would replace the default "tcp" with an empty string when the
  // member is missing.
  if (const Json* network = member(metadata, "network"); network != nullptr) {
    if (!network->is_string()) wrongType("network", "a text");
    c.network = fromUtf8(network->get_ref<const std::string&>());
  }
  c.host = text(metadata, "host");
  c.destinationIP = text(metadata, "destinationIP");
  if (auto it = metadata.find("destinationPort"); it != metadata.end()) c.destinationPort = textForm(*it);
  c.setProcess(firstNonEmpty(metadata, {"processPath", "process_path", "process-path"}),
               firstNonEmpty(metadata, {"process", "processName", "process_name"}));
  c.pid = processId(metadata);
  c.upload = count(map, "upload");
  c.download = count(map, "download");
  c.start = now;
  // The one top-level member whose wrong type is tolerated: anything but a readable time leaves
  // `now` in place.
  if (const Json* start = member(map, "start"); start != nullptr && start->is_string()) {
    if (auto parsed = parseIsoTime(fromUtf8(start->get_ref<const std::string&>()))) c.start = *parsed;
  }
  if (const Json* chains = member(map, "chains"); chains != nullptr) {
    if (!chains->is_array()) wrongType("chains", "a list");
    for (const Json& entry : *chains) {
      // Entries that are not text are skipped and the rest keep their order, which matters because
      // the first one kept is the outbound.
      if (entry.is_string()) c.chains.append(fromUtf8(entry.get_ref<const std::string&>()));
    }
  }
  c.rule = text(map, "rule");
  c.rulePayload = text(map, "rulePayload");
  return c;
}

void Connection::setProcess(QString path, QString name) {
  processPath = std::move(path);
  // Copied, not moved, as the next line still examines the name. With no path and the name
  // "/usr/bin/curl", the path becomes that text and the process "curl".
  if (processPath.isEmpty() && looksLikePath(name)) processPath = name;
  // When both are paths, the name is taken from processPath, not from the name given.
  if (name.isEmpty() || looksLikePath(name)) name = baseName(processPath);
  process = std::move(name);
}

// Sets the fields independently, without the derivation in setProcess. An absent change keeps the
// old value; a present but empty one clears it.
Connection Connection::copyWithProcess(const ProcessChanges& changes) const {
  Connection copy = *this;
  if (changes.process) copy.process = *changes.process;
  if (changes.processPath) copy.processPath = *changes.processPath;
  if (changes.iconPath) copy.iconPath = *changes.iconPath;
  return copy;
}

QString Connection::outbound() const { return chains.isEmpty() ? kNone : chains.first(); }

bool upperCasedEquals(const QString& text, QLatin1String upper) {
  // Routes are asked of every connection on every refresh: plain ASCII text
  // (nearly every outbound) is compared without an upper-cased copy.
  for (const QChar c : text) {
    // One such character sends the whole text to toUpper, which may change its length ("ß" becomes
    // "SS"); hence the size test comes only after this loop.
    if (c.unicode() >= 0x80) return text.toUpper() == upper;
  }
  if (text.size() != upper.size()) return false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    char16_t c = text[i].unicode();
    // For example 'd' (100) less 32 is 'D' (68).
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - (u'a' - u'A'));
    if (c != upper[i].unicode()) return false;
  }
  return true;
}

bool Connection::outboundIs(QLatin1String upper) const {
  return upperCasedEquals(chains.isEmpty() ? kNone : chains.first(), upper);
}

bool Connection::isRejected() const { return outboundIs(QLatin1String("REJECT")); }

bool Connection::isDirect() const { return outboundIs(QLatin1String("DIRECT")); }

// Whatever remains: a first entry that is neither DIRECT nor REJECT. Without a chain all three
// route questions answer false, so such a connection appears only under the "all" filter.
bool Connection::isProxied() const {
  const QString& out = chains.isEmpty() ? kNone : chains.first();
  return out != kNone && !upperCasedEquals(out, QLatin1String("DIRECT")) &&
         !upperCasedEquals(out, QLatin1String("REJECT"));
}

QString Connection::targetHost() const {
  if (host.isEmpty()) return kNone;
  if (destinationPort.isEmpty()) return host;
  return host + QLatin1Char(':') + destinationPort;
}

QString Connection::targetIp() const {
  if (destinationIP.isEmpty()) return kNone;
  if (destinationPort.isEmpty()) return destinationIP;
  // Brackets keep an IPv6 address apart from its port: "2001:db8::1" with 443 gives
  // "[2001:db8::1]:443".
  const QString address = destinationIP.contains(QLatin1Char(':'))
                              ? QLatin1Char('[') + destinationIP + QLatin1Char(']')
                              : destinationIP;
  return address + QLatin1Char(':') + destinationPort;
}

ConnectionsSnapshot ConnectionsSnapshot::fromJson(const Json& map, WallTime now) {
  if (!map.is_object()) throw ConnectionFormatError("connections answer is not an object");
  ConnectionsSnapshot snapshot;
  if (const Json* list = member(map, "connections"); list != nullptr) {
    if (!list->is_array()) wrongType("connections", "a list");
    snapshot.connections.reserve(list->size());
    for (const Json& item : *list) {
      // Items that are not objects are passed over, but an object with a wrongly typed member
      // throws out of the whole read. The shared `now` gives records without a start the same
      // time.
      if (item.is_object()) snapshot.connections.push_back(Connection::fromJson(item, now));
    }
  }
  snapshot.downloadTotal = count(map, "downloadTotal");
  snapshot.uploadTotal = count(map, "uploadTotal");
  return snapshot;
}

// The totals are carried over as the core reported them and are not recomputed from the new list.
ConnectionsSnapshot ConnectionsSnapshot::copyWithConnections(std::vector<Connection> list) const {
  ConnectionsSnapshot copy;
  copy.connections = std::move(list);
  copy.downloadTotal = downloadTotal;
  copy.uploadTotal = uploadTotal;
  return copy;
}

bool matches(ConnectionFilter filter, const Connection& connection) {
  switch (filter) {
    case ConnectionFilter::all:
      return true;
    case ConnectionFilter::proxy:
      return connection.isProxied();
    case ConnectionFilter::direct:
      return connection.isDirect();
    case ConnectionFilter::reject:
      return connection.isRejected();
  }
  // Reached only by a value outside the enumerators, each of which returns above.
  return false;
}

}  // namespace zelk
