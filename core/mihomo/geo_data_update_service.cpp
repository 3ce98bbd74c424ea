#include "core/mihomo/geo_data_update_service.h"

#include <QUrl>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>

#include "core/mihomo/geo_data.h"
#include "core/storage/app_folders.h"
#include "core/storage/secure_file_io.h"

namespace zelk {

namespace {

std::runtime_error failure(const QString& text) { return std::runtime_error(text.toStdString()); }

QString describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return QString::fromUtf8(ex.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

std::optional<QString> sha256Of(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&file)) return std::nullopt;
  return QString::fromLatin1(hash.result().toHex());
}

void removeIfExists(const QString& path) {
  if (QFileInfo::exists(path)) QFile::remove(path);
}

}  // namespace

int GeoDataUpdateStatus::percent() const {
  if (received <= 0 || total <= 0) return 0;
  return int(std::clamp<qint64>(received * 100 / total, 0, 100));
}

const QStringList& GeoDataUpdateService::updatableFiles() {
  static const QStringList files{QStringLiteral("GeoIP.dat"), QStringLiteral("GeoSite.dat")};
  return files;
}

const QStringList& GeoDataUpdateService::sourceSettingKeys() {
  static const QStringList keys{QStringLiteral("geo_data_source_1"), QStringLiteral("geo_data_source_2"),
                                QStringLiteral("geo_data_source_3")};
  return keys;
}

GeoDataUpdateService::Sources GeoDataUpdateService::sourcesFromFolders(const QStringList& folders) {
  Sources sources;
  for (QString folder : folders) {
    folder = folder.trimmed();
    while (folder.endsWith(QLatin1Char('/'))) folder.chop(1);
    const QUrl url(folder, QUrl::StrictMode);
    if (folder.isEmpty() || !url.isValid() || url.host().isEmpty() ||
        url.scheme() != QLatin1String("https")) {
      continue;
    }
    for (const QString& file : updatableFiles()) sources[file] << folder + QLatin1Char('/') + file.toLower();
  }
  return sources;
}

struct GeoDataUpdateService::Fetched {
  QByteArray body;  // empty when saved to a file
};

GeoDataUpdateService::GeoDataUpdateService(int mixedPort, Options options, QObject* parent)
    : QObject(parent),
      m_mixedPort(mixedPort),
      m_options(std::move(options)),
      m_clock(m_options.clock ? *m_options.clock : Clock::system()),
      m_network(std::make_unique<QNetworkAccessManager>()) {
  m_network->setProxy(QNetworkProxy::NoProxy);
}

// Checks and updates still running end here, failed, while the service is
// whole; left alone, their requests would go with it and they would wait for
// ever.
GeoDataUpdateService::~GeoDataUpdateService() { dispose(); }

QString GeoDataUpdateService::folder() const {
  if (!m_options.dataFolder.isEmpty()) return m_options.dataFolder;
  return QDir(AppFolders::appSupportPath()).filePath(QStringLiteral("mihomo"));
}

void GeoDataUpdateService::publish(GeoDataUpdateStatus status) {
  if (m_closed) return;
  m_status = std::move(status);
  emit statusChanged(m_status);
}

void GeoDataUpdateService::dispose() {
  m_closed = true;
  // Aborts the requests in flight: each of them then fails, and a closed
  // service starts no other (see fetch), so every check and update ends.
  for (auto* reply : findChildren<QNetworkReply*>()) reply->abort();
  m_network.reset(new QNetworkAccessManager());
}

QCoro::Task<GeoDataUpdateService::Fetched> GeoDataUpdateService::fetch(QString url, Millis idleLimit,
                                                                       QString saveTo) {
  // Through the running core's mixed port when there is one, so the download
  // follows its routing; straight out when the port does not answer.
  const int mixedPort = m_options.mixedPort ? m_options.mixedPort() : m_mixedPort;
  const bool viaCore = mixedPort > 0 && mixedPort <= 65535;
  for (int round = 0; round < (viaCore ? 2 : 1); ++round) {
    if (m_closed) throw failure(QStringLiteral("The update service is closed"));
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Zelk-Desktop"));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(8);
    if (viaCore && round == 0) {
      m_network->setProxy(
          QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(mixedPort)));
    } else {
      m_network->setProxy(QNetworkProxy::NoProxy);
    }
    QPointer<QNetworkReply> reply = m_network->get(request);
    reply->setParent(this);
    std::unique_ptr<QFile> file;
    if (!saveTo.isEmpty()) {
      file = std::make_unique<QFile>(saveTo);
      if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        reply->abort();
        reply->deleteLater();
        throw failure(QStringLiteral("Cannot write ") + saveTo);
      }
    }
    SharedResult<> finished;
    bool timedOut = false;
    bool writeFailed = false;
    bool bodyTooLarge = false;
    auto timer = m_clock.createTimer();
    auto arm = [&]() {
      timer->start(idleLimit, false, [&timedOut, reply]() {
        timedOut = true;
        if (reply) reply->abort();
      });
    };
    arm();
    QByteArray body;
    qint64 saved = 0;
    const qint64 maxFileSize = m_options.maxFileSize;
    connect(reply, &QNetworkReply::readyRead, this, [&, reply]() {
      arm();
      const QByteArray chunk = reply->readAll();
      if (file) {
        saved += chunk.size();
        if (saved > maxFileSize) {
          bodyTooLarge = true;
          reply->abort();
          return;
        }
        if (file->write(chunk) != chunk.size()) writeFailed = true;
      } else {
        body += chunk;
        // An answer held in memory is a checksum line: a body past the cap is
        // not one, however long it goes on.
        if (body.size() > kMaxInMemoryBody) {
          bodyTooLarge = true;
          reply->abort();
        }
      }
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [&, saveTo](qint64 received, qint64 total) {
      arm();
      if (saveTo.isEmpty()) return;
      // An announced size past the cap stops the download before it starts.
      if (total > maxFileSize && reply) {
        bodyTooLarge = true;
        reply->abort();
        return;
      }
      GeoDataUpdateStatus next = m_status;
      next.received = received;
      if (total >= 1) next.total = total;
      publish(next);
    });
    connect(reply, &QNetworkReply::finished, this, [finished]() mutable { finished.complete(); });
    co_await finished;
    timer->stop();
    reply->disconnect(this);
    const auto error = reply->error();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString errorText = reply->errorString();
    reply->deleteLater();
    if (file) file->close();
    // In the proxied round a refused connection can only be the core's port.
    if (viaCore && round == 0 && !timedOut &&
        (error == QNetworkReply::ProxyConnectionRefusedError ||
         error == QNetworkReply::ConnectionRefusedError || error == QNetworkReply::ProxyNotFoundError)) {
      continue;
    }
    if (bodyTooLarge) throw failure(QStringLiteral("Answer too large from ") + url);
    if (timedOut) throw failure(QStringLiteral("Receive timeout for ") + url);
    if (writeFailed) throw failure(QStringLiteral("Cannot write ") + saveTo);
    if (status != 0 && (status < 200 || status > 299))
      throw failure(QStringLiteral("HTTP status %1").arg(status));
    if (error != QNetworkReply::NoError) throw failure(errorText);
    co_return Fetched{body};
  }
  throw failure(QStringLiteral("Unable to reach ") + url);
}

QCoro::Task<std::pair<QString, QString>> GeoDataUpdateService::remoteChecksum(QString file) {
  const QStringList sources = m_options.sources.count(file) ? m_options.sources.at(file) : QStringList();
  QString last = QStringLiteral("no download source is configured");
  static const QRegularExpression digest(QStringLiteral("(?<![0-9A-Za-z_])[0-9a-fA-F]{64}(?![0-9A-Za-z_])"));
  for (const QString& source : sources) {
    std::exception_ptr error;
    try {
      auto fetchingSource = fetch(source + QStringLiteral(".sha256sum"), Millis(30000), QString());
      const Fetched fetched = co_await fetchingSource;
      const auto match = digest.match(QString::fromUtf8(fetched.body));
      if (!match.hasMatch()) throw failure(QStringLiteral("Invalid SHA-256 response"));
      co_return std::make_pair(match.captured(0).toLower(), source);
    } catch (...) {
      error = std::current_exception();
    }
    last = describe(error);
  }
  throw failure(QStringLiteral("Unable to check the latest ") + file + QStringLiteral(": ") + last);
}

QCoro::Task<GeoDataUpdateCheck> GeoDataUpdateService::checkForUpdates() {
  if (m_running) {
    SharedResult<> running = *m_running;
    try {
      co_await running;
    } catch (...) {
    }
  }
  const QString dir = folder();
  QStringList roots = m_options.shippedDataRoots;
  if (roots.isEmpty()) roots = shippedGeoDataRoots();
  ensureBundledMihomoData(dir, roots);
  GeoDataUpdateCheck check;
  for (const QString& file : updatableFiles()) {
    GeoDataFileUpdate update;
    update.file = file;
    const QFileInfo info(QDir(dir).filePath(file));
    update.localSize = info.exists() ? info.size() : 0;
    if (update.localSize >= kMinimumLength) update.localSha256 = sha256Of(info.filePath());
    auto remoteChecksumStep = remoteChecksum(file);
    const auto remote = co_await remoteChecksumStep;
    update.remoteSha256 = remote.first;
    update.sourceUrl = remote.second;
    update.updateAvailable =
        !update.localSha256 || update.localSha256->compare(update.remoteSha256, Qt::CaseInsensitive) != 0;
    check.files << update;
    if (update.updateAvailable) check.updates << update;
  }
  check.updateAvailable = !check.updates.isEmpty();
  co_return check;
}

QCoro::Task<GeoDataUpdateStatus> GeoDataUpdateService::installUpdates(GeoDataUpdateCheck check) {
  if (m_running) {
    SharedResult<> running = *m_running;
    try {
      co_await running;
    } catch (...) {
    }
  }
  if (check.updates.isEmpty()) co_return GeoDataUpdateStatus(m_status);
  auto run = SharedResult<>::run(install(check.updates));
  m_running = run;
  std::exception_ptr error;
  try {
    co_await run;
  } catch (...) {
    error = std::current_exception();
  }
  if (m_running && *m_running == run) m_running.reset();
  co_return GeoDataUpdateStatus(m_status);
}

QCoro::Task<> GeoDataUpdateService::install(QList<GeoDataFileUpdate> updates) {
  std::exception_ptr error;
  try {
    makePrivateFolder(folder());
    for (const GeoDataFileUpdate& update : updates) {
      auto replacing = downloadAndReplace(update);
      co_await replacing;
    }
  } catch (...) {
    error = std::current_exception();
  }
  GeoDataUpdateStatus last;
  last.done = true;
  if (error) {
    last.file = m_status.file;
    last.received = m_status.received;
    last.total = m_status.total;
    last.error = describe(error);
  }
  publish(last);
}

QCoro::Task<> GeoDataUpdateService::downloadAndReplace(GeoDataFileUpdate update) {
  const QString target = QDir(folder()).filePath(update.file);
  const QString temporary = target + QStringLiteral(".tmp");
  QStringList sources{update.sourceUrl};
  if (m_options.sources.count(update.file)) {
    for (const QString& s : m_options.sources.at(update.file)) {
      if (s != update.sourceUrl) sources << s;
    }
  }
  QString last = QStringLiteral("no download source is configured");
  for (const QString& source : sources) {
    std::exception_ptr error;
    try {
      removeIfExists(temporary);
      GeoDataUpdateStatus starting;
      starting.downloading = true;
      starting.file = update.file;
      publish(starting);
      auto fetchingSource2 = fetch(source, Millis(300000), temporary);
      co_await fetchingSource2;
      const qint64 length = QFileInfo(temporary).size();
      if (length < kMinimumLength) {
        throw failure(update.file + QStringLiteral(" is incomplete (%1 bytes)").arg(length));
      }
      const auto digest = sha256Of(temporary);
      if (!digest || digest->toLower() != update.remoteSha256.toLower()) {
        throw failure(update.file + QStringLiteral(" SHA-256 verification failed"));
      }
      // Swap in with a backup, so a failed rename gives the old file back.
      const QString backup = target + QStringLiteral(".bak");
      removeIfExists(backup);
      const bool hadTarget = QFileInfo::exists(target);
      if (hadTarget && !QFile::rename(target, backup))
        throw failure(QStringLiteral("Cannot move ") + target + QStringLiteral(" aside"));
      if (!QFile::rename(temporary, target)) {
        removeIfExists(target);
        if (hadTarget && QFileInfo::exists(backup)) QFile::rename(backup, target);
        throw failure(QStringLiteral("Cannot replace ") + target);
      }
      removeIfExists(backup);
      co_return;
    } catch (...) {
      error = std::current_exception();
    }
    last = describe(error);
    removeIfExists(temporary);
  }
  throw failure(QStringLiteral("All download sources failed for ") + update.file + QStringLiteral(": ") +
                last);
}

}  // namespace zelk
