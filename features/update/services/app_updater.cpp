#include "features/update/services/app_updater.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTimer>

#include "core/api/api_client.h"
#include "core/api/platform_words.h"

namespace zelk {

namespace {

const QString kNothingToDownload = QStringLiteral("没有可下载的新版本");
const QString kSizeMismatch = QStringLiteral("安装包大小不符，请重新下载");
const QString kDigestMismatch = QStringLiteral("SHA256 校验失败，请重新下载");
const QString kNotHttps = QStringLiteral("下载地址必须使用 HTTPS");
const QString kNoValidDigest = QStringLiteral("缺少有效的 SHA256 校验值");
const QString kStalled = QStringLiteral("下载超时：60 秒内未收到数据");
const QString kInsecureRedirect = QStringLiteral("下载地址被重定向到不安全的地址");

constexpr qint64 kHashChunk = 1 << 20;
constexpr qint64 kDownloadBuffer = 1 << 20;

// One turn of the event loop, so that long file work does not freeze the UI.
SharedResult<> updaterYield() {
  SharedResult<> turn;
  QTimer::singleShot(0, [turn]() mutable { turn.complete(); });
  return turn;
}

bool isSha256Hex(const QString& text) {
  static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
  return hex.match(text).hasMatch();
}

}  // namespace

QString updateCancelledText() { return QStringLiteral("下载已取消"); }

AppUpdater::AppUpdater(ApiClient* api, QString productVersion, FolderSource supportFolder,
                       DownloadClientFactory downloadClient,
                       std::shared_ptr<UpdatePackageInstaller> installer, Clock& clock, PackageFormat format)
    : m_api(api),
      m_productVersion(std::move(productVersion)),
      m_supportFolder(std::move(supportFolder)),
      m_downloadClient(std::move(downloadClient)),
      m_installer(std::move(installer)),
      m_clock(clock),
      m_format(format) {}

AppUpdater::~AppUpdater() = default;

std::pair<QString, QString> AppUpdater::splitProductVersion(const QString& productVersion) {
  const qsizetype plus = productVersion.indexOf(QLatin1Char('+'));
  // An empty, not absent, build number: the query then still names it.
  if (plus < 0) return {productVersion, QStringLiteral("")};
  return {productVersion.left(plus), productVersion.mid(plus + 1)};
}

QString AppUpdater::arch() {
  return QSysInfo::buildCpuArchitecture() == QLatin1String("arm64") ? QStringLiteral("arm64")
                                                                    : QStringLiteral("x86_64");
}

void AppUpdater::requireVerifiable(const UpdateInfo& info) {
  const QUrl url(info.downloadUrl, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
    throw UpdateError(kNotHttps);
  if (!isSha256Hex(info.sha256)) throw UpdateError(kNoValidDigest);
}

SharedResult<UpdateInfo> AppUpdater::check() { return SharedResult<UpdateInfo>::run(checkTask()); }

QCoro::Task<UpdateInfo> AppUpdater::checkTask() {
  const auto [version, build] = splitProductVersion(m_productVersion);
  const PackageFormat format = m_format;
  const ApiQuery query = {
      {QStringLiteral("platform"), QString::fromLatin1(kPlatformKey)},
      {QStringLiteral("arch"), arch()},
      {QStringLiteral("format"), packageFormatKey(format)},
      {QStringLiteral("current_version"), version},
      {QStringLiteral("build_number"), build},
      {QStringLiteral("channel"), QStringLiteral("stable")},
  };
  ApiRequestOptions options;
  options.headers = {{"Cache-Control", "no-cache"}};
  if (!m_api) throw UpdateError(QStringLiteral("服务地址未配置"));
  const QString currentVersion = version;
  QCoro::Task<ApiJson> asked =
      m_api->get(QStringLiteral("/client/check-update"), query, {ApiKind::Object}, options);
  ApiJson data = co_await asked;
  co_return UpdateInfo::fromJson(data, currentVersion, format);
}

SharedResult<QString> AppUpdater::download(const UpdateInfo& info, UpdateCancelHandle cancel,
                                           ProgressSink onProgress, const QString& keepFolder) {
  return SharedResult<QString>::run(downloadTask(info, std::move(cancel), std::move(onProgress), keepFolder));
}

QCoro::Task<QString> AppUpdater::downloadTask(UpdateInfo info, UpdateCancelHandle cancel,
                                              ProgressSink onProgress, QString keepFolder) {
  if (!cancel) cancel = std::make_shared<UpdateCancelToken>();
  auto report = [&onProgress](const UpdateProgress& p) {
    if (onProgress) onProgress(p);
  };
  report(UpdateProgress::starting());
  if (!info.hasUpdate || info.downloadUrl.isEmpty()) throw UpdateError(kNothingToDownload);
  requireVerifiable(info);

  const QString updates = QDir(m_supportFolder()).filePath(QStringLiteral("updates"));
  if (!QDir().mkpath(updates)) throw UpdateError(QStringLiteral("无法创建下载目录：") + updates);
  QTemporaryDir made(QDir(updates).filePath(QStringLiteral("zelk-XXXXXX")));
  if (!made.isValid()) throw UpdateError(QStringLiteral("无法创建下载目录：") + made.errorString());
  made.setAutoRemove(false);
  const QString folder = made.path();
  // Earlier downloads pile up otherwise: only the new folder and a prepared
  // package's stay.
  const QString kept = keepFolder.isEmpty() ? QString() : QDir(keepFolder).canonicalPath();
  for (const QFileInfo& old :
       QDir(updates).entryInfoList({QStringLiteral("zelk-*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString path = old.canonicalFilePath();
    if (path == QDir(folder).canonicalPath() || (!kept.isEmpty() && path == kept) || old.isSymLink())
      continue;
    QDir(path).removeRecursively();
  }
  const QString target = QDir(folder).filePath(QStringLiteral("Zelk-Setup.") + packageFormatKey(info.format));
  const QString working = target + QStringLiteral(".part");
  std::unique_ptr<QNetworkAccessManager> client = m_downloadClient();

  try {
    QFile out(working);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
      throw UpdateError(QStringLiteral("无法写入安装包：") + out.errorString());

    QNetworkRequest request{QUrl(info.downloadUrl)};
    request.setRawHeader("Cache-Control", "no-cache");
    // A redirect may never lead from https to plain http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(0);
    QNetworkReply* reply = client->get(request);
    // The network thread stops reading ahead at this much, so that each
    // piece written here is small enough not to stall the event loop.
    reply->setReadBufferSize(kDownloadBuffer);
    QPointer<QNetworkReply> guard(reply);

    Millis lastSampleTime = m_clock.monotonic();
    qint64 lastSampleCount = 0;
    qint64 speed = 0;
    bool stalled = false;
    // More than the release's size (or the ceiling) is never written: a body
    // that runs past it fails at once instead of filling the disk first.
    bool oversized = false;
    QString writeError;
    const qint64 sizeBytes = info.sizeBytes;
    const qint64 cap = sizeBytes >= 1 ? sizeBytes : m_unknownSizeCeiling;
    Clock& clock = m_clock;

    std::unique_ptr<Timer> stall = m_clock.createTimer();
    auto armStall = [&stall, &stalled, guard] {
      stall->start(kStallLimit, false, [&stalled, guard] {
        stalled = true;
        if (guard) guard->abort();
      });
    };
    armStall();
    qint64 received = 0;
    // Progress follows the bytes written: the reply's own progress signal is
    // throttled on wall time.
    auto onBytes = [&, reply] {
      const QByteArray chunk = reply->readAll();
      if (chunk.isEmpty() || oversized) return;
      if (chunk.size() > cap - received) {
        oversized = true;
        reply->abort();
        return;
      }
      if (out.write(chunk) != chunk.size()) {
        writeError = out.errorString();
        reply->abort();
        return;
      }
      armStall();
      received += chunk.size();
      const Millis now = clock.monotonic();
      const qint64 elapsed = (now - lastSampleTime).count();
      if (elapsed >= kSampleInterval.count()) {
        speed = (received - lastSampleCount) * 1000 / elapsed;
        lastSampleCount = received;
        lastSampleTime = now;
      }
      const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
      const qint64 total = length.isValid() ? length.toLongLong() : 0;
      report({UpdatePhase::downloading, received, total >= 1 ? total : sizeBytes, speed, std::nullopt});
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, onBytes);
    // A length announced past the cap fails before the body is read.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&oversized, cap, reply] {
      const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
      if (length.isValid() && length.toLongLong() > cap) {
        oversized = true;
        reply->abort();
      }
    });
    cancel->onCancel([guard] {
      if (guard) guard->abort();
    });
    SharedResult<> finished;
    if (reply->isFinished()) {
      finished.complete();
    } else {
      // Queued: a stall or a cancel aborts the reply, which emits finished
      // from inside abort(); resuming there would end this download, and with
      // it the client that owns the reply, while abort() still uses it.
      QObject::connect(
          reply, &QNetworkReply::finished, reply, [finished]() mutable { finished.complete(); },
          Qt::QueuedConnection);
    }
    co_await finished;
    stall->stop();
    if (writeError.isEmpty() && !oversized && reply->error() == QNetworkReply::NoError) onBytes();
    const QNetworkReply::NetworkError error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QString errorString = reply->errorString();
    reply->deleteLater();
    out.close();

    if (cancel->isCancelled()) throw UpdateError(updateCancelledText());
    if (stalled) throw UpdateError(kStalled);
    if (oversized) throw UpdateError(sizeBytes >= 1 ? kSizeMismatch : QStringLiteral("安装包过大"));
    if (!writeError.isEmpty()) throw UpdateError(QStringLiteral("无法写入安装包：") + writeError);
    if (error == QNetworkReply::InsecureRedirectError) throw UpdateError(kInsecureRedirect);
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299))
      throw UpdateError(QStringLiteral("HTTP %1").arg(status.toInt()));
    if (error != QNetworkReply::NoError) throw UpdateError(errorString);
    if (out.error() != QFileDevice::NoError)
      throw UpdateError(QStringLiteral("无法写入安装包：") + out.errorString());

    report({UpdatePhase::verifying, QFileInfo(working).size(), info.sizeBytes, 0, std::nullopt});
    SharedResult<> verified = verifyPackage(working, info);
    co_await verified;
    if (cancel->isCancelled()) throw UpdateError(updateCancelledText());
    QFile::remove(target);
    if (!QFile::rename(working, target)) throw UpdateError(QStringLiteral("无法保存安装包"));
  } catch (const std::exception& e) {
    QDir(folder).removeRecursively();
    report(UpdateProgress::failed(QString::fromUtf8(e.what())));
    throw;
  }
  co_return target;
}

SharedResult<> AppUpdater::verifyPackage(const QString& file, const UpdateInfo& info) {
  return SharedResult<>::run([](QString file, UpdateInfo info) -> QCoro::Task<> {
    // Accepting a file unchecked would run whatever the network delivered.
    if (!isSha256Hex(info.sha256)) throw UpdateError(kNoValidDigest);
    const qint64 length = QFileInfo(file).size();
    if (info.sizeBytes >= 1 && length != info.sizeBytes) throw UpdateError(kSizeMismatch);
    QCoro::Task<QString> hashing = sha256OfFile(file);
    const QString digest = co_await hashing;
    if (digest != info.sha256.toLower()) throw UpdateError(kDigestMismatch);
  }(file, info));
}

SharedResult<> AppUpdater::preflight(const UpdateInfo& info) {
  // Without an installer, install() says so; nothing is known before.
  if (!m_installer) return SharedResult<>::completed();
  return m_installer->preflight(info);
}

SharedResult<> AppUpdater::install(const QString& file, const UpdateInfo& info) {
  if (!m_installer)
    return SharedResult<>::failed(
        std::make_exception_ptr(UpdateError(QStringLiteral("此平台不支持自动安装"))));
  return m_installer->install(file, info);
}

QCoro::Task<QString> sha256OfFile(QString path) {
  QFile in(path);
  if (!in.open(QIODevice::ReadOnly)) throw UpdateError(QStringLiteral("无法读取安装包：") + in.errorString());
  // OpenSSL's digest uses the processor's SHA instructions, several times
  // the speed of a portable one over a 200 MiB package.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1)
    throw UpdateError(QStringLiteral("SHA-256 unavailable"));
  QByteArray chunk(kHashChunk, Qt::Uninitialized);
  // A turn of the event loop after each mebibyte, so that hashing a large
  // package never holds it for long.
  while (true) {
    const qint64 got = in.read(chunk.data(), chunk.size());
    if (got <= 0) break;
    EVP_DigestUpdate(hash.get(), chunk.constData(), static_cast<std::size_t>(got));
    SharedResult<> turn = updaterYield();
    co_await turn;
  }
  if (in.error() != QFileDevice::NoError)
    throw UpdateError(QStringLiteral("无法读取安装包：") + in.errorString());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(hash.get(), digest, &length);
  co_return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), length).toHex());
}

std::unique_ptr<QNetworkAccessManager> createUpdateDownloadClient(std::optional<int> proxyPort) {
  if (proxyPort && (*proxyPort < 1 || *proxyPort > 65535))
    throw std::invalid_argument("proxyPort: must be within 1..65535, got " + std::to_string(*proxyPort));
  auto client = std::make_unique<QNetworkAccessManager>();
  if (proxyPort) {
    client->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                   static_cast<quint16>(*proxyPort)));
  } else {
    client->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  }
  return client;
}

}  // namespace zelk
