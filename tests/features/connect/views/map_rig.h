/*
 * Answers everything the map asks of the outside world. sources() hands the map closures that read
 * the rig's fields at the moment of each call, so a test can change a field midway and the next
 * call sees it, while counters and lists record what was asked. The closures hold a pointer to the
 * rig, so the rig must stay at one address and outlive the map made from it. Time moves when a
 * test advances the clock.
 */
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/base/fake_clock.h"
#include "features/connect/views/outlet_world_map.h"
#include "tests/features/connect/views/geo_fixtures.h"

namespace zelk::test {

using Json = nlohmann::ordered_json;
using Point = std::optional<OutletGeoPoint>;

inline Node mapNode(std::int64_t id, const char* name, const char* server) {
  Node node;
  node.id = id;
  node.name = QString::fromLatin1(name);
  node.server = QString::fromLatin1(server);
  node.link = QStringLiteral("ss://node-%1").arg(id);
  return node;
}

inline NodeGroup mapGroup(std::int64_t id, NodeGroupStrategy strategy, std::vector<std::int64_t> members) {
  NodeGroup group;
  group.id = id;
  group.name = QStringLiteral("Group %1").arg(id);
  group.strategy = strategy;
  group.nodeIds = std::move(members);
  return group;
}

// The chain to follow is Proxy, then Auto, then the leaf: with "sg" the Selector points at Auto
// and Auto points at sg, which has no entry of its own and so ends the walk.
inline Json proxiesWithLeaf(const char* leaf) {
  return {
      {"proxies",
       {{"Proxy", {{"type", "Selector"}, {"now", "Auto"}}}, {"Auto", {{"type", "URLTest"}, {"now", leaf}}}}}};
}

// Fakes of everything the map reads: the location service answers from
// tables (or waits on a gate), the core from JSON, the holders from fields.
struct MapRig {
  FakeClock clock;
  std::map<QString, OutletGeoPoint> hosts = {{QStringLiteral("sg.example"), kSingapore},
                                             {QStringLiteral("tokyo.example"), kTokyoA},
                                             {QStringLiteral("fra.example"), kFrankfurt}};
  Point sourceAnswer = kBerlin;
  std::vector<Point> egressAnswers;    // cycled; empty answers nothing
  std::optional<SharedResult<>> gate;  // while set and pending, lookups wait
  Json proxies = proxiesWithLeaf("sg");
  bool proxiesFail = false;
  Json connections = Json::object();
  std::map<QString, std::int64_t> proxyIds = {{QStringLiteral("sg"), 1}, {QStringLiteral("tokyo"), 2}};
  std::vector<Node> nodes = {mapNode(1, "sg", "sg.example"), mapNode(2, "tokyo", "tokyo.example"),
                             mapNode(3, "fra", "fra.example")};
  std::optional<int> sourcePort = 50001;
  std::optional<int> speedPort = 50002;
  bool writeFails = false;

  std::vector<QString> resolved;
  std::vector<std::pair<std::optional<int>, bool>> sourceCalls;
  int egressCalls = 0;
  int proxiesCalls = 0;
  std::map<QString, QString> written;
  std::map<QString, std::vector<OutletGeoPoint>> exits;
  std::map<QString, QString> latest;

  OutletWorldMapSources sources() {
    OutletWorldMapSources s;
    s.resolve = [this](QString host) -> QCoro::Task<Point> {
      // Recorded before the wait, so a test can see that a lookup is under way while the gate
      // holds it.
      resolved.push_back(host);
      if (gate) {
        const SharedResult<> waiting = *gate;
        co_await waiting;
      }
      const auto found = hosts.find(host);
      Point answer = found == hosts.end() ? Point{} : Point{found->second};
      co_return answer;
    };
    s.resolveSource = [this](std::optional<int> port, bool captured) -> QCoro::Task<Point> {
      sourceCalls.emplace_back(port, captured);
      // A captured lookup without a port finds nothing; the other combinations give sourceAnswer.
      Point answer = captured && !port ? Point{} : sourceAnswer;
      co_return answer;
    };
    s.resolveEgress = [this](int) -> QCoro::Task<Point> {
      // The index is taken before the count goes up: two answers come back as first, second,
      // first. The empty check also keeps the modulo from dividing by zero.
      Point answer = egressAnswers.empty() ? Point{} : egressAnswers[egressCalls % egressAnswers.size()];
      ++egressCalls;
      co_return answer;
    };
    s.recordEgress = [this](const QString& key, const OutletGeoPoint& p) {
      auto& list = exits[key];
      // An exit is known by its IP alone: a repeat is overwritten in place, so the list keeps
      // first-seen order, while latest moves to it either way.
      auto same =
          std::find_if(list.begin(), list.end(), [&](const OutletGeoPoint& e) { return e.ip == p.ip; });
      if (same != list.end()) {
        *same = p;
      } else {
        list.push_back(p);
      }
      latest[key] = p.ip;
      return list;
    };
    s.observedEgresses = [this](const std::optional<QString>& key) {
      // The count check comes first because operator[] would add an empty entry for an unknown
      // key.
      return key && exits.count(*key) ? exits[*key] : std::vector<OutletGeoPoint>{};
    };
    s.latestEgressIp = [this](const std::optional<QString>& key) -> std::optional<QString> {
      if (!key || !latest.count(*key)) return std::nullopt;
      return latest[*key];
    };
    s.getProxies = [this]() -> QCoro::Task<Json> {
      ++proxiesCalls;
      // Thrown inside the coroutine, so it reaches the caller when the task is awaited; the call
      // has already been counted.
      if (proxiesFail) throw std::runtime_error("core gone");
      Json answer = proxies;
      co_return answer;
    };
    s.getConnections = [this]() -> QCoro::Task<Json> {
      Json answer = connections;
      co_return answer;
    };
    s.sourceGeoProxyPort = [this] { return sourcePort; };
    s.speedTestProxyPort = [this] { return speedPort; };
    s.activeProxyNodeIds = [this] { return proxyIds; };
    s.nodes = [this] { return nodes; };
    s.writeSetting = [this](QString key, QString value) {
      // Failure comes back as a finished result instead of an exception, and written stays as it
      // was.
      if (writeFails) return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("disk full")));
      written[key] = value;
      return SharedResult<>::completed();
    };
    s.landSvgPath = QStringLiteral(ZELK_WORLD_LAND_SVG);
    return s;
  }
};

}  // namespace zelk::test
