#include "features/update/services/update_manager.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <QDebug>
#include <QFileInfo>

#include "core/base/error_text.h"
#include "core/diagnostics/connection_log.h"

namespace zelk {

namespace {

const QString kOtherVersionDownloading = QStringLiteral("另一个版本正在下载，请稍后重试");
const QString kUpdateCancelled = QStringLiteral("Update cancelled");

// C++ exceptions carry no stack; the type of the failure is what the log can name.
QString failureTypeName(const std::exception_ptr& error) {
  const char* mangled = "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    mangled = typeid(e).name();
  } catch (...) {
  }
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  return QString::fromLatin1(status == 0 && demangled ? demangled.get() : mangled);
}

}  // namespace

UpdateManager::UpdateManager(AppUpdater& updater, BeforeInstall beforeInstall, AfterFailure afterFailure,
                             QObject* parent)
    : QObject(parent),
      m_updater(updater),
      m_beforeInstall(std::move(beforeInstall)),
      m_afterFailure(std::move(afterFailure)) {}

QString UpdateManager::identity(const UpdateInfo& info) {
  return info.latestVersion + QLatin1Char('|') + info.downloadUrl + QLatin1Char('|') + info.sha256;
}

SharedResult<UpdateInfo> UpdateManager::check() {
  if (m_check) return *m_check;
  SharedResult<UpdateInfo> running = m_updater.check();
  if (running.isDone()) return running;
  m_check = running;
  running.onDone([this, running] {
    if (m_check && *m_check == running) m_check.reset();
  });
  return running;
}

bool UpdateManager::isRunning(const UpdateInfo& info) const {
  return m_activeIdentity == identity(info) && (m_download.has_value() || m_installing);
}

bool UpdateManager::isPrepared(const UpdateInfo& info) const {
  return m_preparedFile.has_value() && m_activeIdentity == identity(info);
}

std::optional<UpdateProgress> UpdateManager::progressFor(const UpdateInfo& info) const {
  if (m_activeIdentity != identity(info)) return std::nullopt;
  return m_progress;
}

bool UpdateManager::hasActiveTask() const {
  return m_download.has_value() || m_installing || m_preparedFile.has_value() ||
         (m_progress && m_progress->phase == UpdatePhase::failed);
}

void UpdateManager::setProgress(const UpdateProgress& progress) {
  m_progress = progress;
  emit changed();
}

SharedResult<QString> UpdateManager::download(const UpdateInfo& info) {
  const QString id = identity(info);
  if (m_download) {
    if (m_activeIdentity == id) return *m_download;
    return SharedResult<QString>::failed(std::make_exception_ptr(UpdateError(kOtherVersionDownloading)));
  }
  if (isPrepared(info)) return SharedResult<QString>::completed(*m_preparedFile);

  const QString keep = m_preparedFile ? QFileInfo(*m_preparedFile).absolutePath() : QString();
  m_activeIdentity = id;
  m_activeInfo = info;
  m_cancelled = false;
  m_preparedFile.reset();
  m_cancelHandle = std::make_shared<UpdateCancelToken>();
  m_progress = UpdateProgress::starting();

  SharedResult<QString> running = m_updater.download(
      info, m_cancelHandle, [this](const UpdateProgress& p) { setProgress(p); }, keep);
  SharedResult<QString> result;
  m_download = result;
  const std::int64_t size = info.sizeBytes;
  running.onDone([this, running, result, size]() mutable {
    if (running.isFailed()) {
      setProgress(UpdateProgress::failed(errorText(running.error())));
    } else {
      m_preparedFile = running.get();
      setProgress({UpdatePhase::done, size, size, 0, std::nullopt});
    }
    m_download.reset();
    m_cancelHandle.reset();
    clearCancelledTask();
    emit changed();
    if (running.isFailed()) {
      result.fail(running.error());
    } else {
      result.complete(running.get());
    }
  });
  return result;
}

void UpdateManager::cancelDownload() {
  m_cancelled = true;
  if (m_cancelHandle) m_cancelHandle->cancel();
  clearCancelledTask();
  emit changed();
}

void UpdateManager::clearCancelledTask() {
  if (!m_cancelled || m_download || m_installing) return;
  m_activeInfo.reset();
  m_activeIdentity.reset();
  m_preparedFile.reset();
  m_progress.reset();
  m_cancelled = false;
}

SharedResult<> UpdateManager::install(const UpdateInfo& info) {
  if (m_installing) return SharedResult<>::completed();
  m_installing = true;
  return SharedResult<>::run(installTask(info));
}

QCoro::Task<> UpdateManager::installTask(UpdateInfo info) {
  bool hookStarted = false;
  std::exception_ptr failure;
  try {
    // A refusal known in advance costs no download and no disconnection.
    SharedResult<> installable = m_updater.preflight(info);
    co_await installable;
    SharedResult<QString> downloading = download(info);
    const QString file = co_await downloading;
    if (m_cancelled) throw UpdateError(kUpdateCancelled);
    setProgress({UpdatePhase::verifying, info.sizeBytes, info.sizeBytes, 0, std::nullopt});
    SharedResult<> verified = m_updater.verifyPackage(file, info);
    co_await verified;
    if (m_cancelled) throw UpdateError(kUpdateCancelled);
    // Again just before the core stops: the folder may have changed meanwhile.
    SharedResult<> stillInstallable = m_updater.preflight(info);
    co_await stillInstallable;
    setProgress(UpdateProgress::installing());
    hookStarted = true;
    SharedResult<> prepared = m_beforeInstall ? m_beforeInstall(info) : SharedResult<>::completed();
    co_await prepared;
    if (m_cancelled) throw UpdateError(kUpdateCancelled);
    SharedResult<> handedOver = m_updater.install(file, info);
    co_await handedOver;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const QString phase = m_progress ? updatePhaseName(m_progress->phase) : QStringLiteral("starting");
    const QString text = errorText(failure);
    ConnectionLog::instance().record(
        LogLevel::Error, QStringLiteral("update"),
        phase + QStringLiteral(" failed: ") + text + QLatin1Char('\n') + failureTypeName(failure));
    if (hookStarted && m_afterFailure) {
      SharedResult<> recovered = m_afterFailure();
      try {
        co_await recovered;
      } catch (...) {
        qDebug().noquote() << QStringLiteral("Connection recovery after failed install: ") +
                                  errorText(std::current_exception());
      }
    }
    m_preparedFile.reset();
    setProgress(UpdateProgress::failed(text));
  }
  m_installing = false;
  clearCancelledTask();
  emit changed();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zelk
