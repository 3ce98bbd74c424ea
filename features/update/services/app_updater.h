#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/base/cancel_token.h"
#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "features/update/models/update_models.h"

class QNetworkAccessManager;

namespace zelk {

class ApiClient;

// A failure of the self-update whose text is meant for the user as it stands.
class UpdateError : public std::runtime_error {
 public:
  explicit UpdateError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// The cancellation handle of one download: cancel() stops the transfer at once
// and fails the download at its next checkpoint.
using UpdateCancelToken = CancelToken;
using UpdateCancelHandle = CancelHandle;

// The text of a cancelled download.
QString updateCancelledText();

// Hands a verified package to the platform's installation; on success the
// process ends and the result never completes.
class UpdatePackageInstaller {
 public:
  virtual ~UpdatePackageInstaller() = default;
  // Fails when the installation is known to be refused, before anything is
  // downloaded or the core stopped.
  virtual SharedResult<> preflight(const UpdateInfo&) { return SharedResult<>::completed(); }
  virtual SharedResult<> install(const QString& file, const UpdateInfo& info) = 0;
};

// The back end of the self-update: check, download, verify, install.
class AppUpdater {
 public:
  using DownloadClientFactory = std::function<std::unique_ptr<QNetworkAccessManager>()>;
  using ProgressSink = std::function<void(const UpdateProgress&)>;
  using FolderSource = std::function<QString()>;

  // No byte for this long fails a download: an awaiting check would be blocked
  // for the rest of the run otherwise.
  static constexpr Millis kStallLimit{60'000};
  static constexpr Millis kSampleInterval{250};
  // A download stops at the release's size; when the size is unknown, here.
  static constexpr qint64 kUnknownSizeCeiling = qint64{1} << 30;

  // `productVersion` is "<version>+<build number>" as the version resource
  // has it; `supportFolder` the application-support folder.
  AppUpdater(ApiClient* api, QString productVersion, FolderSource supportFolder,
             DownloadClientFactory downloadClient, std::shared_ptr<UpdatePackageInstaller> installer,
             Clock& clock, PackageFormat format = nativePackageFormat());
  virtual ~AppUpdater();
  AppUpdater(const AppUpdater&) = delete;
  AppUpdater& operator=(const AppUpdater&) = delete;

  virtual SharedResult<UpdateInfo> check();
  // Downloads into a new "zelk-*" folder under "updates" and returns the
  // verified file. Every other "zelk-*" folder there is removed, except
  // `keepFolder` (the folder of a prepared package).
  virtual SharedResult<QString> download(const UpdateInfo& info, UpdateCancelHandle cancel,
                                         ProgressSink onProgress, const QString& keepFolder = {});
  virtual SharedResult<> verifyPackage(const QString& file, const UpdateInfo& info);
  virtual SharedResult<> install(const QString& file, const UpdateInfo& info);
  // The installer's refusals known in advance (see UpdatePackageInstaller).
  virtual SharedResult<> preflight(const UpdateInfo& info);

  // The refusals that keep unchecked code from being run: an address that is
  // not https, a digest that is not 64 hexadecimal digits. Throws UpdateError.
  static void requireVerifiable(const UpdateInfo& info);

  // The version before the first "+" and the build number after it.
  static std::pair<QString, QString> splitProductVersion(const QString& productVersion);
  static QString arch();
  PackageFormat format() const { return m_format; }
  // Tests lower the ceiling to show it without a gigabyte of body.
  void setUnknownSizeCeiling(qint64 bytes) { m_unknownSizeCeiling = bytes; }

 private:
  QCoro::Task<UpdateInfo> checkTask();
  QCoro::Task<QString> downloadTask(UpdateInfo info, UpdateCancelHandle cancel, ProgressSink onProgress,
                                    QString keepFolder);

  ApiClient* m_api;
  QString m_productVersion;
  FolderSource m_supportFolder;
  DownloadClientFactory m_downloadClient;
  std::shared_ptr<UpdatePackageInstaller> m_installer;
  Clock& m_clock;
  PackageFormat m_format;
  qint64 m_unknownSizeCeiling = kUnknownSizeCeiling;
};

// A fresh network client for one download: through the proxy core's mixed
// port on 127.0.0.1 when one is given (no direct fallback), else direct.
// Throws std::invalid_argument naming "proxyPort" for a port outside 1..65535.
std::unique_ptr<QNetworkAccessManager> createUpdateDownloadClient(std::optional<int> proxyPort);

// Computes the lower-case hexadecimal SHA-256 of a file by streaming it,
// giving the event loop a turn between chunks.
QCoro::Task<QString> sha256OfFile(QString path);

}  // namespace zelk
