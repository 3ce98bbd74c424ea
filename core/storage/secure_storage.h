#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QString>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "core/storage/secure_data_protector.h"

namespace zelk {

class ServiceContainer;

// The secure store file could not be used: its plain content is not UTF-8 JSON
// holding an object, or it could not be read, moved aside or written.
class SecureStorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The few secrets that must not lie in the plain boxes (self-hosted servers with
// their SSH credentials, the network-sharing state, the device id), kept as one
// JSON object of texts in "secure_storage.dat", protected for the current user.
//
// Every read and write reads the file anew, so a change made by another process
// is seen by the next operation; the decoded object is kept beside the bytes it
// came from and reused while the file holds exactly those bytes, so a write of
// an unchanged file only encodes, encrypts and replaces it. A write of the value
// the file (as read just then) already holds changes nothing and ends at once:
// the value is already stored. All operations run one after another on one
// chain, so overlapping writes of different keys never lose each other.
// Saves replace the file atomically. A file that cannot be decrypted or parsed is
// moved aside ("secure_storage.dat.corrupt-<yyyyMMddTHHmmssZ>"), never deleted:
// the operation that met it fails, and the next one starts from an empty object.
class SecureStorage {
 public:
  static constexpr const char* kFileName = "secure_storage.dat";
  static constexpr const char* kKeyFileName = "secure_storage.key";
  static constexpr const char* kDeploymentsKey = "zelk_self_hosted_deployments_v1";
  static constexpr const char* kNetworkSharingKey = "zelk_network_sharing_v1";
  static constexpr const char* kDeviceIdKey = "device_id";
  // Attempts of one file write before the error goes to the caller.
  static constexpr int kWriteAttempts = 3;
  static constexpr Millis kWriteRetryDelay{100};

  // The application's store: the file in the application-support folder, the
  // platform's protector, the real clock.
  // Replaces the file with the bytes, or throws FileIoError.
  using FileWriter = std::function<void(const QString& path, const QByteArray& bytes)>;

  SecureStorage();
  // `writer` defaults to the atomic replace of secure_file_io.h.
  SecureStorage(QString filePath, std::unique_ptr<DataProtector> protector, Clock& clock,
                FileWriter writer = {});
  ~SecureStorage();
  SecureStorage(const SecureStorage&) = delete;
  SecureStorage& operator=(const SecureStorage&) = delete;

  SharedResult<std::optional<QString>> readDeployments();
  SharedResult<> writeDeployments(const QString& text);
  SharedResult<std::optional<QString>> readNetworkSharing();
  SharedResult<> writeNetworkSharing(const QString& text);

  // The stable device id; concurrent first calls share one result and one write.
  // A failed attempt is forgotten so the next call tries again.
  SharedResult<QString> readOrCreateDeviceId();

  QString filePath() const;

  // Reads and writes of any key; the named accessors above are the ones the
  // application uses.
  SharedResult<std::optional<QString>> read(const QString& key);
  SharedResult<> write(const QString& key, const QString& value);

 private:
  struct Core;
  std::shared_ptr<Core> m_core;
  std::optional<SharedResult<QString>> m_deviceId;
};

// The application's one SecureStorage: made on first use, disposed with the container.
SecureStorage& secureStorageProvider(ServiceContainer& container);

// A random (version 4) UUID: 36 characters, lower-case hexadecimal, 8-4-4-4-12.
QString makeUuidV4();

}  // namespace zelk
