#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include <nlohmann/json.hpp>

#include "ui/services/neighbour_services.h"
#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "core/storage/box.h"
#include "core/storage/box_file.h"

namespace zelk {

class AppStorage;

// Whether the connection was on, kept across restarts and installer updates.
// Two records live in the settings box: the session record (rewritten each
// time the core settles) and the update-resume record (written just before an
// installer replaces the program). Writes run one after another on one chain.
//
// An installer that shuts the program down may close the box file's handle
// underneath it. From the first write that meets that, the records go to a
// small recovery file beside the box file instead, and the next start moves
// them back into the box.
class ConnectionResumeStore final : public app::ConnectionResumeStore {
  Q_OBJECT
 public:
  static constexpr const char* kSessionKey = "desktop_connection_session";
  static constexpr const char* kUpdateResumeKey = "desktop_update_connection_resume";
  static constexpr qint64 kMaxRecoveryFileSize = 65536;

  // The running program's version: its version and build number joined by "+".
  using VersionSource = std::function<SharedResult<QString>()>;

  ConnectionResumeStore(std::shared_ptr<Box> settings, VersionSource version, Clock& clock,
                        std::shared_ptr<BoxFileSystem> files = BoxFileSystem::real());
  ~ConnectionResumeStore() override;

  // The version of this program, e.g. "1.0.454+52".
  static QString programVersion();

  // Queues a write of the session record. Once preserveForInstallerShutdown
  // has pinned a value, every later session write of this run stores that.
  SharedResult<> recordConnection(bool connected) override;
  SharedResult<> preserveForInstallerShutdown(bool connected) override;
  // Queues a write of the update-resume record, dated when the write runs.
  SharedResult<> prepareUpdate(bool connected, const QString& targetVersion) override;
  SharedResult<> cancelUpdate() override;
  // The start-up decision: true reconnect, false stay disconnected, none no
  // decision. Consumes the update-resume record and records "not connected".
  SharedResult<std::optional<bool>> takeUpdateResume(bool resumeLegacyConnection, bool updated) override;
  // Completes when every write queued before the call has ended; never fails.
  SharedResult<> pendingWrites() override;
  SharedResult<> idle() override { return pendingWrites(); }

  // The recovery file's path: the box file's path with this suffix.
  static QString recoveryPathFor(const QString& boxFilePath);

 private:
  struct Core;
  std::shared_ptr<Core> m_core;
};

// Keeps only what a resume record may hold: the known keys with text or
// boolean values. Anything that is not an object is no record.
std::optional<nlohmann::ordered_json> filterResumeRecord(const nlohmann::ordered_json& value);

}  // namespace zelk
