/*
 * Keeps the saved node groups as observable state over one JSON array in the settings box. Reading
 * parses the array and fills the members of bound groups from the subscriptions and the node
 * cache; this happens at construction, on refresh and when the subscriptions' signature changes.
 * Edits queue on m_edits: each copies the published list, changes the copy, waits for the settings
 * write and only then publishes it. The edit lambdas hold a weak_ptr to m_alive, since they can
 * run or resume after the object is gone.
 */
#include "features/nodes/state/node_groups_notifier.h"

#include <algorithm>
#include <unordered_map>

#include "core/base/error_text.h"
#include "core/base/iso_time.h"
#include "core/storage/app_storage.h"
#include "core/storage/nodes_cache.h"
#include "features/nodes/state/subscriptions_notifier.h"

namespace zelk {

namespace {
using Json = nlohmann::ordered_json;
const char* kDisposed = "Node groups disposed";
}  // namespace

NodeGroupsNotifier::NodeGroupsNotifier(AppStorage& settings, NodesCache& nodes,
                                       SubscriptionsNotifier& subscriptions, QObject* parent)
    : QObject(parent), m_settings(settings), m_nodes(nodes), m_subscriptions(subscriptions) {
  // A stored id that cannot be read leaves no group selected; construction goes on.
  try {
    m_currentGroupId.set(m_settings.lastNodeGroupId());
  } catch (...) {
  }
  // Must be set before the connection below, because rebuildOnSignature compares against it.
  m_signature = signature();
  try {
    m_groups.set(NodeGroupsValue::data(read()));
  } catch (...) {
    m_groups.set(NodeGroupsValue::error(errorText(std::current_exception())));
  }
  connect(&m_subscriptions.subscriptions(), &StateNotifier::changed, this,
          &NodeGroupsNotifier::rebuildOnSignature);
}

// Edits test expired() and not the bool. m_alive is the last member declared, so it is destroyed
// first and the weak pointers expire before the other members go.
NodeGroupsNotifier::~NodeGroupsNotifier() { *m_alive = false; }

// One line per subscription with id, url, update time and node ids. Id 3 with url "u", no update
// time and nodes 7 and 9 gives "3|u||7,9". The order of subscriptions and of node ids counts, so a
// mere reordering also changes the result.
QString NodeGroupsNotifier::signature() const {
  QStringList parts;
  for (const NodeSubscription& s : m_subscriptions.subscriptions().value()) {
    QStringList ids;
    for (std::int64_t id : s.nodeIds) ids.append(QString::number(id));
    parts.append(QString::number(s.id) + QLatin1Char('|') + s.url + QLatin1Char('|') +
                 (s.updatedAt ? isoUtc(*s.updatedAt) : QString()) + QLatin1Char('|') +
                 ids.join(QLatin1Char(',')));
  }
  return parts.join(QLatin1Char('\n'));
}

// Subscription changes outside the signature's fields cause no new read and no signal from the
// groups.
void NodeGroupsNotifier::rebuildOnSignature() {
  const QString next = signature();
  if (next == m_signature) return;
  // Stored before the read, so a read that throws is not tried again until the signature changes
  // once more or refresh is called.
  m_signature = next;
  try {
    m_groups.set(NodeGroupsValue::data(read()));
  } catch (...) {
    m_groups.set(NodeGroupsValue::error(errorText(std::current_exception())));
  }
}

std::vector<NodeGroup> NodeGroupsNotifier::list() const {
  return m_groups.value().hasData() ? m_groups.value().value() : std::vector<NodeGroup>{};
}

// Also empty when the selected id is not in the list, for example while the groups are loading;
// the id itself stays selected.
std::optional<NodeGroup> NodeGroupsNotifier::currentGroup() const {
  const auto id = m_currentGroupId.value();
  if (!id) return std::nullopt;
  for (const NodeGroup& group : list())
    if (group.id == id) return group;
  return std::nullopt;
}

// Joins subscriptions with cached nodes by node id. Members keep the order of the subscription's
// nodeIds, and ids the cache lacks are dropped. A subscription left without members still gets its
// entry, with an empty list.
SubscriptionSources NodeGroupsNotifier::sources() const {
  std::unordered_map<std::int64_t, QString> links;
  for (const BoxValue& map : m_nodes.readNodes()) {
    const BoxValue* id = map.find("id");
    const BoxValue* link = map.find("link");
    if (id == nullptr || !id->isInt()) continue;
    // emplace keeps the first of equal ids. A missing or non-text link becomes an empty string, so
    // the node still counts as a member.
    links.emplace(id->asInt(), link != nullptr && link->isText() ? link->asString() : QString());
  }
  SubscriptionSources out;
  for (const NodeSubscription& s : m_subscriptions.subscriptions().value()) {
    std::vector<SubscriptionMember> members;
    for (std::int64_t id : s.nodeIds) {
      if (auto it = links.find(id); it != links.end()) members.push_back(SubscriptionMember{id, it->second});
    }
    out.insert(subscriptionSourceKey(s.id, s.url), std::move(members));
  }
  return out;
}

// A group without a binding keeps its stored node ids. For a bound one they are replaced by what
// the binding picks from the sources and from all cached nodes, in cache order.
NodeGroup NodeGroupsNotifier::resolved(NodeGroup group, const SubscriptionSources& sources) const {
  if (!group.subscriptionBinding) return group;
  std::vector<SubscriptionMember> all;
  for (const BoxValue& map : m_nodes.readNodes()) {
    const BoxValue* id = map.find("id");
    const BoxValue* link = map.find("link");
    if (id == nullptr || !id->isInt()) continue;
    all.push_back(
        SubscriptionMember{id->asInt(), link != nullptr && link->isText() ? link->asString() : QString()});
  }
  group.nodeIds = group.subscriptionBinding->resolve(sources, all);
  return group;
}

// An absent value or one that is not an array gives an empty list, not an error.
std::vector<NodeGroup> NodeGroupsNotifier::read() const {
  std::vector<NodeGroup> out;
  const auto stored = m_settings.box().get(QString::fromLatin1(kGroupsKey));
  if (!stored) return out;
  const Json value = stored->toJson(BoxValue::JsonForm::Plain);
  if (!value.is_array()) return out;
  // Built once and shared by all elements, as it walks the whole cache and every subscription.
  const SubscriptionSources current = sources();
  for (const Json& element : value) {
    if (!element.is_object()) continue;
    try {
      out.push_back(resolved(NodeGroup::fromJson(element), current));
    } catch (...) {
      // An element this client cannot read is skipped like any non-object.
    }
  }
  return out;
}

// Replaces the whole stored array, so callers must pass the full list and not just the changed
// group.
SharedResult<> NodeGroupsNotifier::write(const std::vector<NodeGroup>& groups) {
  Json list = Json::array();
  for (const NodeGroup& group : groups) list.push_back(group.toJson());
  return m_settings.box().put(QString::fromLatin1(kGroupsKey), BoxValue::fromJson(list));
}

SharedResult<NodeGroup> NodeGroupsNotifier::create(NodeGroup group) {
  std::weak_ptr<bool> alive = m_alive;
  return m_edits.run([this, alive, group]() mutable -> QCoro::Task<NodeGroup> {
    if (alive.expired()) throw std::runtime_error(kDisposed);
    std::vector<NodeGroup> groups = list();
    std::int64_t largest = 0;
    for (const NodeGroup& g : groups) largest = std::max(largest, g.id.value_or(0));
    // One above the largest id in use, whatever id the caller set: 2 and 5 give 6, an empty list
    // gives 1. If 5 is deleted first, the next group gets 3.
    group.id = largest + 1;
    groups.push_back(group);
    SharedResult<> writing = write(groups);
    co_await writing;
    // If the object went away during the write, the group is stored and returned but not
    // published.
    if (!alive.expired()) m_groups.set(NodeGroupsValue::data(groups));
    co_return group;
  });
}

// A group without an id fails at once and never enters the queue.
SharedResult<NodeGroup> NodeGroupsNotifier::updateGroup(NodeGroup group) {
  if (!group.id)
    return SharedResult<NodeGroup>::failed(
        std::make_exception_ptr(std::runtime_error("Node group ID is missing")));
  std::weak_ptr<bool> alive = m_alive;
  return m_edits.run([this, alive, group]() mutable -> QCoro::Task<NodeGroup> {
    if (alive.expired()) throw std::runtime_error(kDisposed);
    std::optional<SubscriptionBinding> binding = group.subscriptionBinding;
    // A caller may pass a group without its binding; the stored one is then carried over, so such
    // an edit does not unbind the group.
    if (!binding) {
      for (const NodeGroup& stored : read())
        if (stored.id == group.id && stored.subscriptionBinding) {
          binding = stored.subscriptionBinding;
          break;
        }
    }
    // The binding is recomputed from the edited node ids and the current sources, since a later
    // read derives the members from the binding and ignores the saved ids.
    if (binding) group.subscriptionBinding = binding->edited(group.nodeIds, sources());
    std::vector<NodeGroup> groups = list();
    // Replaced in place, so the group keeps its position in the list.
    for (NodeGroup& g : groups)
      if (g.id == group.id) g = group;
    SharedResult<> writing = write(groups);
    co_await writing;
    if (!alive.expired()) m_groups.set(NodeGroupsValue::data(groups));
    co_return group;
  });
}

SharedResult<> NodeGroupsNotifier::deleteGroup(std::int64_t id) {
  std::weak_ptr<bool> alive = m_alive;
  return m_edits.run([this, alive, id]() -> QCoro::Task<> {
    if (alive.expired()) throw std::runtime_error(kDisposed);
    std::vector<NodeGroup> groups = list();
    std::erase_if(groups, [id](const NodeGroup& g) { return g.id == id; });
    SharedResult<> writing = write(groups);
    co_await writing;
    if (alive.expired()) co_return;
    m_groups.set(NodeGroupsValue::data(groups));
    // Reached only after the write, so a failed delete keeps the selection. With nothing selected
    // the comparison is false.
    if (m_currentGroupId.value() == id) {
      m_currentGroupId.set(std::nullopt);
      SharedResult<> clearing = m_settings.setLastNodeGroupId(std::nullopt);
      co_await clearing;
    }
  });
}

// The result completes even if the read throws; the failure shows only in groups(). Observers see
// loading first, and list() is empty until the read has finished.
SharedResult<> NodeGroupsNotifier::refresh() {
  m_groups.set(NodeGroupsValue::loading());
  try {
    m_groups.set(NodeGroupsValue::data(read()));
  } catch (...) {
    m_groups.set(NodeGroupsValue::error(errorText(std::current_exception())));
  }
  return SharedResult<>::completed();
}

}  // namespace zelk
