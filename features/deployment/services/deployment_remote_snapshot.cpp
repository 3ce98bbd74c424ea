/*
 * Turns the text answer of the inspection script into a checked snapshot, and rebuilds a server
 * record from the Xray configuration inside it. Parsing accepts only a framed answer whose
 * configuration matches its digest. Restoring merges three sources: the listeners of the document,
 * the metadata stored beside them and the record kept on this computer. The listeners decide which
 * links exist, while the other two supply what a listener does not carry, such as names and client
 * private keys. Errors while restoring become one general message, except a refusal that names the
 * server.
 */
#include "features/deployment/services/deployment_remote_snapshot.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSet>

#include "core/i18n/app_i18n.h"
#include "core/text/base64_codec.h"
#include "core/text/format_error.h"
#include "core/text/utf8_text.h"
#include "features/deployment/models/deployment_json.h"
#include "features/deployment/services/deployment_config.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;
using deploymentjson::memberOf;
using deploymentjson::textOr;

const char kUnreadableSnapshot[] = "Unable to read the remote deployment snapshot";
const char kUnrestorable[] = "Unable to restore the remote deployment configuration";

// Lower-case hex, 64 characters long. It is compared as text with the digest in the answer, so
// upper case would not match. Link ids are made from it too, so another form would change the ids
// of links already known.
std::string snapshotSha256(std::string_view bytes) {
  return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                  QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

// SHA-256 of the DER bytes of the first certificate block; empty when unreadable.
std::string snapshotFirstCertificateDigest(const QString& pem) {
  // The character class holds no hyphen, so a match cannot run past the first END marker: of a
  // chain of certificates only the leading one is hashed.
  static const QRegularExpression block(
      QStringLiteral("-----BEGIN CERTIFICATE-----([A-Za-z0-9+/=\\s]*)-----END CERTIFICATE-----"));
  const QRegularExpressionMatch match = block.match(pem);
  if (!match.hasMatch()) return {};
  QString body = match.captured(1);
  body.remove(QRegularExpression(QStringLiteral("\\s")));
  const auto der = base64::decodeStrict(body.toStdString());
  if (!der || der->empty()) return {};
  return snapshotSha256(*der);
}

// Nothing is converted: a number or null where text is expected ends the whole restore instead of
// producing a half-filled record.
std::string snapshotRequiredText(const Json& value) {
  if (!value.is_string()) throw FormatError(kUnrestorable);
  return value.get<std::string>();
}

// A list such as ["ab", "cd"] gives "ab". An empty list or another type throws.
std::string snapshotFirstText(const Json& list) {
  if (!list.is_array() || list.empty()) throw FormatError(kUnrestorable);
  return snapshotRequiredText(list.front());
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// A refusal that names the server, passed to the caller as it is.
class SnapshotRefusal : public FormatError {
 public:
  using FormatError::FormatError;
};

// A record that stored an unknown TLS mode before modes were checked falls
// back to the mode its certificate files imply, so a restore can mend it.
std::optional<DeploymentServer> snapshotMendedServer(const DeploymentServer& server) {
  // Returning nothing lets the caller go on with the stored record by reference, so a copy with
  // all its links is made just for a record that needs mending.
  if (server.tlsMode.isEmpty() || deploymentTlsModeFromName(server.tlsMode.toStdString())) return std::nullopt;
  DeploymentServer mended = server;
  mended.tlsMode.clear();
  return mended;
}

// Settles the TLS settings first, fills a JSON record with the single values, indexes the known
// links, then walks the listeners and makes one link per usable account. It only adds to
// leftOutAccounts, so the caller has to set that to zero beforehand.
DeploymentServer snapshotRestore(const DeploymentRemoteSnapshot& snapshot, const DeploymentServer& stored,
                                 std::size_t* leftOutAccounts) {
  const std::optional<DeploymentServer> mended = snapshotMendedServer(stored);
  const DeploymentServer& server = mended ? *mended : stored;
  const Json document = decodeDeploymentConfig(snapshot.config);
  // References, not copies: the metadata of a large server holds every link.
  static const Json kNoObject = Json::object();
  const Json& metadataMember = memberOf(document, "zelk");
  const Json& metadata = metadataMember.is_object() ? metadataMember : kNoObject;
  // A configuration without metadata is accepted, but metadata that is present must say version 1.
  // A missing version reads as null, which differs from 1 and is refused as well.
  if (!metadata.empty() && metadata.value("version", Json()) != 1)
    throw FormatError("Unsupported deployment metadata version");
  const Json& tlsMember = memberOf(metadata, "tls");
  const Json& tls = tlsMember.is_object() ? tlsMember : kNoObject;

  // The mode reported beside the configuration wins over the one in the metadata, and the local
  // record comes last. With no reported mode and "selfsigned" in the metadata, the result is
  // "selfsigned" whatever the local record says.
  const QString mode = !snapshot.tlsMode.isEmpty() ? snapshot.tlsMode
                       : !memberOf(tls, "mode").is_null()
                           ? q(snapshotRequiredText(tls["mode"]))
                           : QString::fromLatin1(deploymentTlsModeName(server.certificateMode()));
  // The mode comes from the server (its mode file or the document's
  // metadata): an unknown one would make every later use of the record fail.
  if (!deploymentTlsModeFromName(mode.toStdString())) {
    const QString message =
        AppI18n::pickCurrent(QStringLiteral("Server “{name}” reports an unknown TLS mode; its configuration was not read"),
                             QStringLiteral("服务器「{name}」报告了未知的 TLS 方式，未读取其配置"));
    throw SnapshotRefusal(QString(message).replace(QStringLiteral("{name}"), server.name).toStdString());
  }
  const QString name = !snapshot.tlsName.isEmpty()        ? snapshot.tlsName
                       : !memberOf(tls, "name").is_null() ? q(snapshotRequiredText(tls["name"]))
                                                          : server.tlsName;
  const QString email =
      !memberOf(tls, "email").is_null() ? q(snapshotRequiredText(tls["email"])) : server.tlsEmail;
  const QString fingerprint = !snapshot.certificateFingerprint.isEmpty() ? snapshot.certificateFingerprint
                              : !memberOf(tls, "fingerprint").is_null()
                                  ? q(snapshotRequiredText(tls["fingerprint"]))
                                  : QString();
  // The uploaded certificate stays in the record only while it still describes the one in use:
  // same mode, same name, and the reported fingerprint either absent or equal to the digest of the
  // local text. Otherwise the certificate and key texts are emptied below and the source becomes
  // "remote".
  const bool keepLocal =
      server.usesLocalCertificate() &&
      mode == QLatin1String(deploymentTlsModeName(server.certificateMode())) &&
      name == server.certificateName() &&
      (snapshot.certificateFingerprint.isEmpty() ||
       snapshot.certificateFingerprint.toStdString() == snapshotFirstCertificateDigest(server.tlsCertPem));

  // The record's links and sharing entries are replaced below: the server's
  // own are left out instead of being written only to be thrown away.
  Json record = server.jsonOf(false);
  record["pendingLink"] = server.pendingLink ? server.pendingLink->toJson() : Json();
  record["remoteDetected"] = true;
  const Json& shares = memberOf(metadata, "networkShares");
  record["networkShares"] = shares.is_array() ? shares : Json::array();
  // Emptied so that a key the server no longer uses cannot survive. The first VLESS listener fills
  // these again; without one they stay empty, and the next configuration run generates a new pair.
  record["privateKey"] = "";
  record["publicKey"] = "";
  record["shortId"] = "";
  record["status"] = snapshot.state == QLatin1String("active") ? "ready" : "unverified";
  record["tlsSource"] = keepLocal ? "local" : "remote";
  for (const char* key : {"tlsCertPem", "tlsKeyPem", "tlsCertFileName", "tlsKeyFileName"})
    if (!keepLocal) record[key] = "";
  record["tlsMode"] = mode.toStdString();
  record["tlsName"] = name.toStdString();
  record["tlsEmail"] = email.toStdString();
  record["tlsFingerprint"] = fingerprint.toStdString();
  record["tlsCert"] = kDeploymentCertificateFile;
  record["tlsKey"] = kDeploymentKeyFile;

  std::vector<DeploymentLink> described;
  if (memberOf(metadata, "links").is_array()) {
    described.reserve(memberOf(metadata, "links").size());
    for (const Json& entry : memberOf(metadata, "links"))
      described.push_back(DeploymentLink::fromJson(entry));
  }
  // Pointers into the two lists, taken once both are complete, because a later insertion could
  // move their elements. The order is also the priority: metadata first, then the local links,
  // then the pending one.
  std::vector<const DeploymentLink*> known;
  known.reserve(described.size() + server.links.size() + 1);
  for (const DeploymentLink& link : described) known.push_back(&link);
  for (const DeploymentLink& link : server.links) known.push_back(&link);
  if (server.pendingLink) known.push_back(&*server.pendingLink);
  // Known links by kind and credential, in search order, so that a large
  // server restores in linear time.
  std::unordered_map<std::string, std::vector<std::size_t>> knownByCredential;
  for (std::size_t i = 0; i < known.size(); ++i) {
    const DeploymentLink& link = *known[i];
    // A WireGuard account is recognised by the client's public key, the others by the credential
    // held in the link's uuid field. The line break in the map key keeps protocol and credential
    // apart.
    const QString& credential =
        link.protocol == DeploymentProtocol::wireguard ? link.clientPublicKey : link.uuid;
    knownByCredential[std::string(deploymentProtocolKey(link.protocol)) + '\n' + credential.toStdString()]
        .push_back(i);
  }

  // Links are made directly: a large server's accounts would otherwise be
  // written as JSON only to be read back.
  std::vector<DeploymentLink> restored;
  restored.reserve(std::max(described.size(), server.links.size()));
  QSet<QString> restoredIds;
  restoredIds.reserve(static_cast<qsizetype>(restored.capacity()));
  // Texts every account of a large server would otherwise convert again.
  const QString defaultUser = QStringLiteral("zelk");
  std::vector<std::string> reserved;
  const auto reserve = [&reserved](const std::string& entry) {
    if (std::find(reserved.begin(), reserved.end(), entry) == reserved.end()) reserved.push_back(entry);
  };
  // Counts listeners as well as accounts without a credential, so one listener can add more than
  // one.
  int unsupported = 0;
  bool realitySeen = false;
  const Json& inbounds = document["inbounds"];
  // Links stored with port 0 stand on the node port of the document being
  // read, which a record made on another PC does not know yet.
  int nodePort = server.port;
  // Example: the record says 443 but the first VLESS listener stands on 8443. A stored link with
  // port 0 is then compared as 8443 and still found. Without such a listener the record's own port
  // is used.
  for (const Json& listener : inbounds) {
    const std::optional<long> port = deploymentPortOf(memberOf(listener, "port"));
    if (port && *port >= 1 && *port <= 65535 &&
        deploymentInboundProtocol(listener) == DeploymentProtocol::vless) {
      nodePort = static_cast<int>(*port);
      break;
    }
  }
  for (const Json& raw : inbounds) {
    const Json& listener = raw.is_null() ? kNoObject : raw;
    const std::optional<long> port = deploymentPortOf(memberOf(listener, "port"));
    const std::string portText = port ? std::to_string(*port) : std::string();
    const std::string tag = textOr(memberOf(listener, "tag"));
    const QString tagText = q(tag);
    if (deploymentJsonText(memberOf(listener, "tag")).rfind("zelk-share-probe-", 0) == 0 &&
        memberOf(listener, "tag").is_string()) {
      // A probe listener is neither shown as a link nor counted as unsupported, but its port is in
      // use and is reported as reserved.
      if (port) reserve("tcp:" + portText);
      continue;
    }
    const std::optional<DeploymentProtocol> kind = deploymentInboundProtocol(listener);
    if (!port || *port < 1 || *port > 65535 || !kind) {
      // The transport of an unrecognised listener is not known, so its port is reserved for both:
      // 5353 gives "tcp:5353" and "udp:5353".
      if (port) {
        reserve("tcp:" + portText);
        reserve("udp:" + portText);
      }
      ++unsupported;
      continue;
    }
    // An unsupported shape does not skip the listener. Its accounts are still listed, marked as
    // not shareable, and its ports are reserved after the account loop.
    const bool unsupportedShape = !deploymentInboundSupported(listener, *kind);
    // Values that belong to this listener alone and go into each of its links. Two VLESS listeners
    // with different keys therefore keep their own, although the record itself has room for one
    // set.
    Json overrides = Json::object();
    if (*kind == DeploymentProtocol::vless) {
      const Json& reality = memberOf(memberOf(listener, "streamSettings"), "realitySettings");
      const std::string privateKey = snapshotRequiredText(memberOf(reality, "privateKey"));
      const std::string sni = snapshotFirstText(memberOf(reality, "serverNames"));
      const std::string shortId = snapshotFirstText(memberOf(reality, "shortIds"));
      // The configuration holds just the private key, so the public one that clients need is
      // worked out from it.
      const std::string publicKey = deploymentPublicKey(q(privateKey)).toStdString();
      overrides["sni"] = sni;
      overrides["shortId"] = shortId;
      overrides["publicKey"] = publicKey;
      // The first VLESS listener supplies the record's own keys and node port; later ones do not
      // overwrite them.
      if (!realitySeen) {
        realitySeen = true;
        record["sni"] = sni;
        record["shortId"] = shortId;
        record["publicKey"] = publicKey;
        record["privateKey"] = privateKey;
        record["port"] = *port;
      }
    } else if (*kind == DeploymentProtocol::wireguard) {
      overrides["publicKey"] =
          deploymentPublicKey(q(snapshotRequiredText(memberOf(memberOf(listener, "settings"), "secretKey"))))
              .toStdString();
    } else if (deploymentProtocolTls(*kind)) {
      const Json& serverName =
          memberOf(memberOf(memberOf(listener, "streamSettings"), "tlsSettings"), "serverName");
      overrides["tlsName"] =
          serverName.is_null() ? record["tlsName"] : Json(snapshotRequiredText(serverName));
      overrides["tlsMode"] = record["tlsMode"];
      overrides["tlsFingerprint"] = record["tlsFingerprint"];
    }
    int n = 0;
    for (const Json& account : deploymentInboundAccounts(listener, *kind)) {
      // Counted before the skips below, so a generated name shows the account's position in the
      // listener: the third account gets 3 even when the second was passed over.
      ++n;
      if (memberOf(account, "reverse").is_object() ||
          deploymentJsonText(memberOf(account, "email")).rfind("zelk-share-probeuser-", 0) == 0)
        continue;
      const std::string credential = deploymentAccountCredential(account, *kind);
      if (credential.empty()) {
        ++unsupported;
        continue;
      }
      // A server with more accounts than a page can show keeps them; only
      // the first ones are listed and managed here.
      if (restored.size() >= kDeploymentRestoredLinksMax) {
        // A server with 1003 usable accounts gives 1000 links and a count of 3. Skipped accounts
        // and those without a credential do not use up the limit, as they are sorted out before
        // it.
        if (leftOutAccounts) ++*leftOutAccounts;
        continue;
      }
      const Json& userMember = memberOf(account, "user");
      const std::string user = userMember.is_null() ? std::string("zelk") : snapshotRequiredText(userMember);
      const QString userText = user == "zelk" ? defaultUser : q(user);
      const QString credentialText = q(credential);
      const bool wireguard = *kind == DeploymentProtocol::wireguard;
      const bool userKinds = *kind == DeploymentProtocol::socks5 || *kind == DeploymentProtocol::http ||
                             *kind == DeploymentProtocol::https;
      const DeploymentLink* match = nullptr;
      const auto candidates =
          knownByCredential.find(std::string(deploymentProtocolKey(*kind)) + '\n' + credential);
      if (candidates != knownByCredential.end()) {
        for (std::size_t index : candidates->second) {
          const DeploymentLink& link = *known[index];
          // Port 0 in a stored link means the node port, so it is resolved before the comparison.
          if ((link.port == 0 ? nodePort : link.port) != *port) continue;
          // A link that never learned its listener's tag matches by port and credential; once it
          // has a tag, the tag must agree too.
          if (!link.inboundTag.isEmpty() && link.inboundTag != tagText) continue;
          // For these kinds the credential alone may not tell two accounts apart, so the user name
          // has to match as well.
          if (userKinds && link.username != userText) continue;
          match = &link;
          break;
        }
      }
      // A known name comes first, then the account's email unless it starts with a generated
      // prefix, then a made-up name. The second account on port 443 gets the protocol label
      // followed by "443" and "2".
      QString linkName;
      if (match) {
        linkName = match->name;
      } else if (const std::string email = textOr(memberOf(account, "email"));
                 !email.empty() && email.rfind("zelk-", 0) != 0 && email.rfind("qev-", 0) != 0) {
        linkName = q(email);
      } else {
        linkName = deploymentProtocolLabel(*kind) + QStringLiteral(" · ") + q(portText) +
                   QStringLiteral(" · ") + QString::number(n);
      }
      QString id;
      if (match) {
        id = match->id();
      } else {
        id = wireguard ? q(snapshotSha256(tag + "|" + portText + "|" + credential)) : credentialText;
      }
      // The same credential can stand on two listeners. The second one then takes a digest that
      // also covers tag, port and user, so that the two links can be addressed separately.
      if (restoredIds.contains(id))
        id = q(snapshotSha256(tag + "|" + portText + "|" + credential + "|" + user));
      QString clientPrivateKey = match ? match->clientPrivateKey : QString();
      // The stored private key is kept only if it still produces the public key on the server;
      // with another key the client could not connect. A key that cannot be read leaves the
      // derived text empty and is dropped too.
      if (wireguard && !clientPrivateKey.isEmpty()) {
        std::string expected = credential;
        // Brings the server's key into the URL-safe form without padding that the derived key is
        // compared in: "a+b/c=" becomes "a-b_c".
        for (char& c : expected) c = c == '+' ? '-' : c == '/' ? '_' : c;
        std::erase(expected, '=');
        std::string derived;
        try {
          derived = deploymentPublicKey(clientPrivateKey).toStdString();
        } catch (const FormatError&) {
        }
        if (derived != expected) clientPrivateKey.clear();
      }
      bool unavailable = unsupportedShape;
      if (*kind == DeploymentProtocol::vless && textOr(memberOf(account, "flow")) != "xtls-rprx-vision")
        unavailable = true;
      // The value may be a number or a text, so it is compared as text; an absent one counts as 0.
      if ((*kind == DeploymentProtocol::vmess || *kind == DeploymentProtocol::vmessTls) &&
          deploymentJsonText(account.value("alterId", Json(0))) != "0")
        unavailable = true;
      DeploymentLink& link = restored.emplace_back();
      link.name = std::move(linkName);
      // A WireGuard account has no uuid in the configuration, so the known link's is kept, or the
      // id made above stands in for it.
      link.uuid = !wireguard ? credentialText : match ? match->uuid : id;
      link.protocol = *kind;
      link.port = static_cast<int>(*port);
      link.clientPrivateKey = std::move(clientPrivateKey);
      if (wireguard) {
        link.clientPublicKey = credentialText;
        const Json& allowed = memberOf(account, "allowedIPs");
        const std::string first =
            allowed.is_array() && !allowed.empty() ? textOr(allowed.front()) : std::string();
        link.clientAddress = q(first.substr(0, first.find('/')));
      }
      // An account without a user member keeps the name the known link had, and takes the default
      // only when no link matched.
      link.username = !account.contains("user") && match ? match->username : userText;
      link.remoteId = id;
      link.inboundTag = tagText;
      link.connection = overrides;
      link.shareUnavailable = unavailable;
      if (match) {
        // These three are not part of the account, so they survive only through a match.
        link.egressDeviceId = match->egressDeviceId;
        link.egressDeviceName = match->egressDeviceName;
        link.enabled = match->enabled;
      }
      restoredIds.insert(id);
    }
    if (unsupportedShape) {
      if (deploymentProtocolUsesTcp(*kind)) reserve("tcp:" + portText);
      if (deploymentProtocolUsesUdp(*kind)) reserve("udp:" + portText);
      ++unsupported;
    }
  }
  record["links"] = Json::array();
  record["unsupportedInbounds"] = unsupported;
  record["reservedPorts"] = reserved;
  // The record is read with an empty link list and the finished links are moved in afterwards, so
  // this order has to stay.
  DeploymentServer result = DeploymentServer::fromJson(record);
  result.links = std::move(restored);
  return result;
}

}  // namespace

// The answer is read by position: header, state, digest, configuration in base64, TLS mode,
// fingerprint, certificate name in base64 and end marker. A "missing" state needs just the first
// two lines. Lines after the end marker are ignored.
DeploymentRemoteSnapshot DeploymentRemoteSnapshot::parse(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    // Empty pieces are kept, because an empty mode or fingerprint must not shift the fields after
    // it: "a", an empty line and "b" give three entries.
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines.size() < 2 || lines[0] != "ZELK_REMOTE_V1") throw FormatError(kUnreadableSnapshot);
  if (lines[1] == "missing") return missing();
  if ((lines[1] != "active" && lines[1] != "inactive" && lines[1] != "invalid") || lines.size() < 8 ||
      lines[7] != "ZELK_REMOTE_END")
    throw FormatError(kUnreadableSnapshot);
  const auto config = base64::decodeStrict(lines[3]);
  // The digest covers the decoded bytes, so a cut or altered transfer is refused before anything
  // tries to read it as JSON.
  if (!config || snapshotSha256(*config) != lines[2] || !text::isValidUtf8(*config))
    throw FormatError(kUnreadableSnapshot);
  const auto name = base64::decodeStrict(lines[6]);
  if (!name || !text::isValidUtf8(*name)) throw FormatError(kUnreadableSnapshot);
  DeploymentRemoteSnapshot snapshot;
  snapshot.state = QString::fromLatin1(lines[1].data(), static_cast<qsizetype>(lines[1].size()));
  snapshot.config = *config;
  // Kept exactly as received: it is later handed back as the digest the server is expected to
  // still have when a new configuration is applied.
  snapshot.configSha256 = QString::fromLatin1(lines[2].data(), static_cast<qsizetype>(lines[2].size()));
  snapshot.tlsMode = QString::fromUtf8(lines[4].data(), static_cast<qsizetype>(lines[4].size()));
  snapshot.certificateFingerprint =
      QString::fromUtf8(lines[5].data(), static_cast<qsizetype>(lines[5].size()));
  snapshot.tlsName = QString::fromStdString(*name);
  return snapshot;
}

DeploymentServer DeploymentRemoteSnapshot::restore(const DeploymentServer& server,
                                                   std::size_t* leftOutAccounts) const {
  if (leftOutAccounts) *leftOutAccounts = 0;
  if (!exists()) {
    // Nothing is deployed, so links, keys and reserved ports would describe a configuration that
    // is gone. The rest of the record is carried over, which lets the server be deployed again
    // without entering it anew.
    Json record = server.toJson();
    record["status"] = "pending";
    record["remoteDetected"] = false;
    record["links"] = Json::array();
    record["privateKey"] = "";
    record["publicKey"] = "";
    record["shortId"] = "";
    record["unsupportedInbounds"] = 0;
    record["reservedPorts"] = Json::array();
    return DeploymentServer::fromJson(record);
  }
  // The refusal has to be caught first: it is a standard exception too, and the second handler
  // would replace its message with the general one.
  try {
    return snapshotRestore(*this, server, leftOutAccounts);
  } catch (const SnapshotRefusal&) {
    throw;
  } catch (const std::exception&) {
    throw FormatError(kUnrestorable);
  }
}

}  // namespace zelk
