#include "core/storage/secure_storage.h"

#include <array>
#include <cerrno>
#include <utility>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QtDebug>

#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include "core/base/serial_chain.h"
#include "core/base/service_container.h"
#include "core/base/text.h"
#include "core/storage/app_folders.h"
#include "core/storage/secure_file_io.h"

// The one choice of the system's protector: DPAPI on Windows, a key file of
// our own on Linux.
#ifdef _WIN32
#include "core/storage/win32/dpapi_data_protector.h"
namespace zelk {
static std::unique_ptr<DataProtector> platformProtector(const QString& /*folder*/) {
  return std::make_unique<DpapiDataProtector>();
}
}  // namespace zelk
#else
#include "core/storage/posix/key_file_data_protector.h"
namespace zelk {
static std::unique_ptr<DataProtector> platformProtector(const QString& folder) {
  return std::make_unique<KeyFileDataProtector>(folder + QLatin1Char('/') +
                                                QLatin1String(SecureStorage::kKeyFileName));
}
}  // namespace zelk
#endif

namespace zelk {

namespace {

using Object = nlohmann::ordered_json;

QString canonicalFilePath(const QString& folder, const char* name) {
  const QString canonical = QDir(folder).canonicalPath();
  return (canonical.isEmpty() ? QDir::cleanPath(QDir(folder).absolutePath()) : canonical) + QLatin1Char('/') +
         QLatin1String(name);
}

QString defaultFolder() {
  try {
    return AppFolders::appSupport();
  } catch (const FileIoError& e) {
    // Not fatal here: the first save tries to create it again and reports why it cannot.
    qWarning("secure storage: %s", e.what());
    return AppFolders::appSupportPath();
  }
}

}  // namespace

struct SecureStorage::Core {
  QString filePath;
  std::unique_ptr<DataProtector> protector;
  Clock& clock;
  FileWriter writer;
  SerialChain chain;
  std::optional<SharedResult<QString>> deviceId;
  // The file's bytes as this store last read or wrote them, and their decoded
  // object. Every operation still reads the file; only when its bytes are
  // exactly these (the same bytes decrypt to the same object, whoever wrote
  // them) are decryption and parsing skipped.
  std::optional<QByteArray> knownBytes;
  Object knownObject;
  // Whether knownObject is the whole content of knownBytes (no member that is
  // not a text was dropped), and whether the last load found the file holding
  // exactly knownBytes: then writing a value the object already has would
  // change nothing in the file but its nonce, and the write is complete as it is.
  bool knownWhole = false;
  bool loadedKnown = false;

  Core(QString path, std::unique_ptr<DataProtector> p, Clock& c, FileWriter w)
      : filePath(std::move(path)), protector(std::move(p)), clock(c), writer(std::move(w)) {
    if (!writer) writer = writeFileAtomically;
  }

  // Keeps an unusable file for inspection or recovery instead of deleting it.
  void moveAside() {
    const QString stamp =
        QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count(),
            Qt::UTC)
            .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    try {
      const QString kept = moveFileAside(filePath, QStringLiteral(".corrupt-") + stamp);
      qWarning("secure storage: unreadable file moved to %s", qUtf8Printable(kept));
    } catch (const FileIoError& e) {
      // The load still fails, so nothing gets written over the file.
      qWarning("secure storage: %s", e.what());
    }
  }

  // The stored object with its text members only. `strict` (any cycle that may
  // save) turns a file that exists but cannot be read into an error: going on
  // with an empty object would overwrite every other secret in it.
  Object load(bool strict) {
    loadedKnown = false;
    QByteArray raw;
    try {
      raw = readWholeFile(filePath);
    } catch (const FileIoError& e) {
      knownBytes.reset();
      if (e.code() == ENOENT) return Object::object();
      if (strict) throw SecureStorageError(e.what());
      qDebug("secure storage: %s", e.what());
      return Object::object();
    }
    if (knownBytes && raw == *knownBytes) {
      loadedKnown = true;
      return knownObject;
    }
    knownBytes.reset();

    std::string plain;
    try {
      plain = protector->unprotect(raw.toStdString());
    } catch (const ProtectionError& e) {
      // A key that could not be read says nothing about the data: keep the file in place.
      if (e.code() != kErrorReadFault) moveAside();
      throw;
    }

    Object parsed;
    try {
      // The parser rejects text that is not valid UTF-8.
      parsed = Object::parse(plain);
    } catch (const nlohmann::json::exception& e) {
      moveAside();
      throw SecureStorageError(e.what());
    }
    if (!parsed.is_object()) {
      moveAside();
      throw SecureStorageError("JSON is not an object.");
    }
    Object texts = Object::object();
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
      if (it.value().is_string()) texts[it.key()] = it.value();
    }
    knownObject = texts;
    knownWhole = texts.size() == parsed.size();
    knownBytes = std::move(raw);
    loadedKnown = true;
    return texts;
  }

  static QCoro::Task<> save(std::shared_ptr<Core> core, Object object) {
    // Protection failures go straight to the caller; the file keeps its content.
    const QByteArray blob = QByteArray::fromStdString(core->protector->protect(object.dump()));
    for (int attempt = 1;; ++attempt) {
      std::optional<FileIoError> failure;
      try {
        makePrivateFolder(QFileInfo(core->filePath).absolutePath());
        core->writer(core->filePath, blob);
        // Only a completed write changes what the file is known to hold; after
        // a failed one the next operation compares the file's bytes again.
        core->knownBytes = blob;
        core->knownObject = std::move(object);
        core->knownWhole = true;
        co_return;
      } catch (const FileIoError& e) {
        failure = e;
      }
      qWarning("secure storage: write attempt %d failed: %s", attempt, failure->what());
      if (attempt >= kWriteAttempts) throw SecureStorageError(failure->what());
      auto pause = core->clock.sleep(kWriteRetryDelay * attempt);
      co_await pause;
    }
  }

  static QCoro::Task<std::optional<QString>> readTask(std::shared_ptr<Core> core, std::string key) {
    const Object object = core->load(false);
    const auto it = object.find(key);
    if (it == object.end()) co_return std::nullopt;
    co_return fromUtf8(it->get_ref<const std::string&>());
  }

  static QCoro::Task<> writeTask(std::shared_ptr<Core> core, std::string key, std::string value) {
    Object object = core->load(true);
    // The file was read just now and holds this value already: it is stored
    // (and was flushed by whoever wrote those bytes). Writing it again would
    // only pay for another encryption and two flushes.
    const auto it = object.find(key);
    if (core->loadedKnown && core->knownWhole && it != object.end() &&
        it->get_ref<const std::string&>() == value) {
      co_return;
    }
    object[key] = std::move(value);
    auto savingCore = save(core, std::move(object));
    co_await savingCore;
  }

  static QCoro::Task<QString> deviceIdTask(std::shared_ptr<Core> core) {
    Object object = core->load(true);
    const auto it = object.find(kDeviceIdKey);
    if (it != object.end() && !it->get_ref<const std::string&>().empty()) {
      co_return fromUtf8(it->get_ref<const std::string&>());
    }
    const QString id = makeUuidV4();
    object[kDeviceIdKey] = toUtf8(id);
    auto savingCore2 = save(core, std::move(object));
    co_await savingCore2;
    co_return id;
  }
};

SecureStorage::SecureStorage() {
  const QString folder = defaultFolder();
  m_core = std::make_shared<Core>(canonicalFilePath(folder, kFileName), platformProtector(folder),
                                  Clock::system(), FileWriter{});
}

SecureStorage::SecureStorage(QString filePath, std::unique_ptr<DataProtector> protector, Clock& clock,
                             FileWriter writer)
    : m_core(std::make_shared<Core>(std::move(filePath), std::move(protector), clock, std::move(writer))) {}

// Work already queued keeps the core alive and finishes without this object.
SecureStorage::~SecureStorage() = default;

QString SecureStorage::filePath() const { return m_core->filePath; }

SharedResult<std::optional<QString>> SecureStorage::read(const QString& key) {
  return m_core->chain.run([core = m_core, key = toUtf8(key)] { return Core::readTask(core, key); });
}

SharedResult<> SecureStorage::write(const QString& key, const QString& value) {
  return m_core->chain.run([core = m_core, key = toUtf8(key), value = toUtf8(value)] {
    return Core::writeTask(core, key, value);
  });
}

SharedResult<std::optional<QString>> SecureStorage::readDeployments() {
  return read(QLatin1String(kDeploymentsKey));
}
SharedResult<> SecureStorage::writeDeployments(const QString& text) {
  return write(QLatin1String(kDeploymentsKey), text);
}
SharedResult<std::optional<QString>> SecureStorage::readNetworkSharing() {
  return read(QLatin1String(kNetworkSharingKey));
}
SharedResult<> SecureStorage::writeNetworkSharing(const QString& text) {
  return write(QLatin1String(kNetworkSharingKey), text);
}

SharedResult<QString> SecureStorage::readOrCreateDeviceId() {
  const std::shared_ptr<Core> core = m_core;
  if (core->deviceId) return *core->deviceId;
  SharedResult<QString> result = core->chain.run([core] { return Core::deviceIdTask(core); });
  core->deviceId = result;
  result.onDone([weak = std::weak_ptr<Core>(core), result] {
    const auto c = weak.lock();
    if (c && result.isFailed() && c->deviceId && *c->deviceId == result) c->deviceId.reset();
  });
  return result;
}

SecureStorage& secureStorageProvider(ServiceContainer& container) { return container.get<SecureStorage>(); }

QString makeUuidV4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw SecureStorageError("No random bytes for a UUID");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  QString out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += QLatin1Char('-');
    out += QLatin1Char(kHex[b[i] >> 4]);
    out += QLatin1Char(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace zelk
