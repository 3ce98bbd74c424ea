// A whole self-update of the real program on Linux: it runs from an
// installation root (releases/<version> and the link `current`), a maker's
// HTTPS origin of the test offers a newer release, the user accepts in the
// update dialog, and the new release is unpacked, `current` switched, its
// program started and the old copy ends.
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
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/zelk_program.h"
#include "tests/features/update/https_fixture.h"
#include "tests/features/update/tar_builder.h"
#include "tests/support/task_runner.h"

namespace zelk::e2e {
namespace {

const QString kPushButton = QStringLiteral("push button");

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

TEST(UpdateHandOff, AnAcceptedReleaseIsInstalledBesideTheRunningOneAndTakesOver) {
  const QString sandbox = test::sandboxRoot();
  const QString root = sandbox + QStringLiteral("/opt/zelk");
  ASSERT_TRUE(makeInstallation(root));

  // The new release: its Zelk starts the stand-in with the path it was
  // started as.
  const QByteArray script =
      "#!/bin/sh\nexec '" + QFile::encodeName(QStringLiteral(ZELK_UPDATE_STAND_IN)) + "' \"$0\" \"$@\"\n";
  const QByteArray package = test::makeTar({
      {test::TarEntry::Kind::dir, "Zelk-9.9.9/", {}, 0755},
      {test::TarEntry::Kind::file, "Zelk-9.9.9/Zelk", script, 0755},
      {test::TarEntry::Kind::file, "Zelk-9.9.9/README", "the new release\n", 0644},
  });
  const QByteArray digest = QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex();

  // The maker's origin on HTTPS, its CA trusted by the program only through
  // the certificate folder of its own mount namespace.
  const test::TestPki pki = test::makeTestPki(QStringLiteral("localhost"));
  test::HttpsFixture origin(pki);
  ASSERT_TRUE(origin.isListening());
  const QString packageUrl = origin.url(QStringLiteral("/releases/Zelk-9.9.9-linux-x86_64.tar.gz"));
  origin.route = [&](const test::HttpsFixture::Seen& request) -> std::optional<QByteArray> {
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
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  const QString certificates = sandbox + QStringLiteral("/certificates");
  ASSERT_TRUE(QDir().mkpath(certificates));
  QFile ca(certificates + QLatin1Char('/') + caFileName(pki.caPem));
  ASSERT_TRUE(ca.open(QIODevice::WriteOnly) && ca.write(pki.caPem) == pki.caPem.size());
  ca.close();

  // A settings box from an earlier run: no first-use offer.
  ASSERT_NO_FATAL_FAILURE(seedBox(
      QStringLiteral("settings"),
      {{"maker_api_origin", BoxValue(QStringLiteral("https://localhost:%1").arg(origin.serverPort()))}}));

  UiDriver ui;
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  QMap<QString, QString> environment = ui.programEnvironment();
  const QString record = sandbox + QStringLiteral("/stand-in.record");
  const QString driverPid = sandbox + QStringLiteral("/driver.pid");
  environment.insert(QStringLiteral("ZELK_E2E_STAND_IN_RECORD"), record);
  environment.insert(QStringLiteral("ZELK_E2E_DRIVER_PID_FILE"), driverPid);
  ZelkProgram zelk;
  // Started as a launcher starts it, through `current`.
  zelk.setCommand(QStringLiteral("unshare"),
                  {QStringLiteral("--mount"), QStringLiteral("--"), QStringLiteral("sh"),
                   QStringLiteral("-c"), QStringLiteral("mount --bind \"$0\" /etc/ssl/certs && exec \"$@\""),
                   certificates, root + QStringLiteral("/current/Zelk")});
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
  const auto update = ui.waitFor({.name = QString::fromUtf8("立即升级"), .role = kPushButton});
  ASSERT_TRUE(update) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*update));

  // The old copy ends by itself once the new program runs.
  // Polled, not blocked on: the origin answers from this event loop.
  ASSERT_TRUE(pollUntil([&] { return zelk.running().state() == QProcess::NotRunning; }, 120000))
      << ui.dump().toStdString() << zelk.log().toStdString();
  EXPECT_EQ(zelk.running().exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(zelk.running().exitCode(), 0) << zelk.errors().toStdString() << zelk.log().toStdString();
  ASSERT_TRUE(pollUntil([&] { return readRecord(record).contains(QStringLiteral("done")); }, 60000))
      << readRecord(record).keys().join(QLatin1Char(',')).toStdString() << zelk.errors().toStdString();

  const QMap<QString, QStringList> started = readRecord(record);
  EXPECT_EQ(started.value(QStringLiteral("started-as")), QStringList{root + QStringLiteral("/current/Zelk")});
  EXPECT_EQ(started.value(QStringLiteral("argument")),
            (QStringList{QStringLiteral("--wait-for-restart"), QStringLiteral("--updated")}));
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
  EXPECT_EQ(resume.value("connected", true), false);

  // The box existed before the first start, so this was no fresh installation.
  const std::optional<BoxValue> onboarding = storedSetting("free_onboarding_v1");
  ASSERT_TRUE(onboarding && onboarding->isText());
  EXPECT_EQ(onboarding->asString(), QStringLiteral("complete"));

  // Asked in order: the check, then the package.
  ASSERT_GE(origin.seen.size(), 2);
  EXPECT_TRUE(origin.seen.first().target.startsWith("/api/client/check-update?"));
  EXPECT_EQ(origin.seen.last().target, QUrl(packageUrl).path().toUtf8());
}

}  // namespace
}  // namespace zelk::e2e
