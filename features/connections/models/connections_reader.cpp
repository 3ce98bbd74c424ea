#include "features/connections/models/connections_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/iso_time.h"
#include "core/base/text.h"

namespace zelk {

namespace {

using Json = nlohmann::ordered_json;

// Values keyed by the bytes they were made from, kept for the answers of the
// last two reads only. One flat table: an answer of thousands of connections
// looks up tens of thousands of texts, and a table of nodes (or two, one per
// read) pays a cache miss per step.
template <typename V>
class TwoReadCache {
 public:
  const V* find(std::string_view key) {
    if (m_slots.empty()) return nullptr;
    const std::size_t hash = std::hash<std::string_view>{}(key);
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = hash & mask; m_slots[i].used; i = (i + 1) & mask) {
      Entry& entry = m_slots[i];
      if (entry.hash == hash && entry.key == key) {
        if (entry.read != m_read) ++m_seen;
        entry.read = m_read;
        return &entry.value;
      }
    }
    return nullptr;
  }
  // For a key that find did not find.
  const V& insert(std::string_view key, V value) {
    if ((m_used + 1) * 2 > m_slots.size()) rebuild(std::max<std::size_t>(16, m_slots.size() * 2), false);
    Entry& entry = place(std::hash<std::string_view>{}(key));
    entry.key.assign(key);
    entry.value = std::move(value);
    entry.read = m_read;
    ++m_used;
    ++m_seen;
    return entry.value;
  }
  // Ends a read. Once what it did not look up makes up half the table, that
  // is forgotten: the table stays within twice the texts of one answer
  // without being rebuilt after every read.
  void turn() {
    if (m_seen * 2 < m_used) {
      std::size_t size = 16;
      while (size < m_seen * 2 + 2) size *= 2;
      rebuild(size, true);
    }
    m_seen = 0;
    ++m_read;
  }

 private:
  struct Entry {
    std::size_t hash = 0;
    std::string key;
    V value{};
    std::uint64_t read = 0;  // the last read that looked it up
    bool used = false;
  };

  Entry& place(std::size_t hash) {
    const std::size_t mask = m_slots.size() - 1;
    std::size_t i = hash & mask;
    while (m_slots[i].used) i = (i + 1) & mask;
    m_slots[i].used = true;
    m_slots[i].hash = hash;
    return m_slots[i];
  }

  void rebuild(std::size_t size, bool forget) {
    std::vector<Entry> old = std::exchange(m_slots, std::vector<Entry>(size));
    m_used = 0;
    for (Entry& entry : old) {
      if (!entry.used || (forget && entry.read != m_read)) continue;
      Entry& moved = place(entry.hash);
      moved.key = std::move(entry.key);
      moved.value = std::move(entry.value);
      moved.read = entry.read;
      ++m_used;
    }
  }

  std::vector<Entry> m_slots;  // a power of two in size, at most half full
  std::size_t m_used = 0;
  std::size_t m_seen = 0;  // entries the current read looked up or added
  std::uint64_t m_read = 1;
};

}  // namespace

struct ConnectionsReader::Memory {
  TwoReadCache<QString> texts;
  TwoReadCache<std::optional<WallTime>> starts;
  std::size_t lastCount = 0;  // connections in the previous answer

  QString text(std::string_view bytes) {
    if (const QString* known = texts.find(bytes)) return *known;
    return texts.insert(bytes, fromUtf8(bytes));
  }
  std::optional<WallTime> start(std::string_view bytes) {
    if (const auto* known = starts.find(bytes)) return *known;
    return starts.insert(bytes, parseIsoTime(fromUtf8(bytes)));
  }
};

namespace {

// One member of an object as the last of its kind left it (a repeated key
// replaces the earlier value, as in a parsed document).
struct Member {
  enum class Kind : unsigned char { absent, null, text, number, boolean, structured };
  Kind kind = Kind::absent;
  QString text;                  // a text, or the compact JSON of a structured value
  Json scalar;                   // a number or a truth value
  std::optional<WallTime> time;  // "start" only

  void reset() { *this = Member{}; }
  bool present() const { return kind != Kind::absent && kind != Kind::null; }

  // The text form of any value; null or absent read as empty.
  QString form() const {
    switch (kind) {
      case Kind::text:
      case Kind::structured:
        return text;
      case Kind::number:
      case Kind::boolean:
        return fromUtf8(scalar.dump());
      default:
        return {};
    }
  }
};

[[noreturn]] void readerWrongType(const char* member, const char* expected) {
  throw ConnectionFormatError(std::string("connections answer: \"") + member + "\" is not " + expected);
}

QString strictText(const Member& m, const char* name) {
  if (!m.present()) return {};
  if (m.kind != Member::Kind::text) readerWrongType(name, "a text");
  return m.text;
}

std::int64_t strictCount(const Member& m, const char* name) {
  if (!m.present()) return 0;
  if (m.kind != Member::Kind::number) readerWrongType(name, "a number");
  return truncatedCount(m.scalar);
}

QString firstNonEmptyForm(std::initializer_list<const Member*> members) {
  for (const Member* m : members) {
    if (!m->present()) continue;
    QString trimmed = m->form().trimmed();
    if (!trimmed.isEmpty()) return trimmed;
  }
  return {};
}

std::int64_t processIdOf(std::initializer_list<const Member*> members) {
  for (const Member* m : members) {
    if (m->kind == Member::Kind::absent) continue;
    if (m->kind == Member::Kind::number) return truncatedCount(m->scalar);
    bool ok = false;
    const qlonglong parsed = m->form().trimmed().toLongLong(&ok);
    if (ok) return parsed;
  }
  return 0;
}

enum class Slot : unsigned char {
  // metadata
  network,
  host,
  destinationIP,
  destinationPort,
  processPath,
  processPathSnake,
  processPathKebab,
  process,
  processName,
  processNameSnake,
  processId,
  processID,
  pid,
  // connection
  id,
  upload,
  download,
  start,
  rule,
  rulePayload,
  count
};

constexpr std::size_t kMetadataSlots = static_cast<std::size_t>(Slot::id);

struct NamedSlot {
  std::string_view name;
  Slot slot;
};

constexpr NamedSlot kMetadataNames[] = {
    {"network", Slot::network},
    {"host", Slot::host},
    {"destinationIP", Slot::destinationIP},
    {"destinationPort", Slot::destinationPort},
    {"processPath", Slot::processPath},
    {"process_path", Slot::processPathSnake},
    {"process-path", Slot::processPathKebab},
    {"process", Slot::process},
    {"processName", Slot::processName},
    {"process_name", Slot::processNameSnake},
    {"processId", Slot::processId},
    {"processID", Slot::processID},
    {"pid", Slot::pid},
};

constexpr NamedSlot kConnectionNames[] = {
    {"id", Slot::id},       {"upload", Slot::upload}, {"download", Slot::download},
    {"start", Slot::start}, {"rule", Slot::rule},     {"rulePayload", Slot::rulePayload},
};

template <std::size_t N>
std::optional<Slot> slotNamed(const NamedSlot (&names)[N], std::string_view key) {
  for (const NamedSlot& named : names) {
    if (named.name == key) return named.slot;
  }
  return std::nullopt;
}

// Where a container's kind tells how its inner values are read.
enum class Level : unsigned char { top, list, connection, metadata, chains, skipped };

// What the next value is, set by the key before it or the list around it.
enum class Target : unsigned char {
  none,
  connections,
  downloadTotal,
  uploadTotal,
  listEntry,
  slot,
  chains,
  chainEntry,
  metadata,
};

// The answer's SAX events read into members; connections are settled as each
// one's object ends. Errors wait for the end: a later repeated key may still
// replace the faulty value, and a syntax error anywhere makes the whole answer
// unreadable rather than faulty.
class AnswerHandler {
 public:
  AnswerHandler(ConnectionsReader::Memory& memory, WallTime now) : m_memory(memory), m_now(now) {
    // Growing the list step by step would move every record several times.
    m_connections.reserve(memory.lastCount);
  }

  bool isObject() const { return m_isObject; }

  ConnectionsSnapshot result() {
    if (present(m_listKind) && !m_listIsArray) readerWrongType("connections", "a list");
    if (!m_listError.empty()) throw ConnectionFormatError(m_listError);
    ConnectionsSnapshot snapshot;
    snapshot.connections = std::move(m_connections);
    snapshot.downloadTotal = strictCount(m_downloadTotal, "downloadTotal");
    snapshot.uploadTotal = strictCount(m_uploadTotal, "uploadTotal");
    return snapshot;
  }

  // ---- the SAX interface ----

  bool null() { return scalar(Member::Kind::null, Json()); }
  bool boolean(bool value) { return scalar(Member::Kind::boolean, Json(value)); }
  bool number_integer(Json::number_integer_t value) { return scalar(Member::Kind::number, Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return scalar(Member::Kind::number, Json(value)); }
  bool number_float(Json::number_float_t value, const std::string&) {
    return scalar(Member::Kind::number, Json(value));
  }
  bool binary(Json::binary_t&) { return scalar(Member::Kind::structured, Json()); }

  bool string(std::string& value) {
    if (m_capture) return m_capture->string(value);
    switch (m_target) {
      case Target::slot: {
        Member& m = slot(m_slot);
        setMember(m, Member::Kind::text, Json());
        if (m_slot == Slot::start) {
          m.time = m_memory.start(value);
        } else {
          m.text = recentText(m_recent[static_cast<std::size_t>(m_slot)], value);
        }
        break;
      }
      case Target::chainEntry:
        m_chains.append(recentText(m_recentChain, value));
        break;
      default:
        return scalar(Member::Kind::text, Json());
    }
    return true;
  }

  bool start_object(std::size_t size) {
    if (m_capture) return enterCapture(&Capture::start_object, size);
    if (m_levels.empty()) {
      m_isObject = true;
      enter(Level::top);
      return true;
    }
    switch (m_target) {
      case Target::listEntry:
        m_members.fill({});
        setChains(Member::Kind::absent, false);
        setMetadata(Member::Kind::absent, false);
        enter(Level::connection);
        return true;
      case Target::metadata:
        setMetadata(Member::Kind::structured, true);
        enter(Level::metadata);
        return true;
      default:
        return structuredInPlace(&Capture::start_object, size);
    }
  }

  bool start_array(std::size_t size) {
    if (m_capture) return enterCapture(&Capture::start_array, size);
    if (m_levels.empty()) {
      skipInner();
      return true;
    }
    switch (m_target) {
      case Target::connections:
        setList(Member::Kind::structured, true);
        m_levels.push_back(Level::list);
        m_target = Target::listEntry;
        return true;
      case Target::chains:
        setChains(Member::Kind::structured, true);
        m_levels.push_back(Level::chains);
        m_target = Target::chainEntry;
        return true;
      default:
        return structuredInPlace(&Capture::start_array, size);
    }
  }

  bool key(std::string& name) {
    if (m_capture) return m_capture->key(name);
    m_target = Target::none;
    switch (m_levels.back()) {
      case Level::top:
        if (name == "connections") m_target = Target::connections;
        if (name == "downloadTotal") m_target = Target::downloadTotal;
        if (name == "uploadTotal") m_target = Target::uploadTotal;
        break;
      case Level::connection:
        if (name == "chains") {
          m_target = Target::chains;
        } else if (name == "metadata") {
          m_target = Target::metadata;
        } else if (auto found = slotNamed(kConnectionNames, name)) {
          m_target = Target::slot;
          m_slot = *found;
        }
        break;
      case Level::metadata:
        if (auto found = slotNamed(kMetadataNames, name)) {
          m_target = Target::slot;
          m_slot = *found;
        }
        break;
      default:
        break;
    }
    return true;
  }

  bool end_object() { return leave(&Capture::end_object); }
  bool end_array() { return leave(&Capture::end_array); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  using Capture = nlohmann::detail::json_sax_dom_parser<Json>;

  static bool present(Member::Kind kind) {
    return kind != Member::Kind::absent && kind != Member::Kind::null;
  }

  static bool isFormSlot(Slot s) {
    return s == Slot::destinationPort || (s >= Slot::processPath && s <= Slot::pid);
  }

  Member& slot(Slot s) { return m_members[static_cast<std::size_t>(s)]; }

  // The last text read for one member. Neighbouring connections often share
  // a member's text (network, rule, outbound, process): comparing with the
  // last one spares most look-ups in the memory. Each text's first
  // appearance in an answer still goes through the memory, which keeps it
  // for the next answer.
  struct RecentText {
    std::string bytes;
    QString text;
    bool known = false;
  };

  QString recentText(RecentText& recent, const std::string& value) {
    if (recent.known && recent.bytes == value) return recent.text;
    recent.text = m_memory.text(value);
    recent.bytes = value;
    recent.known = true;
    return recent.text;
  }

  // A new value for a member that a repeated key may give again.
  void setList(Member::Kind kind, bool isArray) {
    m_listKind = kind;
    m_listIsArray = isArray;
    m_connections.clear();
    m_listError.clear();
  }
  void setChains(Member::Kind kind, bool isArray) {
    m_chainsKind = kind;
    m_chainsIsArray = isArray;
    m_chains.clear();
  }
  void setMetadata(Member::Kind kind, bool isObject) {
    for (std::size_t i = 0; i < kMetadataSlots; ++i) m_members[i].reset();
    m_metadataKind = kind;
    m_metadataIsObject = isObject;
  }
  void setMember(Member& m, Member::Kind kind, Json value) {
    m.reset();
    m.kind = kind;
    m.scalar = std::move(value);
  }
  Member& total() { return m_target == Target::downloadTotal ? m_downloadTotal : m_uploadTotal; }

  // An object's values get their targets from their keys.
  void enter(Level level) {
    m_levels.push_back(level);
    m_target = Target::none;
  }
  // Nothing inside a skipped value is read.
  void skipInner() { enter(Level::skipped); }

  // A scalar value where the target expects it, or a wrong kind noted.
  bool scalar(Member::Kind kind, Json value) {
    if (m_capture) {
      if (kind == Member::Kind::null) return m_capture->null();
      if (kind == Member::Kind::boolean) return m_capture->boolean(value.get<bool>());
      return m_capture->handleScalar(std::move(value));
    }
    switch (m_target) {
      case Target::slot:
        setMember(slot(m_slot), kind, std::move(value));
        break;
      case Target::connections:
        setList(kind, false);
        break;
      case Target::downloadTotal:
      case Target::uploadTotal:
        setMember(total(), kind, std::move(value));
        break;
      case Target::chains:
        setChains(kind, false);
        break;
      case Target::metadata:
        setMetadata(kind, false);
        break;
      default:
        break;
    }
    if (m_levels.empty()) m_isObject = false;
    return true;
  }

  // An object or list where the target expects a scalar or nothing; a member
  // read in its text form keeps the value's JSON.
  bool structuredInPlace(bool (Capture::*start)(std::size_t), std::size_t size) {
    if (m_target == Target::slot && isFormSlot(m_slot)) return beginCapture(start, size);
    switch (m_target) {
      case Target::slot:
        setMember(slot(m_slot), Member::Kind::structured, Json());
        break;
      case Target::connections:
        setList(Member::Kind::structured, false);
        break;
      case Target::downloadTotal:
      case Target::uploadTotal:
        setMember(total(), Member::Kind::structured, Json());
        break;
      case Target::chains:
        setChains(Member::Kind::structured, false);
        break;
      case Target::metadata:
        setMetadata(Member::Kind::structured, false);
        break;
      default:
        break;
    }
    skipInner();
    return true;
  }

  // ---- values kept whole (the text form of a structured member) ----

  // Gives access to the document builder's scalar entry point.
  struct CaptureParser : Capture {
    using Capture::Capture;
    bool handleScalar(Json value) {
      switch (value.type()) {
        case Json::value_t::number_integer:
          return number_integer(value.get<Json::number_integer_t>());
        case Json::value_t::number_unsigned:
          return number_unsigned(value.get<Json::number_unsigned_t>());
        case Json::value_t::number_float:
          return number_float(value.get<Json::number_float_t>(), {});
        default:
          return null();
      }
    }
  };

  bool beginCapture(bool (Capture::*start)(std::size_t), std::size_t size) {
    m_captured = Json();
    m_capture = std::make_unique<CaptureParser>(m_captured, false);
    m_captureDepth = 1;
    return ((*m_capture).*start)(size);
  }

  bool enterCapture(bool (Capture::*start)(std::size_t), std::size_t size) {
    ++m_captureDepth;
    return ((*m_capture).*start)(size);
  }

  bool leave(bool (Capture::*end)()) {
    if (m_capture) {
      const bool ok = ((*m_capture).*end)();
      if (--m_captureDepth == 0) {
        m_capture.reset();
        Member& m = slot(m_slot);
        setMember(m, Member::Kind::structured, Json());
        m.text = fromUtf8(m_captured.dump());
      }
      return ok;
    }
    const Level left = m_levels.back();
    m_levels.pop_back();
    if (left == Level::connection) settleConnection();
    // Inside a list the next value is the list's next entry.
    m_target = Target::none;
    if (!m_levels.empty()) {
      if (m_levels.back() == Level::list) m_target = Target::listEntry;
      if (m_levels.back() == Level::chains) m_target = Target::chainEntry;
    }
    return true;
  }

  void settleConnection() {
    try {
      m_connections.push_back(connection());
    } catch (const ConnectionFormatError& e) {
      if (m_listError.empty()) m_listError = e.what();
    }
  }

  Connection connection() const {
    const auto m = [this](Slot s) -> const Member& { return m_members[static_cast<std::size_t>(s)]; };
    if (present(m_metadataKind) && !m_metadataIsObject) readerWrongType("metadata", "an object");
    Connection c;
    c.id = strictText(m(Slot::id), "id");
    if (m(Slot::network).present()) c.network = strictText(m(Slot::network), "network");
    c.host = strictText(m(Slot::host), "host");
    c.destinationIP = strictText(m(Slot::destinationIP), "destinationIP");
    c.destinationPort = m(Slot::destinationPort).form();
    c.setProcess(
        firstNonEmptyForm({&m(Slot::processPath), &m(Slot::processPathSnake), &m(Slot::processPathKebab)}),
        firstNonEmptyForm({&m(Slot::process), &m(Slot::processName), &m(Slot::processNameSnake)}));
    c.pid = processIdOf({&m(Slot::processId), &m(Slot::processID), &m(Slot::pid)});
    c.upload = strictCount(m(Slot::upload), "upload");
    c.download = strictCount(m(Slot::download), "download");
    c.start = m(Slot::start).time.value_or(m_now);
    if (present(m_chainsKind)) {
      if (!m_chainsIsArray) readerWrongType("chains", "a list");
      c.chains = m_chains;
    }
    c.rule = strictText(m(Slot::rule), "rule");
    c.rulePayload = strictText(m(Slot::rulePayload), "rulePayload");
    return c;
  }

  ConnectionsReader::Memory& m_memory;
  WallTime m_now;
  bool m_isObject = false;
  std::vector<Level> m_levels;
  Target m_target = Target::none;
  Slot m_slot = Slot::id;

  std::vector<Connection> m_connections;
  Member::Kind m_listKind = Member::Kind::absent;
  bool m_listIsArray = false;
  std::string m_listError;
  Member m_downloadTotal;
  Member m_uploadTotal;

  std::array<Member, static_cast<std::size_t>(Slot::count)> m_members;
  Member::Kind m_metadataKind = Member::Kind::absent;
  bool m_metadataIsObject = false;
  Member::Kind m_chainsKind = Member::Kind::absent;
  bool m_chainsIsArray = false;
  QStringList m_chains;
  std::array<RecentText, static_cast<std::size_t>(Slot::count)> m_recent;
  RecentText m_recentChain;

  std::unique_ptr<CaptureParser> m_capture;
  Json m_captured;
  int m_captureDepth = 0;
};

}  // namespace

ConnectionsReader::ConnectionsReader() : m_memory(std::make_unique<Memory>()) {}

ConnectionsReader::~ConnectionsReader() = default;

ConnectionsSnapshot ConnectionsReader::read(std::string_view answer, WallTime now) {
  AnswerHandler handler(*m_memory, now);
  const bool parsed = Json::sax_parse(answer.begin(), answer.end(), &handler);
  m_memory->texts.turn();
  m_memory->starts.turn();
  if (!parsed || !handler.isObject()) return {};
  ConnectionsSnapshot snapshot = handler.result();
  m_memory->lastCount = snapshot.connections.size();
  return snapshot;
}

}  // namespace zelk
