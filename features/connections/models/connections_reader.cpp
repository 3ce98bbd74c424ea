#include "features/connections/models/connections_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <simdjson.h>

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

namespace dom = simdjson::dom;

struct ConnectionsReader::Memory {
  TwoReadCache<QString> texts;
  TwoReadCache<std::optional<WallTime>> starts;
  std::size_t lastCount = 0;  // connections in the previous answer
  // Kept across answers with the document it fills (see reserveFor).
  dom::parser parser;
  dom::document document;
  // The answer copied with the spare bytes the parser may read past its end.
  std::vector<char> padded;

  QString text(std::string_view bytes) {
    if (const QString* known = texts.find(bytes)) return *known;
    return texts.insert(bytes, fromUtf8(bytes));
  }
  // Left alone, the copy and the parser's buffers would be made again,
  // exactly to size, for every answer a little longer than the longest so
  // far: fresh memory of several times the answer, touched page by page,
  // which costs more than reading it. Room for half as much again is only
  // address space until used, and answers, whose counters only grow, fit
  // it for a long time.
  void reserveFor(std::size_t bytes) {
    if (bytes <= parser.capacity() && bytes <= document.capacity() &&
        bytes + simdjson::SIMDJSON_PADDING <= padded.capacity()) {
      return;
    }
    constexpr std::size_t kStep = 64 * 1024;
    std::size_t room = bytes + bytes / 2;
    room = (room + kStep - 1) / kStep * kStep;
    room = std::min(room, std::max(bytes, parser.max_capacity()));
    // Reserved while empty: growing it in place would first copy the last
    // answer across.
    if (padded.capacity() < bytes + simdjson::SIMDJSON_PADDING) {
      padded.clear();
      padded.reserve(room + simdjson::SIMDJSON_PADDING);
    }
    // A failure leaves the buffers too small: the parse then sizes them itself.
    if (document.capacity() < room && document.allocate(room) != simdjson::SUCCESS) return;
    if (parser.capacity() < room && parser.allocate(room) != simdjson::SUCCESS) return;
  }
  std::optional<WallTime> start(std::string_view bytes) {
    if (const auto* known = starts.find(bytes)) return *known;
    return starts.insert(bytes, parseIsoTime(fromUtf8(bytes)));
  }
};

namespace {

// One member's value as the last of its kind left it (a repeated key replaces
// the earlier value, as in a parsed document); empty when the member is absent.
using Value = std::optional<dom::element>;

bool isPresent(const Value& v) { return v && !v->is_null(); }

bool isKind(const Value& v, dom::element_type kind) { return v && v->type() == kind; }

bool isNumber(const Value& v) { return v && v->is_number(); }

// A number as a parsed document holds it: integers from zero up unsigned.
Json numberOf(dom::element e) {
  switch (e.type()) {
    case dom::element_type::INT64: {
      const std::int64_t n = e.get_int64().value_unsafe();
      return n >= 0 ? Json(static_cast<std::uint64_t>(n)) : Json(n);
    }
    case dom::element_type::UINT64:
      return Json(e.get_uint64().value_unsafe());
    default:
      return Json(e.get_double().value_unsafe());
  }
}

// A value as a parsed document holds it: a repeated key keeps the place of its
// first appearance and the value of its last.
Json documentOf(dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      Json list = Json::array();
      const dom::array items = e.get_array().value_unsafe();
      for (dom::element item : items) list.push_back(documentOf(item));
      return list;
    }
    case dom::element_type::OBJECT: {
      Json map = Json::object();
      const dom::object fields = e.get_object().value_unsafe();
      for (dom::key_value_pair field : fields) {
        map[std::string(field.key)] = documentOf(field.value);
      }
      return map;
    }
    case dom::element_type::STRING:
      return Json(std::string(e.get_string().value_unsafe()));
    case dom::element_type::BOOL:
      return Json(e.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE:
      return Json();
    default:
      return numberOf(e);
  }
}

[[noreturn]] void readerWrongType(const char* member, const char* expected) {
  throw ConnectionFormatError(std::string("connections answer: \"") + member + "\" is not " + expected);
}

std::int64_t strictCount(const Value& v, const char* name) {
  if (!isPresent(v)) return 0;
  if (!isNumber(v)) readerWrongType(name, "a number");
  return truncatedCount(numberOf(*v));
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

constexpr std::size_t kSlots = static_cast<std::size_t>(Slot::count);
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

// Turns a parsed answer into a snapshot, taking texts and start times from
// the reader's memory.
class AnswerWalk {
 public:
  AnswerWalk(ConnectionsReader::Memory& memory, WallTime now) : m_memory(memory), m_now(now) {}

  ConnectionsSnapshot snapshot(dom::object top) {
    Value list;
    Value downloadTotal;
    Value uploadTotal;
    for (dom::key_value_pair field : top) {
      if (field.key == "connections") list = field.value;
      if (field.key == "downloadTotal") downloadTotal = field.value;
      if (field.key == "uploadTotal") uploadTotal = field.value;
    }
    ConnectionsSnapshot snapshot;
    if (isPresent(list)) {
      if (!isKind(list, dom::element_type::ARRAY)) readerWrongType("connections", "a list");
      const dom::array entries = list->get_array().value_unsafe();
      // Growing the list step by step would move every record several times.
      snapshot.connections.reserve(std::max(m_memory.lastCount, entries.size()));
      for (dom::element entry : entries) {
        if (entry.is_object()) snapshot.connections.push_back(connection(entry.get_object().value_unsafe()));
      }
    }
    snapshot.downloadTotal = strictCount(downloadTotal, "downloadTotal");
    snapshot.uploadTotal = strictCount(uploadTotal, "uploadTotal");
    return snapshot;
  }

 private:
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

  QString recentText(RecentText& recent, std::string_view value) {
    if (recent.known && recent.bytes == value) return recent.text;
    recent.text = m_memory.text(value);
    recent.bytes.assign(value);
    recent.known = true;
    return recent.text;
  }

  QString strictText(Slot s, const char* name) {
    const Value& v = m_values[static_cast<std::size_t>(s)];
    if (!isPresent(v)) return {};
    if (!isKind(v, dom::element_type::STRING)) readerWrongType(name, "a text");
    return recentText(m_recent[static_cast<std::size_t>(s)], v->get_string().value_unsafe());
  }

  // The text form of any value; null or absent read as empty.
  QString form(Slot s) {
    const Value& v = m_values[static_cast<std::size_t>(s)];
    if (!isPresent(v)) return {};
    if (isKind(v, dom::element_type::STRING)) {
      return recentText(m_recent[static_cast<std::size_t>(s)], v->get_string().value_unsafe());
    }
    return fromUtf8(documentOf(*v).dump());
  }

  QString firstNonEmptyForm(std::initializer_list<Slot> candidates) {
    for (Slot s : candidates) {
      QString trimmed = form(s).trimmed();
      if (!trimmed.isEmpty()) return trimmed;
    }
    return {};
  }

  std::int64_t processIdOf(std::initializer_list<Slot> candidates) {
    for (Slot s : candidates) {
      const Value& v = m_values[static_cast<std::size_t>(s)];
      if (!v) continue;
      if (isNumber(v)) return truncatedCount(numberOf(*v));
      bool ok = false;
      const qlonglong parsed = form(s).trimmed().toLongLong(&ok);
      if (ok) return parsed;
    }
    return 0;
  }

  // A few routes serve thousands of connections: each of the last lists
  // read is shared by the connections that take it again instead of each
  // making one of its own.
  struct RecentChains {
    std::vector<std::string> bytes;
    QStringList chains;
  };

  static bool sameLinks(const std::vector<std::string>& bytes, dom::array links) {
    std::size_t n = 0;
    for (dom::element link : links) {
      if (!link.is_string()) continue;
      if (n >= bytes.size() || bytes[n] != link.get_string().value_unsafe()) return false;
      ++n;
    }
    return n == bytes.size();
  }

  QStringList chainsOf(dom::array links) {
    for (const RecentChains& recent : m_recentChains) {
      if (!recent.bytes.empty() && sameLinks(recent.bytes, links)) return recent.chains;
    }
    QStringList chains;
    std::vector<std::string> bytes;
    for (dom::element link : links) {
      if (!link.is_string()) continue;
      const std::string_view text = link.get_string().value_unsafe();
      chains.append(recentText(m_recentChain, text));
      bytes.emplace_back(text);
    }
    if (chains.isEmpty()) return chains;
    RecentChains& kept = m_recentChains[m_nextChains++ % m_recentChains.size()];
    kept.bytes = std::move(bytes);
    kept.chains = chains;
    return chains;
  }

  Connection connection(dom::object entry) {
    m_values.fill(std::nullopt);
    Value metadata;
    Value chains;
    for (dom::key_value_pair field : entry) {
      if (field.key == "metadata") {
        metadata = field.value;
      } else if (field.key == "chains") {
        chains = field.value;
      } else if (auto found = slotNamed(kConnectionNames, field.key)) {
        m_values[static_cast<std::size_t>(*found)] = field.value;
      }
    }
    if (isPresent(metadata)) {
      if (!isKind(metadata, dom::element_type::OBJECT)) readerWrongType("metadata", "an object");
      const dom::object fields = metadata->get_object().value_unsafe();
      for (dom::key_value_pair field : fields) {
        if (auto found = slotNamed(kMetadataNames, field.key)) {
          m_values[static_cast<std::size_t>(*found)] = field.value;
        }
      }
    }
    Connection c;
    c.id = strictText(Slot::id, "id");
    if (isPresent(m_values[static_cast<std::size_t>(Slot::network)]))
      c.network = strictText(Slot::network, "network");
    c.host = strictText(Slot::host, "host");
    c.destinationIP = strictText(Slot::destinationIP, "destinationIP");
    c.destinationPort = form(Slot::destinationPort);
    c.setProcess(firstNonEmptyForm({Slot::processPath, Slot::processPathSnake, Slot::processPathKebab}),
                 firstNonEmptyForm({Slot::process, Slot::processName, Slot::processNameSnake}));
    c.pid = processIdOf({Slot::processId, Slot::processID, Slot::pid});
    c.upload = strictCount(m_values[static_cast<std::size_t>(Slot::upload)], "upload");
    c.download = strictCount(m_values[static_cast<std::size_t>(Slot::download)], "download");
    const Value& start = m_values[static_cast<std::size_t>(Slot::start)];
    std::optional<WallTime> started;
    if (isKind(start, dom::element_type::STRING))
      started = m_memory.start(start->get_string().value_unsafe());
    c.start = started.value_or(m_now);
    if (isPresent(chains)) {
      if (!isKind(chains, dom::element_type::ARRAY)) readerWrongType("chains", "a list");
      c.chains = chainsOf(chains->get_array().value_unsafe());
    }
    c.rule = strictText(Slot::rule, "rule");
    c.rulePayload = strictText(Slot::rulePayload, "rulePayload");
    return c;
  }

  ConnectionsReader::Memory& m_memory;
  WallTime m_now;
  std::array<Value, kSlots> m_values;
  std::array<RecentText, kSlots> m_recent;
  RecentText m_recentChain;
  std::array<RecentChains, 4> m_recentChains;
  std::size_t m_nextChains = 0;  // the one to replace next
};

// What the parser turns down (syntax errors, but also what it cannot hold:
// nesting past its depth, integers past 64 bits) is read as a parsed
// document would read it, so that such answers fail or read as before.
ConnectionsSnapshot readAsDocument(std::string_view answer, WallTime now) {
  const Json parsed = Json::parse(answer.begin(), answer.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  return ConnectionsSnapshot::fromJson(parsed, now);
}

}  // namespace

ConnectionsReader::ConnectionsReader() : m_memory(std::make_unique<Memory>()) {}

ConnectionsReader::~ConnectionsReader() = default;

ConnectionsSnapshot ConnectionsReader::read(std::string_view answer, WallTime now) {
  Memory& memory = *m_memory;
  memory.reserveFor(answer.size());
  memory.padded.resize(answer.size() + simdjson::SIMDJSON_PADDING);
  std::copy(answer.begin(), answer.end(), memory.padded.begin());
  dom::element root;
  const simdjson::error_code error =
      memory.parser.parse_into_document(memory.document, memory.padded.data(), answer.size(), false)
          .get(root);
  ConnectionsSnapshot snapshot;
  try {
    if (error) {
      snapshot = readAsDocument(answer, now);
    } else if (root.is_object()) {
      AnswerWalk walk(memory, now);
      snapshot = walk.snapshot(root.get_object().value_unsafe());
    }
  } catch (...) {
    memory.texts.turn();
    memory.starts.turn();
    throw;
  }
  memory.texts.turn();
  memory.starts.turn();
  if (!error && !root.is_object()) return {};
  memory.lastCount = snapshot.connections.size();
  return snapshot;
}

}  // namespace zelk
