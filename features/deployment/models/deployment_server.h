#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "features/deployment/models/deployment_link.h"
#include "features/deployment/models/deployment_network_share.h"
#include "features/deployment/models/deployment_protocol.h"

namespace zelk {

// The fields DeploymentServer::copyWith may change; an empty member keeps the value.
struct DeploymentServerChanges {
  std::optional<QString> fingerprint;
  std::optional<QString> privateKey;
  std::optional<QString> publicKey;
  std::optional<QString> shortId;
  std::optional<QString> status;
  std::optional<QString> log;
  std::optional<QString> lastError;
  std::optional<QString> tlsFingerprint;
  std::optional<QString> generationStatus;
  std::optional<QString> pendingDeletionId;
  std::optional<QString> deletionStatus;
  std::optional<std::vector<DeploymentLink>> links;
  std::optional<DeploymentLink> pendingLink;
  bool clearPendingLink = false;  // wins over pendingLink
};

// One of the user's own servers: its SSH log-in, the shared Reality listener,
// the certificate settings, the last operation's state and its accounts.
struct DeploymentServer {
  QString id;
  QString name;
  QString host;
  QString username;
  QString password;
  DeploymentAuthMethod authMethod = DeploymentAuthMethod::password;
  QString sshPrivateKey;
  QString sshKeyPassphrase;
  int sshPort = 22;
  int port = 443;
  QString sni;
  QString tlsName;
  QString tlsCert;
  QString tlsKey;
  QString tlsSource = QStringLiteral("remote");
  QString tlsCertPem;
  QString tlsKeyPem;
  QString tlsCertFileName;
  QString tlsKeyFileName;
  QString tlsMode;
  QString tlsEmail;
  QString tlsFingerprint;
  QString fingerprint;
  QString privateKey;
  QString publicKey;
  QString shortId;
  QString status = QStringLiteral("pending");
  QString log;
  QString lastError;
  std::vector<DeploymentLink> links;
  std::optional<DeploymentLink> pendingLink;
  QString generationStatus;
  QString pendingDeletionId;
  QString deletionStatus;
  bool remoteDetected = false;
  int unsupportedInbounds = 0;
  QStringList reservedPorts;
  std::vector<DeploymentNetworkShare> networkShares;

  nlohmann::ordered_json toJson() const;
  // Throws FormatError on a missing or mistyped required key, an unknown
  // authentication method or link kind, a non-string reserved port.
  static DeploymentServer fromJson(const nlohmann::ordered_json& json);
  // Through toJson and fromJson, so every read default applies again.
  DeploymentServer copyWith(const DeploymentServerChanges& changes) const;

  // Throws FormatError when tlsMode names no mode.
  DeploymentTLSMode certificateMode() const;
  QString certificateName() const;
  bool usesLocalCertificate() const;
  bool hasConfiguration() const { return !privateKey.isEmpty(); }
  bool isReady() const;
  bool canRetryGeneration() const;
  // The accounts the next configuration must hold.
  std::vector<DeploymentLink> configurationLinks() const;
  bool canDeleteLink(const DeploymentLink& link) const;
  bool canShareLink(const DeploymentLink& link) const;
  bool canUsePort(DeploymentProtocol protocol, int port, bool usesLocalNetwork,
                  const std::optional<QString>& excludingLinkId = std::nullopt) const;

  // The server as seen by the link: its connection overrides written over the
  // record. With overrides the copy leaves out the account lists (links,
  // pending link, sharing entries), which no link reads.
  DeploymentServer linkServer(const DeploymentLink& link) const;
  // The link's share-link text (see deployment_share_link.cpp).
  QString linkFor(const DeploymentLink& link) const;

  bool operator==(const DeploymentServer&) const = default;

  // toJson, or without links, pending link and sharing entries (a large
  // server's record without copying its thousands of accounts).
  nlohmann::ordered_json jsonOf(bool withAccounts) const;
};

bool isLowerHexDigest(const QString& text);

}  // namespace zelk
