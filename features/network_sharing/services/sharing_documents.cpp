#include "features/network_sharing/services/sharing_documents.h"

#include <algorithm>

#include <QNetworkInterface>

namespace zelk {

namespace {

using Json = nlohmann::ordered_json;

std::string documentText(const QString& text) { return text.toStdString(); }

Json documentResolvers(const SharingNetwork& network, const SharingResolvers& resolvers) {
  if (network.ipv4)
    return Json::array({documentText(resolvers.ipv4Primary), documentText(resolvers.ipv4Secondary)});
  return Json::array({documentText(resolvers.ipv6)});
}

Json documentSockopt(const SharingNetwork& network) {
  return {{"interface", documentText(network.name)}, {"domainStrategy", "UseIP"}};
}

Json documentPhysicalOutbound(const SharingNetwork& network) {
  return {{"tag", "physical"},
          {"protocol", "freedom"},
          {"settings", {{"domainStrategy", "UseIP"}}},
          {"streamSettings", {{"sockopt", documentSockopt(network)}}}};
}

Json documentChannel(const char* tag, const DeploymentServer& server, const DeploymentNetworkShare& share,
                     const QString& id, bool reverse, const SharingNetwork& network) {
  Json settings = {{"address", documentText(server.host)},
                   {"port", share.port},
                   {"id", documentText(id)},
                   {"encryption", "none"},
                   {"flow", "xtls-rprx-vision"}};
  if (reverse) settings["reverse"] = {{"tag", "share-in"}};
  return {{"tag", tag},
          {"protocol", "vless"},
          {"settings", std::move(settings)},
          {"streamSettings",
           {{"network", "tcp"},
            {"security", "reality"},
            {"realitySettings",
             {{"serverName", documentText(share.sni)},
              {"fingerprint", "chrome"},
              {"publicKey", documentText(share.publicKey)},
              {"shortId", documentText(share.shortId)}}},
            {"sockopt", documentSockopt(network)}}}};
}

// Ranges the tunnel blocks for every device; an address inside them needs no
// entry of its own.
const char* const kSharingBlockedRanges[] = {
    "0.0.0.0/8",      "10.0.0.0/8",   "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
    "172.16.0.0/12",  "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4", "::/128",
    "::1/128",        "fc00::/7",     "fe80::/10",     "ff00::/8"};

Json documentRule(Json match) {
  Json rule = {{"type", "field"}};
  for (auto it = match.begin(); it != match.end(); ++it) rule[it.key()] = it.value();
  return rule;
}

}  // namespace

QStringList sharingLocalAddressBlocks(const QList<QHostAddress>& addresses) {
  static const QList<QPair<QHostAddress, int>> covered = [] {
    QList<QPair<QHostAddress, int>> ranges;
    for (const char* range : kSharingBlockedRanges) ranges << QHostAddress::parseSubnet(QString::fromLatin1(range));
    return ranges;
  }();
  QStringList blocks;
  for (QHostAddress address : addresses) {
    address.setScopeId(QString());
    // An IPv4 address written in IPv6 form is blocked as the IPv4 address.
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped) address = QHostAddress(v4);
    const QAbstractSocket::NetworkLayerProtocol family = address.protocol();
    if (family != QAbstractSocket::IPv4Protocol && family != QAbstractSocket::IPv6Protocol) continue;
    if (std::any_of(covered.begin(), covered.end(),
                    [&address](const QPair<QHostAddress, int>& range) { return address.isInSubnet(range); }))
      continue;
    blocks << address.toString() + (family == QAbstractSocket::IPv4Protocol ? QStringLiteral("/32")
                                                                            : QStringLiteral("/128"));
  }
  blocks.sort();
  blocks.removeDuplicates();
  if (blocks.size() > kSharingLocalAddressMax) blocks.resize(kSharingLocalAddressMax);
  return blocks;
}

QStringList systemLocalAddressBlocks() { return sharingLocalAddressBlocks(QNetworkInterface::allAddresses()); }

nlohmann::ordered_json buildSharingClientConfig(const DeploymentServer& server,
                                                const DeploymentNetworkShare& share,
                                                const SharingNetwork& network, const QStringList& lanNetworks,
                                                int healthPort, int probePort,
                                                const SharingResolvers& resolvers) {
  const std::string healthDomain = documentText(share.healthDomain());
  const char* strategy = network.ipv4 ? (network.ipv6 ? "UseIP" : "UseIPv4") : "UseIPv6";
  Json rules = Json::array();
  rules.push_back(documentRule({{"inboundTag", {"probe-local"}}, {"outboundTag", "probe-channel"}}));
  rules.push_back(documentRule({{"inboundTag", {"sharing-dns"}}, {"outboundTag", "physical"}}));
  rules.push_back(documentRule({{"inboundTag", {"share-in"}},
                                {"network", "tcp"},
                                {"port", "80"},
                                {"domain", {"full:" + healthDomain}},
                                {"outboundTag", "health"}}));
  rules.push_back(documentRule({{"inboundTag", {"share-in"}}, {"port", "53"}, {"outboundTag", "dns-out"}}));
  if (!lanNetworks.isEmpty()) {
    Json allowed = Json::array();
    for (const QString& subnet : lanNetworks) allowed.push_back(documentText(subnet));
    rules.push_back(documentRule(
        {{"inboundTag", {"share-in"}}, {"ip", std::move(allowed)}, {"outboundTag", "physical"}}));
  }
  // This computer's own addresses join the private ranges: a service that
  // listens on its global IPv6 address is as local as one on 127.0.0.1.
  Json blocked = Json::array();
  for (const char* range : kSharingBlockedRanges) blocked.push_back(range);
  for (const QString& address : network.localAddresses) blocked.push_back(documentText(address));
  rules.push_back(
      documentRule({{"inboundTag", {"share-in"}}, {"ip", std::move(blocked)}, {"outboundTag", "block"}}));
  rules.push_back(documentRule({{"inboundTag", {"share-in"}}, {"outboundTag", "physical"}}));

  return {
      {"log", {{"loglevel", "warning"}}},
      {"dns",
       {{"tag", "sharing-dns"},
        {"queryStrategy", strategy},
        {"servers", documentResolvers(network, resolvers)}}},
      {"inbounds",
       Json::array({{{"tag", "probe-local"},
                     {"listen", "127.0.0.1"},
                     {"port", probePort},
                     {"protocol", "dokodemo-door"},
                     {"settings", {{"address", healthDomain}, {"port", 80}, {"network", "tcp"}}}}})},
      {"outbounds", Json::array({
                        {{"tag", "block"}, {"protocol", "blackhole"}},
                        documentPhysicalOutbound(network),
                        {{"tag", "dns-out"}, {"protocol", "dns"}},
                        {{"tag", "health"},
                         {"protocol", "freedom"},
                         {"settings", {{"redirect", "127.0.0.1:" + std::to_string(healthPort)}}}},
                        documentChannel("channel", server, share, share.uuid, true, network),
                        documentChannel("probe-channel", server, share, share.probeUuid(), false, network),
                    })},
      {"routing", {{"domainStrategy", "IPOnDemand"}, {"rules", std::move(rules)}}},
  };
}

nlohmann::ordered_json buildSharingControlConfig(const DeploymentServer& server,
                                                 const SharingNetwork& network, int port,
                                                 const SharingResolvers& resolvers) {
  // The control channel never asks for both families: one answer to dial.
  return {
      {"log", {{"loglevel", "warning"}}},
      {"dns",
       {{"tag", "control-dns"},
        {"queryStrategy", network.ipv4 ? "UseIPv4" : "UseIPv6"},
        {"servers", documentResolvers(network, resolvers)}}},
      {"inbounds",
       Json::array(
           {{{"listen", "127.0.0.1"},
             {"port", port},
             {"tag", "control"},
             {"protocol", "dokodemo-door"},
             {"settings",
              {{"address", documentText(server.host)}, {"port", server.sshPort}, {"network", "tcp"}}}}})},
      {"outbounds", Json::array({documentPhysicalOutbound(network)})},
  };
}

}  // namespace zelk
