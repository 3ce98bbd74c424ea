/*
 * Tests AppUpdater's three jobs: asking the server for a release, downloading its package and
 * verifying the file. The check runs against a local HTTP server, the downloads against a local
 * HTTPS origin whose test CA is trusted for the process. DownloadRig joins that origin with a fake
 * clock, a temporary support folder and a list of the progress reports. Tests start a download,
 * pump events until its result settles, then compare the error text, the reports and the folders
 * left on disk.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QUrlQuery>

#include "core/api/api_client.h"
#include "core/base/error_text.h"
#include "core/base/fake_clock.h"
#include "features/update/services/app_updater.h"
#include "tests/core/api/local_http_server.h"
#include "tests/support/forward_proxy.h"
#include "tests/features/update/support/https_fixture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using test::HttpsFixture;
using Mode = HttpsFixture::Mode;

// The product version is split at `+`: `1.0.454+1128` is sent as version `1.0.454` and build
// `1128`. Without a `+` the build is empty.
TEST(UpdateCheckTest, AsksInOrderWithoutCacheAndWithoutSignIn) {
  struct Case {
    const char* product;
    const char* version;
    const char* build;
  };
  for (const Case c : {Case{"1.0.454+1128", "1.0.454", "1128"}, Case{"1.0.454", "1.0.454", ""}}) {
    test::LocalHttpServer server([](const auto&) {
      return test::LocalHttpServer::response(
          200, R"({"code":0,"data":{"has_update":true,"latest_version":"1.0.500"}})");
    });
    const QString origin = server.origin();
    // The client is given a token on purpose. The absent authorization header then shows that the
    // check leaves it out, and not that there was none to send.
    ApiClient api([origin] { return origin; },
                  []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("signed-in"); }, {});
    AppUpdater updater(
        &api, QString::fromLatin1(c.product), [] { return QString(); }, {}, nullptr, Clock::system(),
        PackageFormat::linuxTarGz);
    auto checked = updater.check();
    ASSERT_TRUE(test::settle(checked));
    const UpdateInfo info = checked.get();
    EXPECT_EQ(info.latestVersion, "1.0.500");
    EXPECT_EQ(info.currentVersion, QString::fromLatin1(c.version));
    ASSERT_EQ(server.requests().size(), 1);
    const auto& request = server.requests()[0];
    // The whole target is compared as one string, so the order of the parameters counts too, and
    // `build_number=` has to be sent even when it is empty.
    EXPECT_EQ(request.target.toStdString(),
              ("/api/client/check-update?platform=linux&arch=" + AppUpdater::arch().toLatin1() +
               "&format=tar.gz&current_version=" + c.version + "&build_number=" + c.build + "&channel=stable")
                  .toStdString());
    EXPECT_EQ(request.header("cache-control"), "no-cache");
    EXPECT_FALSE(request.hasHeader("authorization"));
  }
}

// Gives the digest in lower case; tests raise it to upper case where they want to show that case
// does not matter.
QString hexSha(const QByteArray& data) {
  return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// One CA per process: two trusted CAs of the same name confuse the chain.
const test::TestPki& updatePki() {
  // Built on the first call and then shared by every rig in the process.
  static const test::TestPki pki = test::makeTestPki(QStringLiteral("localhost"));
  return pki;
}

// A download from the local HTTPS origin into a temporary support folder.
struct DownloadRig {
  // Members are built in the order written: `origin` needs `pki`, and `updater` is handed `clock`,
  // so both have to come first.
  const test::TestPki& pki = updatePki();
  HttpsFixture origin{pki};
  QTemporaryDir support;
  FakeClock clock;
  // Empty means a direct connection. It is read when the updater asks for a client, so a test has
  // to set it before start().
  std::optional<int> proxyPort;
  // The null API client is enough because downloads never ask for a release here. The callbacks
  // read the rig when they are called and not when it is built.
  AppUpdater updater{nullptr,
                     QStringLiteral("1.0.454+1128"),
                     [this] { return support.path(); },
                     [this] { return watchedClient(); },
                     nullptr,
                     clock,
                     PackageFormat::linuxTarGz};
  QList<UpdateProgress> progress;
  // Set while a test's own call runs that aborts the transfer (a clock step,
  // a cancel). The download must not end, and free the client with the reply
  // it owns, inside that call: abort() still uses the reply after it
  // reported finished.
  bool inAbortingCall = false;
  // Set by the client's destroyed signal and never cleared, so a test can look at it after the
  // aborting call has returned.
  bool clientFreedInAbortingCall = false;

  std::unique_ptr<QNetworkAccessManager> watchedClient() {
    std::unique_ptr<QNetworkAccessManager> client = createUpdateDownloadClient(proxyPort);
    // The signal is emitted from within the client's destruction, so `inAbortingCall` still tells
    // whether the test's own call is running at that moment.
    QObject::connect(client.get(), &QObject::destroyed, [this] {
      if (inAbortingCall) clientFreedInAbortingCall = true;
    });
    return client;
  }

  DownloadRig() {
    HttpsFixture::trust(pki);
    // The 4000 bytes are the base of the sizes, totals and speeds expected in the tests below.
    origin.body = QByteArray(4000, 'z');
  }
  // Describes the body as it is now. A test that changes `origin.body` afterwards gets a size and
  // digest that no longer match it.
  UpdateInfo info() const {
    UpdateInfo i;
    i.hasUpdate = true;
    i.latestVersion = QStringLiteral("1.0.500");
    i.downloadUrl = origin.url();
    i.sizeBytes = origin.body.size();
    // Upper case on purpose: the verification has to accept a digest in either case.
    i.sha256 = hexSha(origin.body).toUpper();
    i.format = PackageFormat::linuxTarGz;
    return i;
  }
  // Returns before the transfer is over. `keep` is the full path of an older download folder that
  // has to survive the clearing.
  SharedResult<QString> start(const UpdateInfo& i, UpdateCancelHandle cancel = nullptr, QString keep = {}) {
    return updater.download(
        i, std::move(cancel), [this](const UpdateProgress& p) { progress.append(p); }, keep);
  }
  QStringList folders() const {
    // Qt lists a folder that does not exist as empty, so callers cannot tell a removed `updates`
    // folder from an empty one.
    return QDir(support.filePath(QStringLiteral("updates"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  }
};

TEST(UpdateDownloadTest, DeliversTheVerifiedFileAndClearsOlderDownloads) {
  DownloadRig rig;
  QDir(rig.support.path()).mkpath(QStringLiteral("updates/zelk-old"));
  QDir(rig.support.path()).mkpath(QStringLiteral("updates/zelk-kept"));
  QDir(rig.support.path()).mkpath(QStringLiteral("updates/other"));
  auto first = rig.start(rig.info(), nullptr, rig.support.filePath(QStringLiteral("updates/zelk-kept")));
  ASSERT_TRUE(test::settle(first, 20000));
  const QString file = first.get();
  EXPECT_TRUE(file.endsWith(QStringLiteral("/Zelk-Setup.tar.gz")));
  QFile read(file);
  ASSERT_TRUE(read.open(QIODevice::ReadOnly));
  EXPECT_EQ(read.readAll(), rig.origin.body);
  // The partial name must be gone once the result is delivered, so that a file under the final
  // name is always a complete one.
  EXPECT_FALSE(QFile::exists(file + QStringLiteral(".part")));
  ASSERT_EQ(rig.origin.seen.size(), 1);
  EXPECT_EQ(rig.origin.seen[0].headers.value("cache-control"), "no-cache");
  // One report for the start, at least one while downloading and one for verifying.
  ASSERT_GE(rig.progress.size(), 3);
  EXPECT_EQ(rig.progress.first(), UpdateProgress::starting());
  EXPECT_EQ(rig.progress.last(), (UpdateProgress{UpdatePhase::verifying, 4000, 4000, 0, std::nullopt}));
  EXPECT_EQ(rig.progress[rig.progress.size() - 2].phase, UpdatePhase::downloading);
  const QStringList kept = rig.folders();
  // The three are `zelk-kept`, `other` and the new download's folder, so `zelk-old` was cleared.
  EXPECT_EQ(kept.size(), 3) << kept.join(',').toStdString();
  EXPECT_TRUE(kept.contains("zelk-kept"));
  EXPECT_TRUE(kept.contains("other")) << "only zelk-* folders are ours";
  EXPECT_TRUE(kept.contains(QFileInfo(file).absoluteDir().dirName()));

  // This time nothing is named to be kept, so the first download goes, although it was verified.
  auto second = rig.start(rig.info());
  ASSERT_TRUE(test::settle(second, 20000));
  EXPECT_NE(QFileInfo(second.get()).absolutePath(), QFileInfo(file).absolutePath());
  EXPECT_FALSE(QFile::exists(file)) << "the earlier download was not kept";
}

TEST(UpdateDownloadTest, UncheckableReleasesAreRefusedBeforeAnyRequest) {
  DownloadRig rig;
  struct Case {
    std::function<void(UpdateInfo&)> change;
    const char* text;
  };
  // Each row spoils one field of an otherwise good release. The digest with a leading blank and
  // the one with a `g` still have 64 characters, so checking the length alone would let them
  // through.
  const Case cases[] = {
      {[](UpdateInfo& i) { i.hasUpdate = false; }, "没有可下载的新版本"},
      {[](UpdateInfo& i) { i.downloadUrl.clear(); }, "没有可下载的新版本"},
      {[](UpdateInfo& i) { i.downloadUrl.replace(QStringLiteral("https:"), QStringLiteral("http:")); },
       "下载地址必须使用 HTTPS"},
      {[](UpdateInfo& i) { i.downloadUrl = QStringLiteral("file:///etc/passwd"); }, "下载地址必须使用 HTTPS"},
      {[](UpdateInfo& i) { i.sha256.clear(); }, "缺少有效的 SHA256 校验值"},
      {[](UpdateInfo& i) { i.sha256.chop(1); }, "缺少有效的 SHA256 校验值"},
      {[](UpdateInfo& i) { i.sha256 = QLatin1Char(' ') + i.sha256.mid(1); }, "缺少有效的 SHA256 校验值"},
      {[](UpdateInfo& i) { i.sha256[0] = QLatin1Char('g'); }, "缺少有效的 SHA256 校验值"},
  };
  // All rows share one rig, so the two checks after the loop cover every refusal: no request
  // reached the origin and no folder was left.
  for (const Case& c : cases) {
    UpdateInfo info = rig.info();
    c.change(info);
    auto result = rig.start(info);
    ASSERT_TRUE(test::settle(result));
    EXPECT_EQ(errorText(result.error()), QString::fromUtf8(c.text));
  }
  EXPECT_TRUE(rig.origin.seen.isEmpty());
  EXPECT_TRUE(rig.folders().isEmpty());
}

TEST(UpdateDownloadTest, FailuresRemoveTheFolderAndReportFailed) {
  struct Case {
    Mode mode;
    // Left empty where the failure comes from the server and the release itself is correct.
    std::function<void(UpdateInfo&)> change;
    const char* text;  // empty: any text
  };
  // The size row announces 4001 bytes for a body of 4000. The digest row keeps the right size, so
  // only the hash can refuse it.
  const Case cases[] = {
      {Mode::notFound, {}, "HTTP 404"},
      {Mode::redirectToHttp, {}, "下载地址被重定向到不安全的地址"},
      {Mode::serve, [](UpdateInfo& i) { i.sizeBytes += 1; }, "安装包大小不符，请重新下载"},
      {Mode::serve, [](UpdateInfo& i) { i.sha256 = hexSha("other"); }, "SHA256 校验失败，请重新下载"},
  };
  for (const Case& c : cases) {
    DownloadRig rig;
    rig.origin.mode = c.mode;
    UpdateInfo info = rig.info();
    if (c.change) c.change(info);
    auto result = rig.start(info);
    ASSERT_TRUE(test::settle(result, 20000));
    ASSERT_TRUE(result.isFailed());
    EXPECT_EQ(errorText(result.error()), QString::fromUtf8(c.text));
    // Progress listeners have to be told the same text as the result, as their last report.
    EXPECT_EQ(rig.progress.last(), UpdateProgress::failed(QString::fromUtf8(c.text)));
    EXPECT_TRUE(rig.folders().isEmpty());
  }
}

// A body that runs past the release's size, or past the ceiling when no size
// is known, fails as soon as it does: no byte beyond it is written or counted.
TEST(UpdateDownloadTest, TheDownloadStopsAtTheReleaseSizeOrTheCeiling) {
  const struct {
    const char* name;
    Mode mode;
    qint64 announced;  // the release's size; 0: unknown
    const char* text;
  } cases[] = {
      {"a length past the size", Mode::serve, 4000, "安装包大小不符，请重新下载"},
      {"a body past the size", Mode::noLength, 4000, "安装包大小不符，请重新下载"},
      {"a length past the ceiling", Mode::serve, 0, "安装包过大"},
      {"a body past the ceiling", Mode::noLength, 0, "安装包过大"},
  };
  for (const auto& c : cases) {
    DownloadRig rig;
    // With the ceiling equal to the announced size, one bound of 4000 holds for all rows, whether
    // the size is known or not.
    rig.updater.setUnknownSizeCeiling(4000);
    UpdateInfo info = rig.info();
    // Far larger than 4000, so a download that only compared sizes at the end would report
    // progress well past the limit first.
    rig.origin.body = QByteArray(8 * 1024 * 1024, 'z');
    info.sizeBytes = c.announced;
    auto result = rig.start(info);
    ASSERT_TRUE(test::settle(result, 20000)) << c.name;
    ASSERT_TRUE(result.isFailed()) << c.name;
    EXPECT_EQ(errorText(result.error()), QString::fromUtf8(c.text)) << c.name;
    for (const UpdateProgress& p : rig.progress) EXPECT_LE(p.received, 4000) << c.name;
    EXPECT_TRUE(rig.folders().isEmpty()) << c.name;
  }
}

TEST(UpdateDownloadTest, AnotherCasCertificateIsRefused) {
  DownloadRig rig;
  // Made for the same host name but not passed to trust(), so only the issuer is wrong. The body
  // matches the digest too, which leaves the certificate as the one reason to refuse.
  const test::TestPki stranger = test::makeTestPki(QStringLiteral("localhost"));
  HttpsFixture impostor(stranger);
  impostor.body = rig.origin.body;
  UpdateInfo info = rig.info();
  info.downloadUrl = impostor.url();
  auto result = rig.start(info);
  ASSERT_TRUE(test::settle(result, 20000));
  ASSERT_TRUE(result.isFailed());
  EXPECT_EQ(rig.progress.last().phase, UpdatePhase::failed);
  EXPECT_TRUE(rig.folders().isEmpty());
}

TEST(UpdateDownloadTest, WithoutALengthTheReleaseSizeIsTheTotal) {
  DownloadRig rig;
  // The server names no length here, so the 4000 expected below can only come from the release's
  // own size.
  rig.origin.mode = Mode::noLength;
  auto result = rig.start(rig.info());
  ASSERT_TRUE(test::settle(result, 20000));
  ASSERT_FALSE(result.isFailed()) << errorText(result.error()).toStdString();
  for (const UpdateProgress& p : rig.progress) {
    if (p.phase == UpdatePhase::downloading) {
      EXPECT_EQ(p.total, 4000);
    }
  }
}

TEST(UpdateDownloadTest, SpeedIsSampledEveryQuarterSecondAndAStallFailsAfterAMinute) {
  DownloadRig rig;
  rig.origin.mode = Mode::drip;
  auto result = rig.start(rig.info());
  // The origin can send a piece only once it has a request to answer.
  ASSERT_TRUE(test::waitUntil([&] { return !rig.origin.seen.isEmpty(); }, 20000));
  auto receivedOf = [&](qint64 n) {
    return test::waitUntil([&] { return !rig.progress.isEmpty() && rig.progress.last().received == n; });
  };
  rig.origin.sendPiece(1000);
  ASSERT_TRUE(receivedOf(1000));
  EXPECT_EQ(rig.progress.last().speed, 0);
  rig.clock.advance(Millis(100));
  rig.origin.sendPiece(1000);
  ASSERT_TRUE(receivedOf(2000));
  EXPECT_EQ(rig.progress.last().speed, 0) << "no sample before 250 ms";
  rig.clock.advance(Millis(200));
  rig.origin.sendPiece(1000);
  ASSERT_TRUE(receivedOf(3000));
  // The clock has moved 100 + 200 = 300 ms since the start, which is past the 250 ms sample. All
  // 3000 bytes fall into it, so the speed is 3000 * 1000 / 300 = 10000 bytes a second.
  EXPECT_EQ(rig.progress.last().speed, 3000 * 1000 / 300);
  EXPECT_EQ(rig.progress.last().total, 4000);
  // The last piece came at 300 ms. With 59 seconds more the silence is still under a minute,
  // although the whole download has lasted longer than 59 seconds.
  rig.clock.advance(Millis(59'000));
  test::drainEvents();
  EXPECT_FALSE(result.isDone()) << "bytes restart the minute";
  rig.inAbortingCall = true;
  // Completes 60 seconds of silence, so the timeout aborts the transfer inside this call.
  rig.clock.advance(Millis(1'000));
  rig.inAbortingCall = false;
  EXPECT_FALSE(rig.clientFreedInAbortingCall);
  ASSERT_TRUE(test::settle(result));
  EXPECT_EQ(errorText(result.error()), "下载超时：60 秒内未收到数据");
  EXPECT_TRUE(rig.folders().isEmpty());
}

TEST(UpdateDownloadTest, CancelStopsTheTransferAndRemovesTheFolder) {
  DownloadRig rig;
  rig.origin.mode = Mode::drip;
  auto cancel = std::make_shared<UpdateCancelToken>();
  auto result = rig.start(rig.info(), cancel);
  ASSERT_TRUE(test::waitUntil([&] { return !rig.origin.seen.isEmpty(); }, 20000));
  rig.origin.sendPiece(1000);
  ASSERT_TRUE(test::waitUntil([&] { return rig.progress.last().received == 1000; }));
  rig.inAbortingCall = true;
  // Aborts from the test's own call, as a user's click would, so the client must still be alive
  // when it returns.
  cancel->cancel();
  rig.inAbortingCall = false;
  EXPECT_FALSE(rig.clientFreedInAbortingCall);
  ASSERT_TRUE(test::settle(result));
  EXPECT_EQ(errorText(result.error()), updateCancelledText());
  // A cancel is reported to progress listeners as a failure too; only its text sets it apart.
  EXPECT_EQ(rig.progress.last().phase, UpdatePhase::failed);
  EXPECT_TRUE(rig.folders().isEmpty());
}

TEST(UpdateDownloadTest, GoesThroughTheMixedPortOnlyWhenGivenOne) {
  for (const bool viaProxy : {true, false}) {
    DownloadRig rig;
    // Runs in both rounds. Without a port the updater must ignore it, which the empty target list
    // proves.
    test::ForwardProxy proxy("mixed");
    if (viaProxy) rig.proxyPort = proxy.port();
    auto result = rig.start(rig.info());
    ASSERT_TRUE(test::settle(result, 20000));
    ASSERT_FALSE(result.isFailed()) << errorText(result.error()).toStdString();
    if (viaProxy) {
      // Exactly one target, given as host and port: the proxy opens the way to the origin once for
      // the download.
      EXPECT_EQ(proxy.targets(), QList<QString>{QStringLiteral("localhost:%1").arg(rig.origin.serverPort())});
    } else {
      EXPECT_TRUE(proxy.targets().isEmpty());
    }
  }
  // The values just outside the valid TCP ports 1 to 65535, and a negative one. They throw from
  // the call itself, with a text that begins with the parameter's name.
  for (const int port : {0, 65536, -1}) {
    try {
      createUpdateDownloadClient(port);
      ADD_FAILURE() << port;
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("proxyPort")) << e.what();
    }
  }
}

TEST(UpdateVerifyTest, ChecksTheSizeBeforeTheDigestAndNeverAcceptsAnUnhashedFile) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("p"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("payload");
  file.close();
  // Verifying reads only the file and the release, so the other parts can stay empty.
  AppUpdater updater(nullptr, {}, {}, {}, nullptr, Clock::system());
  struct Case {
    std::int64_t size;
    QString sha;
    const char* text;  // empty: passes
  };
  // The file has 7 bytes. Size 0 means unknown and skips the size check, but a digest is still
  // required. A wrong size together with an empty digest reports the digest, so its presence is
  // checked first, then the size, then the hash.
  const Case cases[] = {
      {7, hexSha("payload"), ""},
      {0, hexSha("payload").toUpper(), ""},
      {8, hexSha("payload"), "安装包大小不符，请重新下载"},
      {8, QString(), "缺少有效的 SHA256 校验值"},
      {0, QString(), "缺少有效的 SHA256 校验值"},
      {7, hexSha("other"), "SHA256 校验失败，请重新下载"},
  };
  for (const Case& c : cases) {
    UpdateInfo info;
    info.sizeBytes = c.size;
    info.sha256 = c.sha;
    auto verified = updater.verifyPackage(path, info);
    ASSERT_TRUE(test::settle(verified));
    EXPECT_EQ(errorText(verified.error()), QString::fromUtf8(c.text)) << c.size;
  }
}

}  // namespace
}  // namespace zelk
