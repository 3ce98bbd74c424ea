#include "features/connection_resume/connection_resume_store.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <QDateTime>
#include <QDebug>

#include "core/api/platform_words.h"
#include "core/base/error_text.h"
#include "core/base/iso_time.h"
#include "core/base/serial_chain.h"
#include "core/diagnostics/connection_log.h"
#include "core/diagnostics/diagnostics.h"
#include "core/storage/box_error.h"
#include "core/storage/box_value.h"
#include "core/text/format_error.h"

namespace zelk {

namespace {

using Json = nlohmann::ordered_json;
using Record = std::optional<Json>;

constexpr std::array<const char*, 2> kRecordKeys = {ConnectionResumeStore::kSessionKey,
                                                    ConnectionResumeStore::kUpdateResumeKey};
constexpr std::array<const char*, 5> kRecordFields = {"version", "connected", "sourceVersion",
                                                      "targetVersion", "createdAt"};
constexpr auto kUpdateResumeLifetime = std::chrono::microseconds(604'800'000'000LL);

// The text before the first "+": the version without its build number.
QString releaseOf(const QString& version) { return version.section(QLatin1Char('+'), 0, 0); }

std::optional<QString> textField(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// Only the boolean true counts: a text "true" is as good as false.
bool connectedOf(const Json& record) {
  const auto it = record.find("connected");
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<nlohmann::ordered_json> filterResumeRecord(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  Json record = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const bool known = std::find_if(kRecordFields.begin(), kRecordFields.end(), [&](const char* field) {
                         return it.key() == field;
                       }) != kRecordFields.end();
    if (known && (it->is_string() || it->is_boolean())) record[it.key()] = *it;
  }
  return record;
}

struct ConnectionResumeStore::Core {
  std::shared_ptr<Box> box;
  VersionSource versionSource;
  Clock& clock;
  std::shared_ptr<BoxFileSystem> files;

  SerialChain writes;
  std::optional<SharedResult<>> recoveryLoad;
  std::optional<SharedResult<QString>> version;
  // The two records while they live in the recovery file rather than the box.
  std::optional<std::array<Record, 2>> pending;
  bool recoveryActive = false;
  std::optional<bool> pinnedConnected;

  Core(std::shared_ptr<Box> settings, VersionSource source, Clock& c, std::shared_ptr<BoxFileSystem> fs)
      : box(std::move(settings)), versionSource(std::move(source)), clock(c), files(std::move(fs)) {}

  std::optional<QString> recoveryPath() const {
    if (box->filePath().isEmpty()) return std::nullopt;
    return recoveryPathFor(box->filePath());
  }

  SharedResult<QString> currentVersion() {
    if (!version) version = versionSource();
    return *version;
  }

  SharedResult<> loadRecovery() {
    if (!recoveryLoad) {
      try {
        readRecoveryFile();
        recoveryLoad = SharedResult<>::completed();
      } catch (...) {
        recoveryLoad = SharedResult<>::failed(std::current_exception());
      }
    }
    return *recoveryLoad;
  }

  void readRecoveryFile() {
    const auto path = recoveryPath();
    if (!path || !files->exists(*path)) return;
    try {
      pending = parseRecoveryFile(*path);
    } catch (const FormatError&) {
      // The failure stands for this run, but a file that can never be read
      // would fail every later start the same way: set it aside for a person
      // to look at, so the next start records normally.
      setAside(*path);
      throw;
    }
  }

  std::array<Record, 2> parseRecoveryFile(const QString& path) {
    std::unique_ptr<BoxFile> file = files->open(path, BoxFileSystem::OpenMode::Keep);
    if (file->size() > static_cast<std::uint64_t>(kMaxRecoveryFileSize)) {
      throw FormatError("Connection resume file is too large");
    }
    const QByteArray bytes = file->readAll();
    file->close();
    const std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    Json document;
    try {
      document = Json::parse(text);
    } catch (const Json::parse_error& error) {
      throw FormatError(error.what());
    }
    const auto schema = document.is_object() ? document.find("schema") : document.end();
    if (schema == document.end() || !schema->is_number() || *schema != 1) {
      throw FormatError("Invalid connection resume file");
    }
    std::array<Record, 2> records;
    for (std::size_t i = 0; i < kRecordKeys.size(); ++i) {
      const auto member = document.find(kRecordKeys[i]);
      if (member != document.end()) records[i] = filterResumeRecord(*member);
    }
    return records;
  }

  void setAside(const QString& path) {
    const QString stamp =
        QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count(),
            Qt::UTC)
            .toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz'Z'"));
    try {
      files->rename(path, path + QStringLiteral(".corrupt-") + stamp);
    } catch (const BoxFileError& error) {
      qDebug().noquote() << "Connection resume file could not be set aside:" << error.what();
    }
  }

  // A record as the box holds it: a map, else no record.
  Record boxRecord(const char* key) const {
    const std::optional<BoxValue> value = box->get(key);
    if (!value || !value->isMap()) return std::nullopt;
    return value->toJson(BoxValue::JsonForm::Plain);
  }

  std::array<Record, 2> currentRecords() const {
    if (pending) return *pending;
    return {boxRecord(kRecordKeys[0]), boxRecord(kRecordKeys[1])};
  }

  static QCoro::Task<> writeEntry(std::shared_ptr<Box> box, const char* key, Record record) {
    if (record) {
      SharedResult<> put = box->put(key, BoxValue::fromJson(*record));
      co_await put;
    } else {
      SharedResult<> removal = box->deleteKey(key);
      co_await removal;
    }
  }

  // Writes the box; the pending records (when any) go first and are dropped
  // with the recovery file once the box holds them.
  static QCoro::Task<> writeBox(std::shared_ptr<Core> self, std::size_t slot, Record record) {
    if (self->pending) {
      const std::array<Record, 2> both = *self->pending;
      for (std::size_t i = 0; i < both.size(); ++i) {
        auto entry = writeEntry(self->box, kRecordKeys[i], both[i]);
        co_await entry;
      }
    } else {
      auto entry = writeEntry(self->box, kRecordKeys[slot], std::move(record));
      co_await entry;
    }
    SharedResult<> flushed = self->box->flush();
    co_await flushed;
    if (self->pending) {
      const QString path = *self->recoveryPath();
      if (self->files->exists(path)) self->files->remove(path);
      self->pending.reset();
    }
  }

  bool isHandleClosedUnderneath(const std::exception_ptr& error) const {
    try {
      std::rethrow_exception(error);
    } catch (const BoxHandleClosedError& closed) {
      return box->isOpen() && recoveryPath().has_value() && closed.path() == box->filePath();
    } catch (...) {
      return false;
    }
  }

  static QCoro::Task<> persist(std::shared_ptr<Core> self, std::size_t slot, Record record) {
    if (self->pending) (*self->pending)[slot] = record;
    if (!self->recoveryActive) {
      std::exception_ptr failure;
      try {
        auto written = writeBox(self, slot, record);
        co_await written;
        co_return;
      } catch (...) {
        failure = std::current_exception();
      }
      if (!self->isHandleClosedUnderneath(failure)) std::rethrow_exception(failure);
      self->switchToRecovery(slot, std::move(record), failure);
    }
    self->writeRecoveryFile();
  }

  void switchToRecovery(std::size_t slot, Record record, const std::exception_ptr& failure) {
    recoveryActive = true;
    if (!pending) {
      pending = std::array<Record, 2>{};
      for (std::size_t i = 0; i < kRecordKeys.size(); ++i) {
        const Record stored = boxRecord(kRecordKeys[i]);
        (*pending)[i] = stored ? filterResumeRecord(*stored) : std::nullopt;
      }
    }
    (*pending)[slot] = std::move(record);
    ConnectionLog::instance().record(
        LogLevel::Warning, QStringLiteral("update"),
        QStringLiteral("Settings file handle closed; preserving connection intent in a recovery file before "
                       "installation: ") +
            errorText(failure) + QLatin1Char('\n'));  // C++ has no stack trace to add
  }

  void writeRecoveryFile() {
    const QString path = *recoveryPath();
    Json document = Json::object();
    document["schema"] = 1;
    for (std::size_t i = 0; i < kRecordKeys.size(); ++i) {
      const Record& record = (*pending)[i];
      document[kRecordKeys[i]] = record ? *record : Json(nullptr);
    }
    const std::string text = document.dump();
    const QString staging = path + QStringLiteral(".pending");
    try {
      std::unique_ptr<BoxFile> file = files->open(staging, BoxFileSystem::OpenMode::Empty);
      file->writeAt(0, text);
      file->sync();
      file->close();
      files->rename(staging, path);
    } catch (...) {
      try {
        files->remove(staging);
      } catch (const BoxFileError&) {
      }
      throw;
    }
  }

  // Appends a write to the chain; the caller gets its own outcome.
  template <typename Body>
  SharedResult<> queue(std::shared_ptr<Core> self, Body body) {
    return writes.run([self = std::move(self), body = std::move(body)]() -> QCoro::Task<> {
      SharedResult<> loaded = self->loadRecovery();
      co_await loaded;
      auto written = body(self);
      co_await written;
    });
  }

  static QCoro::Task<> writeSession(std::shared_ptr<Core> self, bool connected) {
    SharedResult<QString> versionResult = self->currentVersion();
    const QString version = co_await versionResult;
    Json record = Json::object();
    record["version"] = version.toStdString();
    record["connected"] = self->pinnedConnected.value_or(connected);
    auto persisted = persist(self, 0, std::move(record));
    co_await persisted;
  }

  static QCoro::Task<> writeUpdateResume(std::shared_ptr<Core> self, bool connected, QString target) {
    SharedResult<QString> versionResult = self->currentVersion();
    const QString version = co_await versionResult;
    Json record = Json::object();
    record["sourceVersion"] = version.toStdString();
    record["targetVersion"] = target.toStdString();
    record["connected"] = connected;
    record["createdAt"] = isoUtc(self->clock.now()).toStdString();
    auto persisted = persist(self, 1, std::move(record));
    co_await persisted;
  }

  bool updateResumeValid(const Json& record, const QString& current, bool updated) const {
    const auto createdText = textField(record, "createdAt");
    if (!createdText) return false;
    const std::optional<WallTime> created = parseIsoTime(*createdText);
    if (!created) return false;
    const auto age = clock.now() - *created;
    if (age < WallTime::duration::zero() || age > kUpdateResumeLifetime) return false;
    const auto target = textField(record, "targetVersion");
    if (!target || releaseOf(*target) != releaseOf(current)) return false;
    return updated || textField(record, "sourceVersion") != current;
  }

  std::optional<bool> decide(const std::array<Record, 2>& records, const QString& current,
                             bool resumeLegacyConnection, bool updated) const {
    const Record& session = records[0];
    const Record& update = records[1];
    if (update) {
      if (updateResumeValid(*update, current, updated)) return connectedOf(*update);
      return std::nullopt;
    }
    if (session) {
      if (updated || textField(*session, "version") != current) return connectedOf(*session);
      return std::nullopt;
    }
    if (updated && resumeLegacyConnection) return true;
    return std::nullopt;
  }

  static QCoro::Task<std::optional<bool>> takeUpdateResume(std::shared_ptr<Core> self,
                                                           bool resumeLegacyConnection, bool updated) {
    SharedResult<> drained = self->writes.idle();
    co_await drained;
    SharedResult<> loaded = self->loadRecovery();
    co_await loaded;
    SharedResult<QString> versionResult = self->currentVersion();
    const QString current = co_await versionResult;
    const std::optional<bool> decision =
        self->decide(self->currentRecords(), current, resumeLegacyConnection, updated);
    SharedResult<> removal =
        self->queue(self, [](std::shared_ptr<Core> core) { return persist(core, 1, {}); });
    co_await removal;
    SharedResult<> session =
        self->queue(self, [](std::shared_ptr<Core> core) { return writeSession(core, false); });
    co_await session;
    co_return decision;
  }
};

ConnectionResumeStore::ConnectionResumeStore(std::shared_ptr<Box> settings, VersionSource version,
                                             Clock& clock, std::shared_ptr<BoxFileSystem> files)
    : m_core(std::make_shared<Core>(std::move(settings), std::move(version), clock, std::move(files))) {}

ConnectionResumeStore::~ConnectionResumeStore() = default;

QString ConnectionResumeStore::programVersion() {
  return QString::fromLatin1(kAppVersion) + QStringLiteral("+") + applicationBuildNumber();
}

QString ConnectionResumeStore::recoveryPathFor(const QString& boxFilePath) {
  return boxFilePath + QStringLiteral(".connection-resume.json");
}

SharedResult<> ConnectionResumeStore::recordConnection(bool connected) {
  return m_core->queue(
      m_core, [connected](std::shared_ptr<Core> core) { return Core::writeSession(core, connected); });
}

SharedResult<> ConnectionResumeStore::preserveForInstallerShutdown(bool connected) {
  m_core->pinnedConnected = connected;
  return recordConnection(connected);
}

SharedResult<> ConnectionResumeStore::prepareUpdate(bool connected, const QString& targetVersion) {
  return m_core->queue(m_core, [connected, targetVersion](std::shared_ptr<Core> core) {
    return Core::writeUpdateResume(core, connected, targetVersion);
  });
}

SharedResult<> ConnectionResumeStore::cancelUpdate() {
  return m_core->queue(m_core, [](std::shared_ptr<Core> core) { return Core::persist(core, 1, {}); });
}

SharedResult<std::optional<bool>> ConnectionResumeStore::takeUpdateResume(bool resumeLegacyConnection,
                                                                          bool updated) {
  return SharedResult<std::optional<bool>>::run(
      Core::takeUpdateResume(m_core, resumeLegacyConnection, updated));
}

SharedResult<> ConnectionResumeStore::pendingWrites() { return m_core->writes.idle(); }

}  // namespace zelk
