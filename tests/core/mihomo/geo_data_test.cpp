/*
 * Checks how the geo data files reach the data folder and how they are updated over HTTP. A Source
 * plays one download host, and GeoRig joins three of them with temporary data and shipped folders
 * and builds the service over them. checkForUpdates compares local digests with the published
 * ones, and its result is handed to installUpdates, which downloads, verifies and swaps the files
 * in. Tests of the install alone build that result with geoIpUpdate. The remaining tests cover the
 * route through the core's mixed port, the end of the service during a check, and the progress
 * figure.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/mihomo/geo_data.h"
#include "core/mihomo/geo_data_update_service.h"
#include "tests/core/api/local_http_server.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

using test::LocalHttpServer;

// The .dat bodies are sized around this value: 100 bytes or 500 KB count as too short, while a
// file of this size or slightly more is accepted.
const qint64 kMiB = 1048576;

// Each origin gets its own letter, so the content on disk shows which copy won.
QByteArray blob(qint64 size, char fill) { return QByteArray(size, fill); }
QByteArray digestOf(const QByteArray& data) {
  return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// The folder must exist already. A failed ASSERT leaves only this helper, and the calling test
// goes on; the data is flushed when the QFile is destroyed.
void writeFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(data);
}
// A file that cannot be opened reads as empty, the same as an empty file.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// One download source: serves "/<name>" and "/<name>.sha256sum" as scripted.
struct Source {
  // Declared before the server, so it exists before the handler that reads it and outlives it.
  QMap<QByteArray, QByteArray> answers;  // target -> full response
  // Answers are looked up at each request, so a test can change them between two calls. The
  // handler holds this object's address, so a Source must stay where it was built.
  LocalHttpServer server{[this](const LocalHttpServer::Request& r) -> std::optional<QByteArray> {
    if (answers.contains(r.target)) return answers.value(r.target);
    return LocalHttpServer::response(404, "missing", "text/plain");
  }};
  QString url(const QString& file) const { return server.origin() + QStringLiteral("/") + file.toLower(); }
  // The digest is given apart from the content, so that a test can publish one that does not
  // match.
  void serve(const QString& file, const QByteArray& content, const QByteArray& digest) {
    const QByteArray path = "/" + file.toLower().toUtf8();
    answers[path] = LocalHttpServer::response(200, content, "application/octet-stream");
    // The body has the form of a sha256sum line: digest, two spaces, file name.
    answers[path + ".sha256sum"] =
        LocalHttpServer::response(200, digest + "  " + file.toLower().toUtf8() + "\n", "text/plain");
  }
};

// A check that found a newer GeoIP.dat at `url` with `digest`.
GeoDataUpdateCheck geoIpUpdate(const QString& url, const QByteArray& digest) {
  GeoDataFileUpdate update;
  update.file = QStringLiteral("GeoIP.dat");
  update.remoteSha256 = QString::fromLatin1(digest);
  update.sourceUrl = url;
  update.updateAvailable = true;
  // Only the list of updates is filled in; the installs that start from this check need no more.
  GeoDataUpdateCheck check;
  check.updates = {update};
  return check;
}

struct GeoRig {
  QTemporaryDir dir;
  // The index is also the order in which the service tries them.
  Source sources[3];
  QString data() const { return dir.filePath(QStringLiteral("mihomo")); }
  QString shipped() const { return dir.filePath(QStringLiteral("shipped")); }
  // Copied into the options by service(), so a change has to come before that call.
  qint64 maxFileSize = GeoDataUpdateService::kMaxFileSize;
  std::unique_ptr<GeoDataUpdateService> service(int mixedPort = 0) {
    GeoDataUpdateService::Options o;
    o.maxFileSize = maxFileSize;
    o.dataFolder = data();
    o.shippedDataRoots = {shipped()};
    // Each updatable file gets all three sources, in array order. A file that a test does not
    // serve is answered with 404.
    for (const QString& file : GeoDataUpdateService::updatableFiles()) {
      for (auto& s : sources) o.sources[file] << s.url(file);
    }
    return std::make_unique<GeoDataUpdateService>(mixedPort, o);
  }
};

TEST(GeoDataTest, BundledFilesAreCopiedOnlyWhenMissingOrTooShort) {
  QTemporaryDir dir;
  const QString shipped = dir.filePath(QStringLiteral("shipped"));
  const QString data = dir.filePath(QStringLiteral("data"));
  QDir().mkpath(shipped);
  QDir().mkpath(data);
  writeFile(shipped + "/GeoIP.dat", blob(kMiB, 'i'));
  writeFile(shipped + "/GeoSite.dat", blob(kMiB, 's'));
  writeFile(shipped + "/Country.mmdb", "mmdb");
  writeFile(data + "/GeoIP.dat", blob(100, 'o'));         // too short: replaced
  writeFile(data + "/GeoSite.dat", blob(kMiB + 1, 'k'));  // long enough: kept
  writeFile(data + "/Country.mmdb", "x");                 // one byte is enough
  // The first root does not exist and has to be passed over for the second.
  ensureBundledMihomoData(data, {dir.filePath(QStringLiteral("nowhere")), shipped});
  EXPECT_EQ(readFile(data + "/GeoIP.dat"), blob(kMiB, 'i'));
  EXPECT_EQ(readFile(data + "/GeoSite.dat"), blob(kMiB + 1, 'k'));
  EXPECT_EQ(readFile(data + "/Country.mmdb"), QByteArray("x"));
  // With the file gone the same shipped copy is installed, which shows that the "x" was kept by
  // the length rule and not because the copy failed.
  QFile::remove(data + "/Country.mmdb");
  ensureBundledMihomoData(data, {shipped});
  EXPECT_EQ(readFile(data + "/Country.mmdb"), QByteArray("mmdb"));
}

TEST(GeoDataTest, CheckComparesDigestsAndFallsBackAcrossSources) {
  GeoRig rig;
  const QByteArray ip = blob(kMiB + 10, 'a');
  const QByteArray site = blob(kMiB + 20, 'b');
  // The first source has no checksum for GeoIP.dat: the second answers.
  rig.sources[1].serve("GeoIP.dat", ip, digestOf(ip).toUpper());
  rig.sources[0].serve("GeoSite.dat", site, digestOf(site));
  QDir().mkpath(rig.shipped());
  writeFile(rig.shipped() + "/GeoSite.dat", site);  // copied in by the check itself
  QDir().mkpath(rig.data());
  // Below the minimum length, so the file gets no local digest and any published digest counts as
  // newer.
  writeFile(rig.data() + "/GeoIP.dat", blob(500 * 1024, 'z'));
  auto service = rig.service();
  const auto check = test::await(service->checkForUpdates());
  ASSERT_EQ(check.files.size(), 2);
  EXPECT_EQ(check.files[0].file, QStringLiteral("GeoIP.dat"));
  EXPECT_EQ(check.files[0].localSize, 500 * 1024);
  EXPECT_FALSE(check.files[0].localSha256.has_value()) << "short files have no digest";
  // The source published this digest in upper case; it is reported in lower case.
  EXPECT_EQ(check.files[0].remoteSha256, QString::fromLatin1(digestOf(ip)));
  EXPECT_EQ(check.files[0].sourceUrl, rig.sources[1].url("GeoIP.dat"));
  EXPECT_TRUE(check.files[0].updateAvailable);
  EXPECT_FALSE(check.files[1].updateAvailable) << "the shipped copy matches";
  // Both files are listed in check.files, but only GeoIP.dat has something to install.
  EXPECT_EQ(check.updates.size(), 1);
  EXPECT_TRUE(check.updateAvailable);

  // The install starts at the source that answered and swaps the file in.
  QList<GeoDataUpdateStatus> seen;
  QObject::connect(service.get(), &GeoDataUpdateService::statusChanged, [&](const auto& s) { seen << s; });
  const auto status = test::await(service->installUpdates(check));
  EXPECT_TRUE(status.done);
  EXPECT_FALSE(status.error.has_value());
  EXPECT_EQ(readFile(rig.data() + "/GeoIP.dat"), ip);
  EXPECT_TRUE(seen.first().downloading);
  // The two requests are the checksums of GeoIP.dat, answered with 404, and GeoSite.dat. The
  // install began at the second source, so none was added.
  EXPECT_EQ(rig.sources[0].server.requests().size(), 2) << "only checksum requests reached the first source";
  // Neither the backup nor the partial download may remain after a successful swap.
  EXPECT_FALSE(QFile::exists(rig.data() + "/GeoIP.dat.bak"));
  EXPECT_FALSE(QFile::exists(rig.data() + "/GeoIP.dat.tmp"));
}

// The digest behind the padding is correct, so a client that read the whole body would accept the
// first source. Falling back to the second shows that reading stops at the limit.
TEST(GeoDataTest, AnOversizedChecksumAnswerIsRefused) {
  GeoRig rig;
  const QByteArray ip = blob(kMiB + 10, 'a');
  // The first source's "checksum" goes on past any checksum line before its digest.
  rig.sources[0].answers["/geoip.dat.sha256sum"] = LocalHttpServer::response(
      200, QByteArray(GeoDataUpdateService::kMaxInMemoryBody + 1, ' ') + digestOf(ip), "text/plain");
  rig.sources[1].serve("GeoIP.dat", ip, digestOf(ip));
  // The check covers both files, so GeoSite.dat needs an answer as well.
  rig.sources[1].serve("GeoSite.dat", ip, digestOf(ip));
  auto service = rig.service();
  const auto check = test::await(service->checkForUpdates());
  ASSERT_FALSE(check.files.isEmpty());
  EXPECT_EQ(check.files[0].file, QStringLiteral("GeoIP.dat"));
  EXPECT_EQ(check.files[0].sourceUrl, rig.sources[1].url("GeoIP.dat")) << "the oversized answer was taken";
}

TEST(GeoDataTest, SourcesComeFromTheConfiguredFolders) {
  EXPECT_TRUE(GeoDataUpdateService::sourcesFromFolders({QString(), QString(), QString()}).empty())
      << "nothing configured by default";
  // Of the five entries only the two https folders remain. Spaces around an entry are trimmed, and
  // a slash at its end does not lead to a double slash.
  const auto sources = GeoDataUpdateService::sourcesFromFolders(
      {QStringLiteral(" https://a.example/geo/ "), QStringLiteral("file:///etc"), QStringLiteral("not a url"),
       QStringLiteral("http://b.example"), QStringLiteral("https://c.example")});
  // Two is the number of files, each with its own list of addresses, not the number of folders.
  ASSERT_EQ(sources.size(), 2u);
  // Plain http is left out: whoever is on the path could swap file and checksum.
  EXPECT_EQ(sources.at(QStringLiteral("GeoIP.dat")),
            (QStringList{QStringLiteral("https://a.example/geo/geoip.dat"),
                         QStringLiteral("https://c.example/geoip.dat")}));
  EXPECT_EQ(sources.at(QStringLiteral("GeoSite.dat")).value(0),
            QStringLiteral("https://a.example/geo/geosite.dat"));
}

TEST(GeoDataTest, BadDownloadsKeepTheOldFile) {
  GeoRig rig;
  const QByteArray good = blob(kMiB + 5, 'g');
  const QByteArray old = blob(kMiB + 7, 'o');
  QDir().mkpath(rig.data());
  writeFile(rig.data() + "/GeoIP.dat", old);
  // Source 1: wrong bytes for the digest; source 2: 900 KB; source 3: missing.
  rig.sources[0].serve("GeoIP.dat", blob(kMiB + 5, 'w'), digestOf(good));
  rig.sources[1].serve("GeoIP.dat", blob(900 * 1024, 'g'), digestOf(good));
  // The check names the first source and the digest of the good content, which none of the three
  // sources delivers yet.
  const GeoDataUpdateCheck check = geoIpUpdate(rig.sources[0].url("GeoIP.dat"), digestOf(good));
  auto service = rig.service();
  const auto status = test::await(service->installUpdates(check));
  ASSERT_TRUE(status.error.has_value());
  // This error comes only after every source has been tried.
  EXPECT_TRUE(status.error->startsWith(QStringLiteral("All download sources failed for GeoIP.dat: ")))
      << status.error->toStdString();
  EXPECT_TRUE(status.done);
  EXPECT_EQ(readFile(rig.data() + "/GeoIP.dat"), old);
  EXPECT_FALSE(QFile::exists(rig.data() + "/GeoIP.dat.tmp"));

  // The second source alone would have been incomplete; the first, unverified.
  rig.sources[2].serve("GeoIP.dat", good, digestOf(good));
  // The same check is used again. The first two sources still serve their bad files, so the
  // install has to get past both to reach the third.
  const auto retry = test::await(service->installUpdates(check));
  EXPECT_FALSE(retry.error.has_value());
  EXPECT_EQ(readFile(rig.data() + "/GeoIP.dat"), good);
}

// A source cannot fill the disk: a file past the cap stops downloading
// whether its size is announced or not, and the next source is tried.
TEST(GeoDataTest, AFilePastTheSizeCapIsRefused) {
  GeoRig rig;
  const QByteArray big = blob(3 * kMiB, 'b');
  const QByteArray good = blob(kMiB + 5, 'g');
  const QByteArray old = blob(kMiB + 7, 'o');
  QDir().mkpath(rig.data());
  writeFile(rig.data() + "/GeoIP.dat", old);
  // The digest matches the 3 MiB body, so only its size can be the reason for refusal. This source
  // announces the length, which lets the client refuse before reading the body.
  rig.sources[0].serve("GeoIP.dat", big, digestOf(big));
  // Without a length: only the bytes themselves can tell.
  for (Source* unannounced : {&rig.sources[1], &rig.sources[2]})
    unannounced->answers["/geoip.dat"] = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big;
  // Has to come before service(), which copies the value.
  rig.maxFileSize = 2 * kMiB;
  auto service = rig.service();
  const auto status =
      test::await(service->installUpdates(geoIpUpdate(rig.sources[0].url("GeoIP.dat"), digestOf(big))));
  ASSERT_TRUE(status.error.has_value());
  EXPECT_TRUE(status.error->contains(QStringLiteral("too large"))) << status.error->toStdString();
  EXPECT_EQ(readFile(rig.data() + "/GeoIP.dat"), old);

  // Within the cap the same way works.
  rig.sources[2].serve("GeoIP.dat", good, digestOf(good));
  const auto retry =
      test::await(service->installUpdates(geoIpUpdate(rig.sources[0].url("GeoIP.dat"), digestOf(good))));
  EXPECT_FALSE(retry.error.has_value()) << retry.error.value_or(QString()).toStdString();
  EXPECT_EQ(readFile(rig.data() + "/GeoIP.dat"), good);
}

TEST(GeoDataTest, NothingToInstallPublishesNothingAndUnconfiguredSourcesFail) {
  GeoRig rig;
  auto service = rig.service();
  int published = 0;
  QObject::connect(service.get(), &GeoDataUpdateService::statusChanged, [&](const auto&) { ++published; });
  // With no updates listed the call returns a default status and emits no signal, so listeners see
  // no download begin or end.
  const auto status = test::await(service->installUpdates({}));
  EXPECT_EQ(status, GeoDataUpdateStatus{});
  EXPECT_EQ(published, 0);

  // The empty third member leaves the files without a source, so the check throws at GeoIP.dat,
  // the first of them.
  GeoDataUpdateService unconfigured(0,
                                    GeoDataUpdateService::Options{rig.data(), {rig.shipped()}, {}, nullptr});
  try {
    test::await(unconfigured.checkForUpdates());
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(
        QString::fromUtf8(e.what()).startsWith(QStringLiteral("Unable to check the latest GeoIP.dat: ")));
  }
}

TEST(GeoDataTest, GoesDirectWhenTheCoresPortDoesNotAnswer) {
  GeoRig rig;
  const QByteArray ip = blob(kMiB, 'a');
  rig.sources[0].serve("GeoIP.dat", ip, digestOf(ip));
  rig.sources[0].serve("GeoSite.dat", ip, digestOf(ip));
  // Listening on port 0 lets the system pick a free port. Closing the socket again leaves a number
  // on which connections are refused.
  QTcpServer closed;
  closed.listen(QHostAddress::LocalHost, 0);
  const int port = closed.serverPort();
  closed.close();
  auto service = rig.service(port);
  const auto check = test::await(service->checkForUpdates());
  // Nothing listens on the given port, so the digest can only have come from a direct request.
  EXPECT_EQ(check.files[0].remoteSha256, QString::fromLatin1(digestOf(ip)));
}

// The mixed port is a setting the user changes while the program runs: each
// check goes through the port set at its time.
TEST(GeoDataTest, EachCheckGoesThroughTheMixedPortSetAtItsTime) {
  GeoRig rig;
  const QByteArray ip = blob(kMiB, 'a');
  rig.sources[0].serve("GeoIP.dat", ip, digestOf(ip));
  rig.sources[0].serve("GeoSite.dat", ip, digestOf(ip));
  // The core's mixed port, answering every proxied request itself.
  LocalHttpServer core([](const LocalHttpServer::Request&) -> std::optional<QByteArray> {
    return LocalHttpServer::response(404, "missing", "text/plain");
  });
  int port = 0;
  GeoDataUpdateService::Options o;
  o.dataFolder = rig.data();
  o.shippedDataRoots = {rig.shipped()};
  for (const QString& file : GeoDataUpdateService::updatableFiles())
    o.sources[file] << rig.sources[0].url(file);
  // Captured by reference: the service asks for the port again at each check, so changing the
  // variable is enough.
  o.mixedPort = [&port] { return port; };
  GeoDataUpdateService service(0, o);
  const auto direct = test::await(service.checkForUpdates());
  // Port 0 means no proxy, so the source is reached directly and the core sees nothing.
  EXPECT_EQ(direct.files[0].remoteSha256, QString::fromLatin1(digestOf(ip)));
  EXPECT_TRUE(core.requests().isEmpty());
  port = core.port();
  try {
    test::await(service.checkForUpdates());
  } catch (const std::exception&) {
    // The stand-in core answers 404: only where the request went matters.
  }
  EXPECT_FALSE(core.requests().isEmpty());
}

TEST(GeoDataTest, ACheckRunningWhenTheServiceGoesFailsAndStartsNoOtherRequest) {
  // The cases cover both ways to end the service, and both routes a pending request can take.
  struct Case {
    const char* name;
    bool disposeFirst;
    bool viaCore;
  } cases[] = {{"disposed, then destroyed", true, false},
               {"destroyed without dispose", false, false},
               {"disposed while going through the core", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeoRig rig;
    // The request stays open, so the check is still waiting when the service goes.
    const auto stall = [](const LocalHttpServer::Request&) -> std::optional<QByteArray> {
      return std::nullopt;
    };
    for (auto& s : rig.sources) s.server.setHandler(stall);
    LocalHttpServer core(stall);
    // Counts over the core and all three sources, so a retry at another source or a direct one
    // after the core would show up.
    const auto requests = [&] {
      qsizetype n = core.requests().size();
      for (const auto& s : rig.sources) n += s.server.requests().size();
      return n;
    };
    auto service = rig.service(c.viaCore ? core.port() : 0);
    // Runs without blocking the test, which has to destroy the service in the middle of the check.
    const SharedResult<GeoDataUpdateCheck> check =
        SharedResult<GeoDataUpdateCheck>::run(service->checkForUpdates());
    // Waits until one request is under way; ending the service earlier would not interrupt
    // anything.
    ASSERT_TRUE(test::waitUntil([&] { return requests() == 1; }));
    if (c.disposeFirst) service->dispose();
    service.reset();
    test::drainEvents();
    // The pending check must end in failure and not stay open, or whoever awaits it would never go
    // on.
    EXPECT_TRUE(check.isFailed());
    EXPECT_EQ(requests(), 1);
  }
}

// An unknown total of 0 gives 0 instead of a division by zero, 5 of 1000 is half a percent and
// shows as 0, and 2000 of 1000 is held at 100.
TEST(GeoDataTest, Percent) {
  struct Row {
    qint64 received, total;
    int percent;
  } rows[] = {{512, 0, 0}, {5, 1000, 0}, {500, 1000, 50}, {1000, 1000, 100}, {2000, 1000, 100}};
  for (const auto& row : rows) {
    GeoDataUpdateStatus s;
    s.received = row.received;
    s.total = row.total;
    EXPECT_EQ(s.percent(), row.percent) << row.received << "/" << row.total;
  }
}

}  // namespace
}  // namespace zelk
