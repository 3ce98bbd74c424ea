#include "features/nodes/models/subscription_binding.h"

#include <QSet>

#include "features/nodes/models/json_values.h"

namespace zelk {
namespace {

using json = nlohmann::ordered_json;

QStringList textList(const json& object, const char* name) {
  QStringList out;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_array()) return out;
  QSet<QString> seen;
  for (const json& item : *it) {
    if (item.is_null()) continue;
    const QString text = jsonvalue::qtextOf(item);
    if (seen.contains(text)) continue;
    seen.insert(text);
    out.append(text);
  }
  return out;
}

json toArray(const QStringList& list) {
  json out = json::array();
  for (const QString& item : list) out.push_back(item.toStdString());
  return out;
}

}  // namespace

QString subscriptionSourceKey(std::int64_t id, const QString& url) {
  return QString::number(id) + QLatin1Char('\n') + url.trimmed();
}

std::optional<SubscriptionBinding> SubscriptionBinding::fromJson(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto sources = value.find("source_ids");
  if (sources == value.end() || !sources->is_array()) return std::nullopt;
  SubscriptionBinding binding;
  binding.sourceIds = textList(value, "source_ids");
  binding.excludedKeys = textList(value, "excluded_keys");
  binding.extraNodeIds = textList(value, "extra_node_ids");
  const auto origin = value.find("origin");
  if (origin != value.end() && !origin->is_null()) binding.origin = jsonvalue::qtextOf(*origin);
  return binding;
}

json SubscriptionBinding::toJson() const {
  json out = json::object();
  out["source_ids"] = toArray(sourceIds);
  out["excluded_keys"] = toArray(excludedKeys);
  out["extra_node_ids"] = toArray(extraNodeIds);
  out["origin"] = origin.toStdString();
  return out;
}

std::vector<std::int64_t> SubscriptionBinding::resolve(const SubscriptionSources& sources,
                                                       const std::vector<SubscriptionMember>& nodes) const {
  const QSet<QString> excluded(excludedKeys.begin(), excludedKeys.end());
  const QSet<QString> extras(extraNodeIds.begin(), extraNodeIds.end());
  QSet<QString> seenKeys;
  QSet<std::int64_t> seenIds;
  std::vector<std::int64_t> result;
  const auto take = [&](const SubscriptionMember& member) {
    if (excluded.contains(member.key) || seenKeys.contains(member.key)) return;
    seenKeys.insert(member.key);
    if (seenIds.contains(member.id)) return;
    seenIds.insert(member.id);
    result.push_back(member.id);
  };
  for (const QString& source : sourceIds) {
    const auto it = sources.constFind(source);
    if (it == sources.constEnd()) continue;
    for (const SubscriptionMember& member : *it) take(member);
  }
  for (const SubscriptionMember& member : nodes)
    if (extras.contains(QString::number(member.id))) take(member);
  return result;
}

SubscriptionBinding SubscriptionBinding::edited(const std::vector<std::int64_t>& nodeIds,
                                                const SubscriptionSources& sources) const {
  QSet<QString> selected;
  for (std::int64_t id : nodeIds) selected.insert(QString::number(id));

  std::vector<const SubscriptionMember*> sourceMembers;
  for (const QString& source : sourceIds) {
    const auto it = sources.constFind(source);
    if (it == sources.constEnd()) continue;
    for (const SubscriptionMember& member : *it) sourceMembers.push_back(&member);
  }
  QSet<QString> selectedKeys;
  QSet<QString> sourceMemberIds;
  for (const SubscriptionMember* member : sourceMembers) {
    const QString id = QString::number(member->id);
    sourceMemberIds.insert(id);
    if (selected.contains(id)) selectedKeys.insert(member->key);
  }

  // Walk the members once, then rebuild the list in its order (removals keep
  // the order of the rest, additions go to the end).
  QStringList excluded = excludedKeys;
  QSet<QString> excludedSet(excluded.begin(), excluded.end());
  for (const SubscriptionMember* member : sourceMembers) {
    if (selectedKeys.contains(member->key)) {
      excludedSet.remove(member->key);
    } else if (!excludedSet.contains(member->key)) {
      excludedSet.insert(member->key);
      excluded.append(member->key);
    }
  }
  SubscriptionBinding next = *this;
  next.excludedKeys.clear();
  for (const QString& key : excluded)
    if (excludedSet.contains(key)) next.excludedKeys.append(key);
  next.extraNodeIds.clear();
  QSet<QString> extras;
  for (std::int64_t id : nodeIds) {
    const QString text = QString::number(id);
    if (sourceMemberIds.contains(text) || extras.contains(text)) continue;
    extras.insert(text);
    next.extraNodeIds.append(text);
  }
  return next;
}

}  // namespace zelk
