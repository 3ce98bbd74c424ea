/*
 * Edits a server's Xray configuration so that chosen links leave through a user's device instead
 * of the server itself. One path adds a device: its account on a REALITY listener, a probe that
 * tests the way through it, routing rules and a record under "zelk". The other rebuilds one
 * routing rule per link that names an egress device. Both place their rules ahead of the existing
 * ones, since Xray takes the first rule that matches, and both rely on a shared blackhole outbound
 * for traffic that must not get out.
 */
#include "features/deployment/services/deployment_sharing_routes.h"

#include <set>

#include <QRegularExpression>

#include "core/text/format_error.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/deployment/models/deployment_json.h"
#include "features/deployment/services/deployment_config.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;
using deploymentjson::memberOf;
using deploymentjson::textOr;

const char kSharingBlockTag[] = "zelk-sharing-block";
// Marks the rules that synchronizeSharingRoutes owns: it drops whatever carries this prefix and
// builds it anew. With another prefix, rules already written to a server would count as foreign
// and be kept.
const char kSharingLinkRulePrefix[] = "zelk-sharing-link-";

// Adds the blackhole outbound once; a second call finds its tag and returns. An empty list gets
// "direct" first, because Xray sends traffic that no rule matches to the first outbound, and a
// lone blackhole would swallow it all.
void sharingEnsureOutbounds(Json& config) {
  Json& outbounds = config["outbounds"];
  if (!outbounds.is_array()) outbounds = Json::array();
  if (outbounds.empty()) outbounds.push_back(Json{{"tag", "direct"}, {"protocol", "freedom"}});
  for (const Json& outbound : outbounds)
    if (textOr(memberOf(outbound, "tag")) == kSharingBlockTag) return;
  outbounds.push_back(Json{{"tag", kSharingBlockTag}, {"protocol", "blackhole"}});
}

}  // namespace

// Splits the present rules into its own, which are dropped, and the rest, which are kept, then
// derives new ones from `links`. Routing is worked on as a copy and assigned at the end, while
// client emails are written into `config` during the loop.
void synchronizeSharingRoutes(Json& config, const std::vector<DeploymentLink>& links) {
  const Json& current = memberOf(config, "routing");
  Json routing = current.is_object() ? current : Json::object();
  Json kept = Json::array();
  bool removed = false;
  if (memberOf(routing, "rules").is_array()) {
    for (const Json& rule : routing["rules"]) {
      if (deploymentJsonText(memberOf(rule, "ruleTag")).rfind(kSharingLinkRulePrefix, 0) == 0) {
        removed = true;
      } else {
        kept.push_back(rule);
      }
    }
  }
  Json rules = Json::array();
  for (const DeploymentLink& link : links) {
    if (link.egressDeviceId.isEmpty()) continue;
    const std::string uuid = link.uuid.toStdString();
    const std::string inboundTag = link.inboundTag.toStdString();
    Json* listener = nullptr;
    // Counts instead of stopping at the first hit, so that an ambiguous listener is refused as
    // well as a missing one. With an empty inbound tag, protocol and port decide alone: two VLESS
    // inbounds on port 443 give 2 and throw.
    int matches = 0;
    if (memberOf(config, "inbounds").is_array()) {
      for (Json& inbound : config["inbounds"]) {
        if (deploymentInboundProtocol(inbound) != link.protocol) continue;
        if (deploymentPortOf(memberOf(inbound, "port")) != link.port) continue;
        if (!inboundTag.empty() && textOr(memberOf(inbound, "tag")) != inboundTag) continue;
        listener = &inbound;
        ++matches;
      }
    }
    if (matches != 1)
      throw deployment::DeploymentStateError("Shared-network link listener is missing or ambiguous");
    Json rule = Json::object();
    rule["type"] = "field";
    rule["ruleTag"] = kSharingLinkRulePrefix + uuid;
    if (link.protocol == DeploymentProtocol::vless) {
      Json* client = nullptr;
      int found = 0;
      Json& clients = (*listener)["settings"]["clients"];
      if (clients.is_array()) {
        for (Json& candidate : clients) {
          if (textOr(memberOf(candidate, "id")) == uuid) {
            client = &candidate;
            ++found;
          }
        }
      }
      if (found != 1)
        throw deployment::DeploymentStateError("Shared-network link listener is missing or ambiguous");
      (*client)["email"] = "zelk-" + uuid;
      // Xray matches "user" against the client's email, so the email set above and this value must
      // stay equal. This singles out one account, and the listener's other clients keep their
      // routes.
      rule["user"] = Json::array({"zelk-" + uuid});
    } else {
      // Here the rule covers the whole inbound rather than one user, so a second account on it
      // would be sent through the device too.
      if (deploymentInboundAccounts(*listener, link.protocol).size() != 1)
        throw deployment::DeploymentStateError("Shared-network links require a dedicated port");
      rule["inboundTag"] = Json::array({memberOf(*listener, "tag")});
    }
    // A disabled link keeps its rule but points to the blackhole. Without a rule its traffic would
    // fall through to the later rules and could leave by the server's own outbound.
    rule["outboundTag"] =
        link.enabled ? "zelk-share-out-" + link.egressDeviceId.toStdString() : kSharingBlockTag;
    rules.push_back(std::move(rule));
  }
  // With no rule to add and none dropped, the config stays untouched. If old rules were dropped,
  // the shorter list must still be written.
  if (rules.empty() && !removed) return;
  sharingEnsureOutbounds(config);
  for (Json& rule : kept) rules.push_back(std::move(rule));
  routing["rules"] = std::move(rules);
  config["routing"] = std::move(routing);
}

// Returns the new config text and the share it describes. All edits go to a decoded copy, so a
// throw leaves the caller's text as it was. For a device already recorded, the original text and
// the stored share come back, and the given name and uuid are ignored.
std::pair<std::string, DeploymentNetworkShare> prepareNetworkShare(std::string_view configText,
                                                                   const DeploymentServer& server,
                                                                   const QString& deviceId,
                                                                   const QString& deviceName,
                                                                   const QString& uuid) {
  static const QRegularExpression deviceIdPattern(QStringLiteral("^[a-zA-Z0-9-]{1,64}$"));
  if (!deviceIdPattern.match(deviceId).hasMatch()) throw FormatError("Invalid sharing device identity");
  Json config = decodeDeploymentConfig(configText);
  Json& inbounds = config["inbounds"];
  const Json& currentMetadata = memberOf(config, "zelk");
  Json metadata = currentMetadata.is_object() ? currentMetadata : Json::object();
  std::vector<DeploymentNetworkShare> shares;
  if (memberOf(metadata, "networkShares").is_array())
    for (const Json& entry : metadata["networkShares"])
      shares.push_back(DeploymentNetworkShare::fromJson(entry));
  for (const DeploymentNetworkShare& share : shares) {
    if (share.deviceId != deviceId) continue;
    const std::string shareUuid = share.uuid.toStdString();
    const std::string reverseTag = share.outboundTag().toStdString();
    // The record alone is not enough: some inbound must still hold a client with both the share's
    // id and its reverse tag. Otherwise the call throws rather than adding a second account for
    // the device.
    for (const Json& inbound : inbounds) {
      const Json& clients = memberOf(memberOf(inbound, "settings"), "clients");
      if (!memberOf(inbound, "settings").is_object() || !clients.is_array()) continue;
      for (const Json& client : clients) {
        if (textOr(memberOf(client, "id")) == shareUuid &&
            textOr(memberOf(memberOf(client, "reverse"), "tag")) == reverseTag)
          return {std::string(configText), share};
      }
    }
    throw deployment::DeploymentStateError("Remote sharing account was changed; reconnect this device");
  }

  std::set<long> used = {server.sshPort};
  for (const Json& inbound : inbounds) {
    const Json& port = memberOf(inbound, "port");
    if (port.is_number_integer()) used.insert(port.get<long>());
  }
  // A successful insert both proves the port unused here and reserves it, so two calls cannot
  // return the same one. With 24443 taken, freePort(24443) gives 24444.
  const auto freePort = [&used](long from) {
    for (long port = from; port <= 65535; ++port) {
      if (used.insert(port).second) return port;
    }
    throw deployment::DeploymentStateError("No free sharing port");
  };
  const std::string id = deviceId.toStdString();
  Json* entry = nullptr;
  // Takes the first VLESS inbound with REALITY over plain TCP, which the Vision flow of the
  // accounts below needs. "raw" is Xray's newer name for "tcp", and an absent network means tcp.
  for (Json& inbound : inbounds) {
    const Json& stream = memberOf(inbound, "streamSettings");
    const std::string network =
        memberOf(stream, "network").is_null() ? "tcp" : textOr(memberOf(stream, "network"));
    if (textOr(memberOf(inbound, "protocol")) == "vless" &&
        textOr(memberOf(stream, "security")) == "reality" && (network == "tcp" || network == "raw")) {
      entry = &inbound;
      break;
    }
  }
  if (!entry) {
    // The new listener is modelled on the first inbound of a document built for this server
    // without its links.
    DeploymentServer bare = server;
    bare.links.clear();
    bare.pendingLink.reset();
    Json listener = buildDeploymentDocument(bare)["inbounds"][0];
    listener["port"] = freePort(24443);
    listener["tag"] = "zelk-share-entry-" + id;
    inbounds.push_back(std::move(listener));
    // Taken after the push, which may move the array's elements.
    entry = &inbounds.back();
  }
  const Json& reality = memberOf(memberOf(*entry, "streamSettings"), "realitySettings");
  const Json& privateKey = memberOf(reality, "privateKey");
  const Json& shortIds = memberOf(reality, "shortIds");
  const Json& serverNames = memberOf(reality, "serverNames");
  // The entry may be a listener that was already in the config, so the shape is checked before the
  // first elements are read.
  if (!privateKey.is_string() || !shortIds.is_array() || shortIds.empty() || !shortIds[0].is_string() ||
      !serverNames.is_array() || serverNames.empty() || !serverNames[0].is_string() ||
      !memberOf(memberOf(*entry, "settings"), "clients").is_array())
    throw FormatError("Unsupported sharing entry listener");
  DeploymentNetworkShare share;
  share.deviceId = deviceId;
  share.deviceName = deviceName;
  share.uuid = uuid;
  share.probePort = static_cast<int>(freePort(42000));
  share.port = static_cast<int>(deploymentPortOf(memberOf(*entry, "port")).value_or(0));
  // The inbound stores only the private key, so the public one is derived from it.
  share.publicKey = deploymentPublicKey(QString::fromStdString(privateKey.get<std::string>()));
  share.shortId = QString::fromStdString(shortIds[0].get<std::string>());
  share.sni = QString::fromStdString(serverNames[0].get<std::string>());

  const std::string reverseTag = share.outboundTag().toStdString();
  const std::string probeEmail = share.probeEmail().toStdString();
  const std::string probeTag = share.probeTag().toStdString();
  const std::string healthDomain = share.healthDomain().toStdString();
  Json& clients = (*entry)["settings"]["clients"];
  // The "reverse" member makes Xray offer the device's own connection as an outbound with this
  // tag. That is why the rules below can name it though no such entry is added to "outbounds".
  clients.push_back(Json{{"id", uuid.toStdString()},
                         {"email", "zelk-share-device-" + id},
                         {"flow", "xtls-rprx-vision"},
                         {"reverse", Json{{"tag", reverseTag}}}});
  clients.push_back(
      Json{{"id", share.probeUuid().toStdString()}, {"email", probeEmail}, {"flow", "xtls-rprx-vision"}});
  // Connections to this loopback port are forwarded to the health domain through the device. The
  // push may move the inbounds, so `entry` and `clients` must not be used after it; the next call
  // may add a member to `config`, which does the same to `inbounds`.
  inbounds.push_back(Json{{"tag", probeTag},
                          {"listen", "127.0.0.1"},
                          {"port", share.probePort},
                          {"protocol", "dokodemo-door"},
                          {"settings", Json{{"address", healthDomain}, {"port", 80}, {"network", "tcp"}}}});
  sharingEnsureOutbounds(config);
  const Json& currentRouting = memberOf(config, "routing");
  Json routing = currentRouting.is_object() ? currentRouting : Json::object();
  Json rules = Json::array();
  // Must precede the deny rule: the probe account reaches the health domain on TCP port 80, and
  // anything else it asks for, such as port 443, meets the blackhole.
  rules.push_back(Json{{"type", "field"},
                       {"ruleTag", probeTag + "-client"},
                       {"user", Json::array({probeEmail})},
                       {"domain", Json::array({"full:" + healthDomain})},
                       {"network", "tcp"},
                       {"port", "80"},
                       {"outboundTag", reverseTag}});
  rules.push_back(Json{{"type", "field"},
                       {"ruleTag", probeTag + "-deny"},
                       {"user", Json::array({probeEmail})},
                       {"outboundTag", kSharingBlockTag}});
  rules.push_back(Json{{"type", "field"},
                       {"ruleTag", probeTag},
                       {"inboundTag", Json::array({probeTag})},
                       {"outboundTag", reverseTag}});
  if (memberOf(routing, "rules").is_array())
    for (const Json& rule : routing["rules"]) rules.push_back(rule);
  routing["rules"] = std::move(rules);
  config["routing"] = std::move(routing);
  Json entries = Json::array();
  for (const DeploymentNetworkShare& existing : shares) entries.push_back(existing.toJson());
  entries.push_back(share.toJson());
  metadata["networkShares"] = std::move(entries);
  config["zelk"] = std::move(metadata);
  writeDeploymentMetadata(config, server, server.links);
  return {config.dump(), share};
}

// Packs the version into one number: 26.3.27 gives 260327 and passes, 25.12.31 gives 251231 and
// does not. Each part is cut to nine digits so that the conversion and the sum cannot overflow.
// Output without a version counts as unsupported.
bool supportsNetworkSharing(const QString& output) {
  static const QRegularExpression version(QStringLiteral("Xray (\\d+)\\.(\\d+)\\.(\\d+)"));
  const QRegularExpressionMatch match = version.match(output);
  if (!match.hasMatch()) return false;
  const auto number = [&match](int group) { return match.captured(group).left(9).toLongLong(); };
  return number(1) * 10000 + number(2) * 100 + number(3) >= 260327;
}

}  // namespace zelk
