#include "core/storage/nodes_cache.h"

#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "core/base/iso_time.h"

namespace zelk {

namespace {

constexpr const char* kNodes = "nodes";
constexpr const char* kSubscriptions = "subscriptions";
constexpr const char* kNodeOrder = "node_order";
constexpr const char* kLastFetchedAt = "last_fetched_at";

// A key of one tag letter before the id's text. Appended rather than written as
// "i" + text: GCC 12 at -O3 warns falsely on prepending to a temporary string.
std::string tagged(char tag, std::string_view text) {
  std::string key(1, tag);
  key.append(text);
  return key;
}

// Ids match as they would in a map keyed by value: 3 and 3.0 are one id.
std::string idKey(const BoxValue* id) {
  if (id == nullptr || id->isNull()) return "n";
  if (id->isInt()) return tagged('i', std::to_string(id->asInt()));
  if (id->isDouble()) {
    const double d = id->asDouble();
    if (std::trunc(d) == d && std::abs(d) < 9.2e18)
      return tagged('i', std::to_string(static_cast<std::int64_t>(d)));
  }
  if (id->isText()) return tagged('s', id->asText());
  return tagged('j', id->toJson().dump());
}

}  // namespace

NodesCache::NodesCache(std::shared_ptr<Box> box, Clock& clock) : m_box(std::move(box)), m_clock(clock) {}

std::vector<BoxValue> NodesCache::readNodes() const {
  auto stored = m_box->get(kNodes);
  if (!stored) return {};
  std::vector<BoxValue> maps = std::move(*stored).mapElements();
  const auto order = m_box->get(kNodeOrder);
  const auto orderIds = order ? order->listElements() : std::nullopt;
  if (!orderIds) return maps;

  // Index by id; a later map with the same id replaces an earlier one but
  // keeps the place where that id first occurred.
  std::vector<std::string> firstSeen;
  std::unordered_map<std::string, BoxValue*> byId;
  for (BoxValue& map : maps) {
    const std::string key = idKey(map.find("id"));
    auto [it, inserted] = byId.insert_or_assign(key, &map);
    if (inserted) firstSeen.push_back(key);
  }
  std::vector<BoxValue> result;
  result.reserve(byId.size());
  for (const BoxValue& id : *orderIds) {
    auto it = byId.find(idKey(&id));
    if (it == byId.end()) continue;
    result.push_back(std::move(*it->second));
    byId.erase(it);
  }
  for (const std::string& key : firstSeen) {
    auto it = byId.find(key);
    if (it != byId.end()) result.push_back(std::move(*it->second));
  }
  return result;
}

std::vector<BoxValue> NodesCache::readSubscriptions() const {
  auto stored = m_box->get(kSubscriptions);
  return stored ? std::move(*stored).mapElements() : std::vector<BoxValue>{};
}

SharedResult<> NodesCache::writeNodes(std::vector<BoxValue> nodes) {
  return write(std::move(nodes), std::nullopt);
}

SharedResult<> NodesCache::writeNodeSnapshot(std::vector<BoxValue> nodes,
                                             std::vector<BoxValue> subscriptions) {
  return write(std::move(nodes), std::move(subscriptions));
}

SharedResult<> NodesCache::write(std::vector<BoxValue> nodes,
                                 std::optional<std::vector<BoxValue>> subscriptions) {
  std::optional<BoxValue> filteredOrder;
  if (const auto order = m_box->get(kNodeOrder)) {
    if (const auto ids = order->listElements()) {
      std::unordered_set<std::string> present;
      for (const BoxValue& node : nodes) present.insert(idKey(node.find("id")));
      BoxList kept;
      for (const BoxValue& id : *ids) {
        if (present.count(idKey(&id)) != 0) kept.push_back(id);
      }
      filteredOrder = order->withListElements(kept);
    }
  }
  std::vector<std::pair<BoxKey, BoxValue>> entries;
  entries.emplace_back(kNodes, BoxValue(BoxList(std::move(nodes))));
  if (subscriptions) entries.emplace_back(kSubscriptions, BoxValue(BoxList(std::move(*subscriptions))));
  entries.emplace_back(kLastFetchedAt, BoxValue(isoUtc(m_clock.now())));
  if (filteredOrder) entries.emplace_back(kNodeOrder, std::move(*filteredOrder));
  return m_box->putMany(std::move(entries));
}

SharedResult<> NodesCache::writeNodeOrder(std::vector<std::int64_t> ids) {
  return m_box->put(kNodeOrder, BoxValue::intList(std::move(ids)));
}

}  // namespace zelk
