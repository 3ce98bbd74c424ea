// A whole self-update of the real program on Linux: it runs from an
// installation root (releases/<version> and the link `current`), a maker's
// HTTPS origin of the test offers a newer release, the user accepts in the
// update dialog, and the new release is unpacked, `current` switched, its
// program started and the old copy ends. A release that cannot take over
// leaves the running one as it was and connects again.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "core/storage/box_store.h"
#include "tests/e2e/box_seed.h"
#include "tests/e2e/core_controller.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/upstream_node.h"
#include "tests/e2e/zelk_program.h"
#include "tests/features/update/support/https_fixture.h"
#include "tests/features/update/support/tar_builder.h"
#include "tests/support/free_port.h"
#include "tests/support/task_runner.h"
#include "tests/tools/core/test_peers.h"

namespace zelk::e2e {
namespace {

using role::kButton;

// The name OpenSSL looks a CA up by in a certificate folder.
QString caFileName(const QByteArray& caPem) {
  BIO* bio = BIO_new_mem_buf(caPem.constData(), static_cast<int>(caPem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (ca == nullptr) return {};
  const unsigned long hash = X509_subject_name_hash(ca);
  X509_free(ca);
  return QStringLiteral("%1.0").arg(hash, 8, 16, QLatin1Char('0'));
}

// An installation of the built program as the update expects it: the
// release 1.0.454 holds the program (a hard link, so that the kernel names
// it by this path) and links to everything else of the build's bin folder;
// `current` names it.
bool makeInstallation(const QString& root) {
  const QString release = root + QStringLiteral("/releases/1.0.454");
  if (!QDir().mkpath(release)) return false;
  const QFileInfo built(QStringLiteral(ZELK_HOST_PROGRAM));
  const QByteArray program = QFile::encodeName(release + QStringLiteral("/Zelk"));
  if (::link(QFile::encodeName(built.absoluteFilePath()).constData(), program.constData()) != 0 &&
      !QFile::copy(built.absoluteFilePath(), release + QStringLiteral("/Zelk")))
    return false;
  for (const QFileInfo& entry :
       QDir(built.absolutePath()).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
    if (entry.fileName() == built.fileName()) continue;
    if (!QFile::link(entry.absoluteFilePath(), release + QLatin1Char('/') + entry.fileName())) return false;
  }
  return ::symlink("releases/1.0.454", QFile::encodeName(root + QStringLiteral("/current")).constData()) == 0;
}

QMap<QString, QStringList> readRecord(const QString& path) {
  QMap<QString, QStringList> fields;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return fields;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (line.isEmpty()) continue;
    const qsizetype blank = line.indexOf(' ');
    const QString key = QString::fromUtf8(blank < 0 ? line : line.left(blank));
    fields[key] << (blank < 0 ? QString() : QString::fromUtf8(line.mid(blank + 1)));
  }
  return fields;
}

std::optional<BoxValue> storedSetting(const char* key) {
  BoxStore store;
  store.setFolder(seededBoxFolder());
  SharedResult<std::shared_ptr<Box>> opening = store.open(QStringLiteral("settings"));
  if (!test::settle(opening) || opening.isFailed()) return std::nullopt;
  std::optional<BoxValue> found = opening.get()->get(QString::fromLatin1(key));
  SharedResult<> closing = store.closeAll();
  test::settle(closing);
  return found;
}

// What the new release's Zelk is in each case.
enum class NewProgram {
  standIn,       // starts the stand-in with the path it was started as
  hostile,       // as standIn, but the archive then writes outside its folder
  unstartable,   // an interpreter that does not exist
  exitsAtStart,  // starts, then ends with 127 as a program missing a library does
};

// The parts every case shares: an installation root with the running
// release, the maker's HTTPS origin offering 9.9.9 as a tar.gz of the case's
// kind, the program started through `current` and the user pressing "立即升级".
class UpdateHandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox = test::sandboxRoot();
    root = sandbox + QStringLiteral("/opt/zelk");
    ASSERT_TRUE(makeInstallation(root));
  }

  // With `connected`, the program connects through our core program to a
  // local SOCKS5 upstream at start, and the package comes through the core.
  void startAndAccept(NewProgram kind, bool connected) {
    QList<test::TarEntry> entries = {{test::TarEntry::Kind::dir, "Zelk-9.9.9/", {}, 0755}};
    if (kind == NewProgram::unstartable) {
      entries.append({test::TarEntry::Kind::file, "Zelk-9.9.9/Zelk", "#!/nonexistent/interpreter\n", 0755});
    } else if (kind == NewProgram::exitsAtStart) {
      entries.append({test::TarEntry::Kind::file, "Zelk-9.9.9/Zelk", "#!/bin/sh\nexit 127\n", 0755});
    } else {
      const QByteArray script =
          "#!/bin/sh\nexec '" + QFile::encodeName(QStringLiteral(ZELK_UPDATE_STAND_IN)) + "' \"$0\" \"$@\"\n";
      entries.append({test::TarEntry::Kind::file, "Zelk-9.9.9/Zelk", script, 0755});
    }
    entries.append({test::TarEntry::Kind::file, "Zelk-9.9.9/README", "the new release\n", 0644});
    if (kind == NewProgram::hostile)
      entries.append({test::TarEntry::Kind::file, "Zelk-9.9.9/../../escaped", "outside\n", 0644});
    package = test::makeTar(entries);
    const QByteArray digest = QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex();

    // The maker's origin on HTTPS, its CA trusted by the program only through
    // the certificate folder of its own mount namespace.
    ASSERT_TRUE(origin.isListening());
    packageUrl = origin.url(QStringLiteral("/releases/Zelk-9.9.9-linux-x86_64.tar.gz"));
    origin.route = [this, digest](const test::HttpsFixture::Seen& request) -> std::optional<QByteArray> {
      QByteArray body;
      QByteArray type = "application/json";
      if (request.target.startsWith("/api/client/check-update?")) {
        body = R"({"code":0,"message":"ok","data":{"has_update":true,"latest_version":"9.9.9",)"
               R"("force_update":false,"download_url":")" +
               packageUrl.toUtf8() + R"(","size_bytes":)" + QByteArray::number(package.size()) +
               R"(,"sha256":")" + digest + R"(","release_notes":"- Takes over from the old copy"}})";
      } else if (request.target == QUrl(packageUrl).path().toUtf8()) {
        body = package;
        type = "application/gzip";
      } else {
        return QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
      return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
             "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" +
             body;
    };
    const QString certificates = sandbox + QStringLiteral("/certificates");
    ASSERT_TRUE(QDir().mkpath(certificates));
    QFile ca(certificates + QLatin1Char('/') + caFileName(pki.caPem));
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly) && ca.write(pki.caPem) == pki.caPem.size());
    ca.close();

    // A settings box from an earlier run, one that ended before its
    // first-use offer was answered: no offer now, and the mark completes.
    std::vector<std::pair<BoxKey, BoxValue>> settings = {
        {"maker_api_origin", BoxValue(QStringLiteral("https://localhost:%1").arg(origin.serverPort()))},
        {"free_onboarding_v1", BoxValue(QStringLiteral("pending"))}};
    if (connected) {
      const Node node = upstreamNode(upstream.listenPort());
      ASSERT_NO_FATAL_FAILURE(seedBox(QStringLiteral("nodes_cache"),
                                      {{"nodes", BoxValue(BoxList{BoxValue::fromJson(node.toJson())})}}));
      settings.insert(settings.end(), {{"mihomo_api_port", BoxValue(std::int64_t(test::freePort()))},
                                       {"mihomo_mixed_port", BoxValue(std::int64_t(test::freePort()))},
                                       {"last_node_id", BoxValue(std::int64_t(1))},
                                       {"system_proxy_enabled", BoxValue(false)},
                                       {"auto_connect_on_start", BoxValue(true)}});
    }
    ASSERT_NO_FATAL_FAILURE(seedBox(QStringLiteral("settings"), std::move(settings)));

    ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
    QMap<QString, QString> environment = ui.programEnvironment();
    record = sandbox + QStringLiteral("/stand-in.record");
    const QString driverPid = sandbox + QStringLiteral("/driver.pid");
    environment.insert(QStringLiteral("ZELK_E2E_STAND_IN_RECORD"), record);
    environment.insert(QStringLiteral("ZELK_E2E_DRIVER_PID_FILE"), driverPid);
    environment.insert(QStringLiteral("TARNO_MIHOMO_PATH"), QStringLiteral(ZELK_TEST_CORE));
    // Started as a launcher starts it, through `current`.
    zelk.setCommand(
        QStringLiteral("unshare"),
        {QStringLiteral("--mount"), QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
         QStringLiteral("mount --bind \"$0\" /etc/ssl/certs && exec \"$@\""), certificates,
         root + QStringLiteral("/current/Zelk")});
    zelk.start({}, environment);
    {
      QFile pid(driverPid);
      ASSERT_TRUE(pid.open(QIODevice::WriteOnly));
      pid.write(QByteArray::number(zelk.running().processId()));
    }
    ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
    ASSERT_TRUE(ui.attach(zelk.running())) << ui.failure().toStdString() << zelk.errors().toStdString();

    ASSERT_TRUE(ui.waitFor({.name = QString::fromUtf8("发现新版本")}, 60000))
        << ui.dump().toStdString() << zelk.log().toStdString();
    if (connected) {
      ASSERT_TRUE(zelk.waitForLog(QStringLiteral("connecting -> connected"), 60000))
          << zelk.log().toStdString() << zelk.errors().toStdString();
      ASSERT_TRUE(pollUntil([&] { return runningCore() != 0; })) << "the core runs";
      coreBefore = runningCore();
    }
    const auto update = ui.waitFor({.name = QString::fromUtf8("立即升级"), .role = kButton});
    ASSERT_TRUE(update) << ui.dump().toStdString();
    ASSERT_TRUE(ui.activate(*update));
  }

  // The process id of the core the program runs; 0 while none runs.
  qint64 runningCore() {
    qint64 pid = 0;
    childCommandLine(zelk.running().processId(), QStringLiteral(ZELK_TEST_CORE), &pid);
    return pid;
  }

  QString sandbox;
  QString root;
  QString record;
  QByteArray package;
  QString packageUrl;
  qint64 coreBefore = 0;
  const test::TestPki pki = test::makeTestPki(QStringLiteral("localhost"));
  test::HttpsFixture origin{pki};
  test::UpstreamProxy upstream{test::UpstreamProxy::Kind::Socks5};
  UiDriver ui;
  ZelkProgram zelk;
};

// Gone, or ended and waiting for a parent to collect it.
bool processGone(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray text = stat.readAll();
  return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

class UpdateTakesOver : public UpdateHandOff, public ::testing::WithParamInterface<bool> {};

TEST_P(UpdateTakesOver, AnAcceptedReleaseIsInstalledBesideTheRunningOneAndTakesOver) {
  const bool connected = GetParam();
  ASSERT_NO_FATAL_FAILURE(startAndAccept(NewProgram::standIn, connected));

  // The old copy ends by itself once the new program runs.
  // Polled, not blocked on: the origin answers from this event loop.
  ASSERT_TRUE(pollUntil([&] { return zelk.running().state() == QProcess::NotRunning; }, 120000))
      << ui.dump().toStdString() << zelk.log().toStdString();
  EXPECT_EQ(zelk.running().exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(zelk.running().exitCode(), 0) << zelk.errors().toStdString() << zelk.log().toStdString();
  ASSERT_TRUE(pollUntil([&] { return readRecord(record).contains(QStringLiteral("done")); }, 60000))
      << readRecord(record).keys().join(QLatin1Char(',')).toStdString() << zelk.errors().toStdString();
  // The core was stopped before the hand-off, not left behind.
  if (connected) {
    EXPECT_TRUE(processGone(coreBefore)) << "core " << coreBefore << " still runs";
  }

  const QMap<QString, QStringList> started = readRecord(record);
  EXPECT_EQ(started.value(QStringLiteral("started-as")), QStringList{root + QStringLiteral("/current/Zelk")});
  EXPECT_EQ(started.value(QStringLiteral("argument")),
            (QStringList{QStringLiteral("--wait-for-restart"), QStringLiteral("--updated"),
                         QStringLiteral("--confirm-update")}));
  EXPECT_EQ(started.value(QStringLiteral("confirmed")), QStringList{QStringLiteral("1")});
  EXPECT_EQ(started.value(QStringLiteral("lock")), QStringList{QStringLiteral("acquired")});
  EXPECT_EQ(started.value(QStringLiteral("driver")), QStringList{QStringLiteral("ended")});

  // `current` names the new release; only the two releases are left.
  EXPECT_EQ(QFileInfo(root + QStringLiteral("/current")).symLinkTarget(),
            root + QStringLiteral("/releases/9.9.9"));
  EXPECT_EQ(QDir(root + QStringLiteral("/releases"))
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            (QStringList{QStringLiteral("1.0.454"), QStringLiteral("9.9.9")}));
  EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/releases/9.9.9/README")));

  // The next start resumes from the record written before the hand-off.
  const std::optional<BoxValue> stored = storedSetting("desktop_update_connection_resume");
  ASSERT_TRUE(stored);
  const nlohmann::ordered_json resume =
      stored->isText() ? nlohmann::ordered_json::parse(stored->asText(), nullptr, false) : stored->toJson();
  ASSERT_TRUE(resume.is_object()) << resume.dump();
  EXPECT_EQ(resume.value("targetVersion", ""), "9.9.9");
  EXPECT_EQ(resume.value("connected", !connected), connected);

  // The box existed before the first start, so this was no fresh installation.
  const std::optional<BoxValue> onboarding = storedSetting("free_onboarding_v1");
  ASSERT_TRUE(onboarding && onboarding->isText());
  EXPECT_EQ(onboarding->asString(), QStringLiteral("complete"));

  // Asked in order: the check, then the package.
  ASSERT_GE(origin.seen.size(), 2);
  EXPECT_TRUE(origin.seen.first().target.startsWith("/api/client/check-update?"));
  EXPECT_EQ(origin.seen.last().target, QUrl(packageUrl).path().toUtf8());
}

INSTANTIATE_TEST_SUITE_P(Core, UpdateTakesOver, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Connected" : "Disconnected";
                         });

struct FailedHandOff {
  const char* name;
  NewProgram program;
  const char* failure;  // the text the progress view and the log show
};

void PrintTo(const FailedHandOff& c, std::ostream* out) { *out << c.name; }

class UpdateFails : public UpdateHandOff, public ::testing::WithParamInterface<FailedHandOff> {};

// A release that cannot take over leaves the running one as it was: the
// failure is shown and logged, the core the update stopped runs again.
TEST_P(UpdateFails, TheRunningReleaseStaysAndTheCoreReconnects) {
  ASSERT_NO_FATAL_FAILURE(startAndAccept(GetParam().program, true));
  const QString failure = QString::fromUtf8(GetParam().failure);

  ASSERT_TRUE(ui.waitFor({.name = QString::fromUtf8("下载失败")}, 120000))
      << ui.dump().toStdString() << zelk.log().toStdString();
  EXPECT_TRUE(ui.waitFor({.name = failure})) << ui.dump().toStdString();
  EXPECT_TRUE(zelk.waitForLog(QStringLiteral("installing failed: ") + failure)) << zelk.log().toStdString();

  EXPECT_EQ(QFileInfo(root + QStringLiteral("/current")).symLinkTarget(),
            root + QStringLiteral("/releases/1.0.454"));
  EXPECT_EQ(QDir(root + QStringLiteral("/releases"))
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{QStringLiteral("1.0.454")});
  EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/escaped")));
  EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/current.new")));

  // The update stopped the core; a new one connects again.
  ASSERT_TRUE(
      pollUntil([&] { return zelk.log().count(QStringLiteral("connecting -> connected")) >= 2; }, 60000))
      << zelk.log().toStdString();
  ASSERT_TRUE(pollUntil([&] { return runningCore() != 0 && runningCore() != coreBefore; }))
      << "a new core runs";
  EXPECT_TRUE(processGone(coreBefore));
  EXPECT_EQ(zelk.running().state(), QProcess::Running);

  // The resume record is taken back: the next start is no update restart.
  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
  const std::optional<BoxValue> resume = storedSetting("desktop_update_connection_resume");
  EXPECT_TRUE(!resume || resume->isNull()) << (resume ? resume->toJson().dump() : std::string());
}

INSTANTIATE_TEST_SUITE_P(
    NewRelease, UpdateFails,
    ::testing::Values(FailedHandOff{"HostileArchive", NewProgram::hostile,
                                    "安装包含有不安全的路径：Zelk-9.9.9/../../escaped"},
                      FailedHandOff{"ProgramCannotStart", NewProgram::unstartable, "无法启动新版本"},
                      // Said in the program's language, English here.
                      FailedHandOff{"ProgramExitsAtStart", NewProgram::exitsAtStart,
                                    "The update could not start; still on 1.0.454"}),
    [](const ::testing::TestParamInfo<FailedHandOff>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk::e2e
