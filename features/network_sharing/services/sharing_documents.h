#pragma once

#include <functional>

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "features/deployment/models/deployment_network_share.h"
#include "features/deployment/models/deployment_server.h"
#include "features/network_sharing/services/sharing_runtime.h"

namespace zelk {

// The DNS-over-HTTPS resolvers the sharing core asks, each a URL with an
// address literal, so that no name has to be resolved to reach them.
struct SharingResolvers {
  QString ipv4Primary = QStringLiteral("https://1.1.1.1/dns-query");
  QString ipv4Secondary = QStringLiteral("https://8.8.8.8/dns-query");
  QString ipv6 = QStringLiteral("https://[2606:4700:4700::1111]/dns-query");

  bool operator==(const SharingResolvers&) const = default;
};

// Gives the resolvers as they are to be used now; read each time a document
// is built, so a changed setting reaches the next core started.
using SharingResolverSource = std::function<SharingResolvers()>;

// The blocks of the given addresses of this computer that the private ranges
// do not cover already (a global IPv6 address, a public IPv4 address): one
// "/32" or "/128" entry each, without scope, sorted and without repeats, at
// most kSharingLocalAddressMax of them.
inline constexpr qsizetype kSharingLocalAddressMax = 256;
QStringList sharingLocalAddressBlocks(const QList<QHostAddress>& addresses);
// Those blocks for every address of every interface of this computer now.
QStringList systemLocalAddressBlocks();

// The tunnel's configuration of the sharing core: the reverse channel to the
// server, the probe path, and the routing of what comes back.
nlohmann::ordered_json buildSharingClientConfig(const DeploymentServer& server,
                                                const DeploymentNetworkShare& share,
                                                const SharingNetwork& network, const QStringList& lanNetworks,
                                                int healthPort, int probePort,
                                                const SharingResolvers& resolvers = {});

// The control channel's configuration: one loopback port forwarded to the
// server's SSH port through the physical network.
nlohmann::ordered_json buildSharingControlConfig(const DeploymentServer& server,
                                                 const SharingNetwork& network, int port,
                                                 const SharingResolvers& resolvers = {});

}  // namespace zelk
