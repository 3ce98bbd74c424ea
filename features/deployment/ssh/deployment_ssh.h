#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "features/deployment/models/deployment_server.h"
#include "features/deployment/ssh/deployment_connection.h"

struct ssh_key_struct;

namespace zelk {

// A failure of the SSH client whose message is the text to show.
class DeploymentSSHError : public std::runtime_error {
 public:
  explicit DeploymentSSHError(const QString& message) : std::runtime_error(message.toStdString()) {}
  QString message() const { return QString::fromUtf8(what()); }
};

// The server presented another host key than the one recorded for it; no
// credential was sent. Both fingerprints are in the OpenSSH SHA-256 form.
class DeploymentHostKeyChangedError : public DeploymentSSHError {
 public:
  DeploymentHostKeyChangedError(const QString& message, QString recorded, QString presented)
      : DeploymentSSHError(message), recorded(std::move(recorded)), presented(std::move(presented)) {}
  QString recorded;
  QString presented;
};

// A run that outlived its time-out; the connection is closed with it.
class DeploymentTimeoutError : public DeploymentSSHError {
 public:
  DeploymentTimeoutError(const QString& message, Millis duration)
      : DeploymentSSHError(message), duration(duration) {}
  Millis duration;
};

// Every limit of the SSH client, so that tests can make them small.
struct DeploymentSSHLimits {
  Millis connectTimeout{25'000};
  Millis handshakeTimeout{25'000};
  Millis authenticationTimeout{25'000};
  Millis keepAliveInterval{10'000};
  qsizetype stdoutMax = 32'768;  // past this, cut back to stdoutKeep
  qsizetype stdoutKeep = 16'384;
  qsizetype stderrMax = 16'384;
  qsizetype stderrKeep = 8'192;
  qsizetype inspectionMax = 4'194'304;
};

struct DeploymentConnectOptions {
  std::optional<QString> connectionHost;
  std::optional<int> connectionPort;
  DeploymentSSHLimits limits;
  Clock* clock = nullptr;  // the system clock when null
};

// A private key read from the server record; owns the client's key object.
struct DeploymentSSHKeyDeleter {
  void operator()(ssh_key_struct* key) const;
};
using DeploymentSSHKey = std::unique_ptr<ssh_key_struct, DeploymentSSHKeyDeleter>;
using DeploymentSSHIdentities = std::vector<std::shared_ptr<DeploymentSSHKey>>;

// Reads a key (OpenSSH, PKCS#1 RSA, SEC1 EC, PKCS#8; encrypted or not). Runs on
// a worker; throws DeploymentSSHError with the message to show.
DeploymentSSHIdentities parseDeploymentPrivateKey(const QString& key, const QString& passphrase);
// Whether a PEM key is encrypted; nullopt when its format is not known.
std::optional<bool> isEncryptedDeploymentKey(const QString& key);

class DeploymentSSHSession;

// An authenticated SSH connection to a self-hosted server, driven on the event
// loop: the socket is Qt's, the protocol the SSH client's in non-blocking mode.
class DeploymentSSH final : public DeploymentConnection {
 public:
  // Validates the record, reads its identities, connects, checks the host key
  // against the recorded fingerprint and logs in.
  static QCoro::Task<std::shared_ptr<DeploymentSSH>> connect(DeploymentServer server,
                                                             DeploymentConnectOptions options = {});
  // No identities for a password account; the parsed keys (on a worker) else.
  static SharedResult<DeploymentSSHIdentities> identitiesFor(const DeploymentServer& server);

  explicit DeploymentSSH(std::unique_ptr<DeploymentSSHSession> session);
  ~DeploymentSSH() override;

  QCoro::Task<QString> run(QString command, DeploymentRunOptions options = {}) override;
  void close() override;
  QString fingerprint() const override;
  bool isClosed() const;

 private:
  std::shared_ptr<DeploymentSSHSession> m_session;
};

}  // namespace zelk
