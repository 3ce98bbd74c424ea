/*
 * Keeps daily traffic usage as one JSON document in memory and writes it to the settings box after
 * a delay. recordSnapshot() compares the core's cumulative counters with those saved under "last"
 * and adds the growth to today's entry in "days", to the all-time totals and to the node
 * concerned. Changes pass through markDirty(), which opens a write window, and startWrite(), which
 * puts the document into the box and reopens the window on failure. The summary, timeline and
 * ranking are computed from the same document, so they include usage not yet written. Two box
 * watches react when the stored keys change from outside.
 */
#include "features/traffic/services/traffic_usage_store.h"

#include <algorithm>
#include <limits>

#include <QDate>
#include <QDateTime>

#include "core/storage/app_storage.h"
#include "core/storage/box_value.h"
#include "features/connections/models/connection.h"

namespace zelk {

namespace {

using UsageJson = nlohmann::ordered_json;

constexpr double kUsageGiB = 1073741824.0;

// Counters come from a stored document and may hold extreme values, so a sum stops at the 64-bit
// limit instead of wrapping. Overflow with a positive b can only be upwards, otherwise downwards:
// the maximum plus 1 stays the maximum.
std::int64_t usageSaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The pointer leads into the map itself. An ordered_json object keeps its members in a vector, so
// adding or erasing one can leave the pointer dangling; use it before changing the map.
const UsageJson* usageMember(const UsageJson& map, const char* key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// Lenient reading without a copy: anything that is not a map reads as an
// empty one.
const UsageJson& usageMapOrEmpty(const UsageJson* value) {
  // Static, so that the returned reference stays valid when there is no map to point to.
  static const UsageJson empty = UsageJson::object();
  return value != nullptr && value->is_object() ? *value : empty;
}

std::int64_t usageCounter(const UsageJson& map, const char* key) {
  return TrafficUsageStore::readInt(usageMember(map, key));
}

void usageAddTo(UsageJson& map, const char* key, std::int64_t amount) {
  // A missing counter reads as 0, so the first amount creates it: nothing plus 500 stores 500. The
  // map must be an object or null, since the library throws when other types are indexed by key.
  map[key] = usageSaturatingAdd(usageCounter(map, key), amount);
}

// Missing and null give an empty text; other non-strings give their JSON form, so the number 42
// reads as "42".
QString usageText(const UsageJson* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return QString::fromStdString(value->get<std::string>());
  return QString::fromStdString(value->dump());
}

QDate usageLocalDate(WallTime time) {
  const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().date();
}

// The zero padding makes text order equal date order, as in "2025-03-07". retainRecent() sorts by
// it and the month filters match its beginning.
QString usageDateKey(const QDate& date) {
  return QStringLiteral("%1-%2-%3")
      .arg(date.year(), 4, 10, QLatin1Char('0'))
      .arg(date.month(), 2, 10, QLatin1Char('0'))
      .arg(date.day(), 2, 10, QLatin1Char('0'));
}

// The core's own reject outbounds carry no traffic worth recording; a node
// whose name merely begins with those letters is a real node.
bool isRejectOutbound(const QString& upperTrimmed) {
  return upperTrimmed == QLatin1String("REJECT") || upperTrimmed == QLatin1String("REJECT-DROP");
}

// How much a cumulative counter grew; a counter below its previous value
// started again from zero.
std::int64_t usageIncrement(std::int64_t current, std::int64_t previous) {
  // From 1000 to 1500 the growth is 500; from 1000 down to 200 the counter restarted, and the
  // growth is 200. A negative reading counts as none.
  if (current < 0) return 0;
  previous = std::max<std::int64_t>(previous, 0);
  return current >= previous ? current - previous : current;
}

}  // namespace

TrafficUsageStore::TrafficUsageStore(AppStorage& storage, Clock& clock)
    : m_storage(storage), m_clock(clock), m_window(clock.createTimer()) {
  // The key is ours alone, but a document put there by someone else (a
  // restore, a test) replaces what is kept. Our own writes, and the roll-back
  // of one that failed, are not such a change.
  m_watch = m_storage.box().watch(
      [this](const BoxChange&) {
        // startWrite() raises this count before its put, so the notices for that put and for its
        // roll-back are ignored here.
        if (m_writesInFlight > 0) return;
        // Pending usage belonged to the replaced document and goes with it, so the dirty mark and
        // the window are cleared too. The next document() call reads the box again.
        m_document.reset();
        m_dirty = false;
        m_window->stop();
      },
      BoxKey(kStorageKey));
  // Until a write fixes it, the earlier record is taken over afresh.
  m_earlierWatch = m_storage.box().watch(
      [this](const BoxChange&) {
        // With no document loaded there is nothing to refresh: readStored() takes the earlier
        // record over when it loads. The document is not marked dirty here, so the new "legacy"
        // goes out with the next write.
        if (m_document && !m_legacyStored) (*m_document)["legacy"] = takenOver();
      },
      BoxKey(kEarlierStorageKey));
}

// Write callbacks may run after the store is gone. They share this flag and test it before
// touching any member.
TrafficUsageStore::~TrafficUsageStore() {
  *m_alive = false;
  m_window->stop();
  // The shut-down closes the box after the "providers" step, and a box
  // closes only after every write started before: usage recorded since the
  // last window reaches the file on a normal exit.
  if (m_dirty && m_storage.box().isOpen()) (void)startWrite();
}

std::int64_t TrafficUsageStore::readInt(const UsageJson* value) {
  if (value == nullptr || !value->is_number()) return 0;
  return truncatedCount(*value);
}

UsageJson TrafficUsageStore::readMap(const UsageJson* value) {
  if (value == nullptr || !value->is_object()) return UsageJson::object();
  return *value;
}

QString TrafficUsageStore::dayKey(WallTime time) { return usageDateKey(usageLocalDate(time)); }

// Eight characters keep the trailing dash: "2025-03-07" gives "2025-03-".
QString TrafficUsageStore::monthPrefix(WallTime time) { return dayKey(time).left(8); }

// Also sets m_legacyStored, which tells the earlier-format watch whether "legacy" may still be
// replaced. A stored value that is not a map is read as an empty document.
UsageJson TrafficUsageStore::readStored() const {
  const std::optional<BoxValue> stored = m_storage.box().get(kStorageKey);
  UsageJson document = UsageJson::object();
  if (stored && stored->isMap()) document = stored->toJson(BoxValue::JsonForm::Plain);
  if (!document.is_object()) document = UsageJson::object();
  m_legacyStored = document.contains("legacy");
  if (!m_legacyStored) document["legacy"] = takenOver();
  return document;
}

UsageJson TrafficUsageStore::takenOver() const {
  const std::optional<BoxValue> earlierValue = m_storage.box().get(kEarlierStorageKey);
  UsageJson earlier = UsageJson::object();
  if (earlierValue && earlierValue->isMap()) earlier = earlierValue->toJson(BoxValue::JsonForm::Plain);
  UsageJson legacyDays = UsageJson::object();
  std::int64_t sum = 0;
  const UsageJson days = readMap(usageMember(earlier, "days"));
  for (auto it = days.begin(); it != days.end(); ++it) {
    const UsageJson day = readMap(&it.value());
    const std::int64_t up = usageCounter(day, "up");
    const std::int64_t down = usageCounter(day, "down");
    legacyDays[it.key()] = UsageJson{{"up", up}, {"down", down}};
    // Used as the total when the earlier record has no "totalUsed": days of 10 up and 20 down,
    // then 5 up and 0 down, give 35. A "totalUsed" that is present wins, even if it reads as 0.
    sum = usageSaturatingAdd(sum, usageSaturatingAdd(up, down));
  }
  const UsageJson* totalUsed = usageMember(earlier, "totalUsed");
  return UsageJson{{"totalUsed", totalUsed != nullptr ? readInt(totalUsed) : sum},
                   {"days", std::move(legacyDays)}};
}

// Loads on first use and after the watch dropped the document. The reference points into
// m_document, so it must not be kept across a suspension, during which the watch may reset it.
const UsageJson& TrafficUsageStore::document() const {
  if (!m_document) m_document = readStored();
  return *m_document;
}

UsageJson TrafficUsageStore::read() const { return document(); }

void TrafficUsageStore::markDirty() {
  m_dirty = true;
  // A running window is not restarted. Readings arrive every few seconds and would otherwise keep
  // pushing the write back; this way changes at 0 and 30 seconds are both written at 60.
  if (!m_window->isActive()) m_window->start(kWriteWindow, false, [this] { onWindowEnd(); });
}

void TrafficUsageStore::onWindowEnd() {
  // A failure is handled where the write ends: the usage stays pending.
  (void)startWrite();
}

SharedResult<> TrafficUsageStore::startWrite() {
  // Does nothing unless the document is marked dirty, so a caller with a change to save must call
  // markDirty() first.
  if (!m_dirty || !m_document) return SharedResult<>::completed();
  m_window->stop();
  BoxValue value = BoxValue::fromJson(*m_document);
  // Cleared before the put, so that usage recorded while the write is under way marks the document
  // dirty again and gets a window of its own.
  m_dirty = false;
  // From here on "legacy" is fixed, and the earlier-format watch leaves it alone.
  m_legacyStored = true;
  // Must be raised before the put, because the watch on this key relies on it to recognise the
  // store's own write.
  ++m_writesInFlight;
  SharedResult<> written = m_storage.box().put(kStorageKey, std::move(value));
  written.onDone([this, alive = m_alive, written] {
    if (!*alive) return;
    --m_writesInFlight;
    // The box rolled back; the kept document still holds the usage, so the
    // next window writes it and no byte is lost or counted twice.
    if (written.isFailed()) markDirty();
  });
  return written;
}

QCoro::Task<> TrafficUsageStore::flush() {
  // When nothing is pending this is an already completed result, so the wait ends without a write.
  SharedResult<> written = startWrite();
  co_await written;
}

// The body has no co_await, so nothing else runs between loading the document and marking it
// dirty. If one is added, the references into m_document must be fetched again after it.
QCoro::Task<bool> TrafficUsageStore::recordSnapshot(UsageJson snapshot, TrafficNodeIdentities identities) {
  // Comes before the block is read, so that one added by the estimate is handled like the core's
  // own.
  m_estimate.addBlock(snapshot);
  const UsageJson block = readMap(usageMember(snapshot, "zelkTraffic"));
  const QString session = usageText(usageMember(block, "session"));
  // An unknown version or a missing session leaves the record untouched, "last" included, so the
  // next valid reading is still compared with the last accepted one.
  if (readInt(usageMember(block, "version")) != 1 || session.isEmpty()) co_return false;

  const WallTime now = m_clock.now();
  (void)document();
  UsageJson& record = *m_document;
  const UsageJson last = readMap(usageMember(record, "last"));
  const bool sameSession = usageText(usageMember(last, "session")) == session;
  // Counters of another session have no common starting point, so the comparison is with nothing
  // and the full values count: 300 bytes on the first reading of a session add 300.
  const UsageJson previous = sameSession ? readMap(usageMember(last, "outbounds")) : UsageJson::object();

  const UsageJson current = readMap(usageMember(block, "outbounds"));
  const std::string today = dayKey(now).toStdString();
  // The day and its nodes are working copies. They are put back after the loop only if some
  // counter grew, so an idle reading creates no empty day.
  UsageJson day = readMap(usageMember(usageMapOrEmpty(usageMember(record, "days")), today.c_str()));
  UsageJson nodes = readMap(usageMember(day, "nodes"));

  bool changed = false;
  for (auto it = current.begin(); it != current.end(); ++it) {
    const QString name = QString::fromStdString(it.key());
    // The trimmed, upper-case form serves only to recognise DIRECT and the reject outbounds;
    // counters and identities are looked up by the name as reported.
    const QString normalized = name.trimmed().toUpper();
    if (normalized.isEmpty() || isRejectOutbound(normalized)) continue;
    const UsageJson& counters = usageMapOrEmpty(&it.value());
    const UsageJson& before = usageMapOrEmpty(usageMember(previous, it.key().c_str()));
    const std::int64_t up = usageIncrement(usageCounter(counters, "upload"), usageCounter(before, "upload"));
    const std::int64_t down =
        usageIncrement(usageCounter(counters, "download"), usageCounter(before, "download"));
    if (up == 0 && down == 0) continue;

    const bool direct = normalized == QLatin1String("DIRECT");
    // The same growth goes to the day and to the all-time total. The total has to be kept
    // separately because old days are dropped.
    usageAddTo(day, direct ? "directUp" : "proxyUp", up);
    usageAddTo(day, direct ? "directDown" : "proxyDown", down);
    usageAddTo(record, direct ? "totalDirect" : "totalProxy", usageSaturatingAdd(up, down));
    if (!direct) {
      const auto known = identities.constFind(name);
      // An outbound without a known identity gets a row of its own, with a prefixed key that keeps
      // it apart from a node key of the same text.
      const TrafficNodeIdentity identity =
          known != identities.constEnd() ? *known
                                         : TrafficNodeIdentity{QStringLiteral("outbound:") + name, name, {}};
      const std::string key = identity.key.toStdString();
      // Reads back what is already there, so two outbounds with the same identity key add up in
      // one row.
      UsageJson node = readMap(usageMember(nodes, key.c_str()));
      node["name"] = identity.name.toStdString();
      usageAddTo(node, "up", up);
      usageAddTo(node, "down", down);
      // An empty country does not erase one stored earlier.
      if (!identity.country.isEmpty()) node["country"] = identity.country.toStdString();
      nodes[key] = std::move(node);
    }
    changed = true;
  }

  UsageJson nextLast{{"session", session.toStdString()}, {"outbounds", current}};
  // This pointer leads to the old "last", so the comparison has to be made before the new one is
  // assigned.
  const UsageJson* storedLast = usageMember(record, "last");
  // A reading in which nothing moved leaves nothing to write, so an idle
  // core costs no disk write.
  const bool lastMoved = storedLast == nullptr || *storedLast != nextLast;
  record["last"] = std::move(nextLast);
  if (changed) {
    day["nodes"] = std::move(nodes);
    UsageJson& days = record["days"];
    if (!days.is_object()) days = UsageJson::object();
    days[today] = std::move(day);
    retainRecent(days);
  }
  // "last" can move while no usage is added, for example when just a reject outbound grew or a new
  // session starts at zero. It is still written, as the next reading is measured against it.
  if (changed || lastMoved) markDirty();
  co_return changed;
}

void TrafficUsageStore::retainRecent(UsageJson& days) {
  if (!days.is_object() || static_cast<int>(days.size()) <= kRetainedDays) return;
  std::vector<std::string> keys;
  keys.reserve(days.size());
  for (auto it = days.begin(); it != days.end(); ++it) keys.push_back(it.key());
  // The object keeps insertion order, so the keys are sorted to find the oldest. With 92 days the
  // first 2 are erased; recorded days are counted, so gaps in the calendar do not matter.
  std::sort(keys.begin(), keys.end());
  const std::size_t drop = keys.size() - kRetainedDays;
  for (std::size_t i = 0; i < drop; ++i) days.erase(keys[i]);
}

TrafficSummary TrafficUsageStore::summary() const {
  const WallTime now = m_clock.now();
  const std::string prefix = monthPrefix(now).toStdString();
  const std::string today = dayKey(now).toStdString();
  const UsageJson& record = document();
  TrafficSummary result;
  const UsageJson& days = usageMapOrEmpty(usageMember(record, "days"));
  for (auto it = days.begin(); it != days.end(); ++it) {
    if (!it.key().starts_with(prefix)) continue;
    const UsageJson& day = usageMapOrEmpty(&it.value());
    const std::int64_t directUp = usageCounter(day, "directUp");
    const std::int64_t directDown = usageCounter(day, "directDown");
    const std::int64_t proxyUp = usageCounter(day, "proxyUp");
    const std::int64_t proxyDown = usageCounter(day, "proxyDown");
    result.monthDirect = usageSaturatingAdd(result.monthDirect, usageSaturatingAdd(directUp, directDown));
    result.monthProxy = usageSaturatingAdd(result.monthProxy, usageSaturatingAdd(proxyUp, proxyDown));
    // Today always falls in the current month, so its figures can be picked up in the same pass.
    if (it.key() == today) {
      result.todayProxyUp = proxyUp;
      result.todayProxyDown = proxyDown;
      result.todayUp = usageSaturatingAdd(directUp, proxyUp);
      result.todayDown = usageSaturatingAdd(directDown, proxyDown);
    }
  }
  const UsageJson& legacy = usageMapOrEmpty(usageMember(record, "legacy"));
  const UsageJson& legacyDays = usageMapOrEmpty(usageMember(legacy, "days"));
  for (auto it = legacyDays.begin(); it != legacyDays.end(); ++it) {
    if (!it.key().starts_with(prefix)) continue;
    // Earlier-format days do not separate direct from proxied bytes, so they get a sum of their
    // own.
    result.monthLegacy = usageSaturatingAdd(
        result.monthLegacy,
        usageSaturatingAdd(usageCounter(it.value(), "up"), usageCounter(it.value(), "down")));
  }
  // Taken from the running totals, not summed over "days", which holds a limited number of them.
  result.totalDirect = usageCounter(record, "totalDirect");
  result.totalProxy = usageCounter(record, "totalProxy");
  result.legacyTotalUsed = usageCounter(legacy, "totalUsed");
  // The source of the last reading decides: a core without its own counters
  // keeps being measured by its connections.
  result.estimated = OutboundTrafficEstimate::isEstimatedSession(
      usageText(usageMember(usageMapOrEmpty(usageMember(record, "last")), "session")));
  // The one figure that combines all three: 3 direct, 5 proxied and 2 legacy bytes give 10.
  result.monthTotal =
      usageSaturatingAdd(usageSaturatingAdd(result.monthDirect, result.monthProxy), result.monthLegacy);
  return result;
}

TrafficTimeline TrafficUsageStore::timeline() const {
  // Calendar days, not 24-hour steps: a step of 24 hours skips or repeats a
  // day around a daylight-saving switch.
  const QDate today = usageLocalDate(m_clock.now());
  const UsageJson& days = usageMapOrEmpty(usageMember(document(), "days"));
  TrafficTimeline result;
  // Goes from six days ago to today. A day without a record still gets a point, with both values
  // 0, so there are always seven.
  for (int n = 6; n >= 0; --n) {
    const QString key = usageDateKey(today.addDays(-n));
    const std::string keyText = key.toStdString();
    const UsageJson& day = usageMapOrEmpty(usageMember(days, keyText.c_str()));
    // Proxied bytes only, in GiB: 1610612736 bytes give 1.5.
    result.points.push_back({key, static_cast<double>(usageCounter(day, "proxyUp")) / kUsageGiB,
                             static_cast<double>(usageCounter(day, "proxyDown")) / kUsageGiB});
  }
  return result;
}

std::vector<TrafficUsageItem> TrafficUsageStore::topNodes() const {
  const std::string prefix = monthPrefix(m_clock.now()).toStdString();
  const UsageJson& days = usageMapOrEmpty(usageMember(document(), "days"));
  std::vector<TrafficUsageItem> items;
  // Maps a node key to its index in items. An index stays valid while the vector grows, which a
  // pointer would not.
  QHash<QString, std::size_t> positions;
  for (auto it = days.begin(); it != days.end(); ++it) {
    if (!it.key().starts_with(prefix)) continue;
    const UsageJson& nodes = usageMapOrEmpty(usageMember(it.value(), "nodes"));
    for (auto n = nodes.begin(); n != nodes.end(); ++n) {
      const std::int64_t bytes =
          usageSaturatingAdd(usageCounter(n.value(), "up"), usageCounter(n.value(), "down"));
      if (bytes < 1) continue;
      const QString key = QString::fromStdString(n.key());
      QString name = usageText(usageMember(n.value(), "name")).trimmed();
      QString country = usageText(usageMember(n.value(), "country"));
      const auto found = positions.constFind(key);
      if (found == positions.constEnd()) {
        positions.insert(key, items.size());
        items.push_back({name.isEmpty() ? key : name, bytes, country});
        continue;
      }
      // The same node on another day: the bytes add up, so 300 and 200 give 500, while a non-empty
      // name or country from the day read later replaces the earlier one.
      TrafficUsageItem& item = items[*found];
      if (!name.isEmpty()) item.name = name;
      if (!country.isEmpty()) item.country = country;
      item.bytes = usageSaturatingAdd(item.bytes, bytes);
    }
  }
  // Sorting has to wait until all days are summed. Nodes with equal bytes stay in the order in
  // which they were first met.
  std::stable_sort(items.begin(), items.end(),
                   [](const TrafficUsageItem& a, const TrafficUsageItem& b) { return a.bytes > b.bytes; });
  if (items.size() > static_cast<std::size_t>(kTopNodes)) items.resize(kTopNodes);
  return items;
}

QCoro::Task<> TrafficUsageStore::resetNodeRanking() {
  (void)document();
  UsageJson& record = *m_document;
  UsageJson& days = record["days"];
  if (!days.is_object()) days = UsageJson::object();
  // Kept so that a failed write can undo the reset instead of showing an
  // error for a change that would still reach the box later.
  std::vector<std::pair<std::string, UsageJson>> dropped;
  for (auto it = days.begin(); it != days.end(); ++it) {
    if (!it.value().is_object()) it.value() = UsageJson::object();
    UsageJson& nodes = it.value()["nodes"];
    // Moves the breakdown out before the day gets an empty one. A day that had none yields null
    // here, which the undo below skips.
    dropped.emplace_back(it.key(), std::move(nodes));
    nodes = UsageJson::object();
  }
  // Needed before startWrite(), which would otherwise find nothing to write.
  markDirty();
  // A copy held by the coroutine, because the store may be destroyed during the wait and its
  // members must not be read then.
  const std::shared_ptr<bool> alive = m_alive;
  SharedResult<> written = startWrite();
  try {
    co_await written;
  } catch (...) {
    if (*alive && m_document) {
      // Looked up afresh, since the references taken before the wait may no longer be valid.
      UsageJson& now = (*m_document)["days"];
      for (auto& [key, nodes] : dropped) {
        // A day that has meanwhile disappeared from the record is not brought back.
        if (!now.is_object() || !now.contains(key) || !now[key].is_object()) continue;
        UsageJson& current = now[key]["nodes"];
        // Usage recorded while the write was under way adds to the restored
        // ranking.
        if (current.is_object() && nodes.is_object()) {
          for (auto n = current.begin(); n != current.end(); ++n) {
            // Merges the newer rows into the saved ones: 100 saved and 30 recorded since give 130,
            // and a newer name or country wins.
            UsageJson& into = nodes[n.key()];
            if (!into.is_object()) into = UsageJson::object();
            for (const char* counter : {"up", "down"})
              usageAddTo(into, counter, usageCounter(n.value(), counter));
            for (const char* text : {"name", "country"}) {
              if (n.value().contains(text)) into[text] = n.value()[text];
            }
          }
        }
        // No markDirty() is needed for the restored rows: the callback in startWrite() marks the
        // document dirty after a failed write.
        if (nodes.is_object()) current = std::move(nodes);
      }
    }
    throw;
  }
}

}  // namespace zelk
