#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/base/shared_result.h"
#include "features/update/models/update_models.h"
#include "features/update/services/app_updater.h"

namespace zelk {

// The one update state of the application: it shares a running check, runs at
// most one package download and remembers it by the update's identity, keeps
// a verified package ready and runs the installation, which ends the program.
class UpdateManager : public QObject {
  Q_OBJECT
 public:
  // Run just before the package is handed over; stops the core and records
  // that the connection is to be resumed.
  using BeforeInstall = std::function<SharedResult<>(const UpdateInfo&)>;
  // Run when an installation fails after BeforeInstall started.
  using AfterFailure = std::function<SharedResult<>()>;

  UpdateManager(AppUpdater& updater, BeforeInstall beforeInstall, AfterFailure afterFailure,
                QObject* parent = nullptr);

  SharedResult<UpdateInfo> check();
  SharedResult<QString> download(const UpdateInfo& info);
  SharedResult<> install(const UpdateInfo& info);
  void cancelDownload();

  static QString identity(const UpdateInfo& info);
  bool isRunning(const UpdateInfo& info) const;
  bool isPrepared(const UpdateInfo& info) const;
  std::optional<UpdateProgress> progressFor(const UpdateInfo& info) const;
  // A download runs, an installation runs, a package is prepared or the last
  // attempt failed: views show activeInfo() rather than a fresh check.
  bool hasActiveTask() const;
  const std::optional<UpdateInfo>& activeInfo() const { return m_activeInfo; }
  bool isInstalling() const { return m_installing; }

  bool dialogOpen() const { return m_dialogOpen; }
  void setDialogOpen(bool open) { m_dialogOpen = open; }
  // Identities already offered in the update dialog during this run.
  QSet<QString>& offeredIdentities() { return m_offered; }

 signals:
  void changed();

 private:
  void setProgress(const UpdateProgress& progress);
  void clearCancelledTask();
  QCoro::Task<> installTask(UpdateInfo info);

  AppUpdater& m_updater;
  BeforeInstall m_beforeInstall;
  AfterFailure m_afterFailure;
  std::optional<SharedResult<UpdateInfo>> m_check;
  std::optional<SharedResult<QString>> m_download;
  std::optional<QString> m_activeIdentity;
  std::optional<UpdateInfo> m_activeInfo;
  std::optional<QString> m_preparedFile;
  UpdateCancelHandle m_cancelHandle;
  bool m_cancelled = false;
  std::optional<UpdateProgress> m_progress;
  bool m_dialogOpen = false;
  bool m_installing = false;
  QSet<QString> m_offered;
};

}  // namespace zelk
