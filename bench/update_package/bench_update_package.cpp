// A 200 MiB release package taken through the whole Linux self-update: the
// download from a local HTTPS origin (its own thread, so its encryption does
// not count against the client), the SHA-256 check, and the unpacking into a
// new release with the switch of `current`. Prints MB/s per stage and the
// longest stall of the event loop while the stages run.
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QThread>
#include <QTimer>

#include "bench/bench_timing.h"
#include "bench/goal_line.h"
#include "bench/scratch_folder.h"
#include "core/base/clock.h"
#include "features/update/posix/linux_release_installer.h"
#include "features/update/services/app_updater.h"
#include "tests/features/update/support/https_fixture.h"

namespace zelk {
namespace {

const qint64 kPayloadBytes = bench::sized(qint64(200) << 20, qint64(2) << 20);

// A package whose top folder holds an executable Zelk and a payload of
// incompressible bytes, so that the archive is as large as its contents.
QByteArray makePackage(const QString& path) {
  archive* out = archive_write_new();
  archive_write_set_format_pax_restricted(out);
  archive_write_add_filter_gzip(out);
  archive_write_set_filter_option(out, "gzip", "compression-level", "1");
  archive_write_open_filename(out, QFile::encodeName(path).constData());
  const auto add = [out](const char* name, int type, int mode, const QByteArray& body) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name);
    archive_entry_set_filetype(entry, type);
    archive_entry_set_perm(entry, mode);
    archive_entry_set_size(entry, body.size());
    archive_write_header(out, entry);
    if (!body.isEmpty()) archive_write_data(out, body.constData(), body.size());
    archive_entry_free(entry);
  };
  add("Zelk-2.0.0/", AE_IFDIR, 0755, {});
  add("Zelk-2.0.0/Zelk", AE_IFREG, 0755, "#!/bin/sh\nexit 0\n");
  add("Zelk-2.0.0/data/", AE_IFDIR, 0755, {});
  QByteArray payload(kPayloadBytes, Qt::Uninitialized);
  std::mt19937_64 random(29);
  for (qsizetype i = 0; i + 8 <= payload.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(payload.data() + i, &word, 8);
  }
  add("Zelk-2.0.0/data/app.so", AE_IFREG, 0644, payload);
  archive_write_close(out);
  archive_write_free(out);
  QFile file(path);
  file.open(QIODevice::ReadOnly);
  return file.readAll();
}

// The longest gap between two ticks of a 1 ms timer.
struct StallMeter {
  QTimer timer;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  double longestMs = 0;
  StallMeter() {
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      const auto now = std::chrono::steady_clock::now();
      longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
    });
  }
  void start() {
    last = std::chrono::steady_clock::now();
    timer.start();
  }
  // The longest stall since the last call.
  double takeLongest() {
    const double longest = longestMs;
    longestMs = 0;
    return longest;
  }
};

template <typename T>
bool settle(const SharedResult<T>& result) {
  QDeadlineTimer deadline(300'000);
  while (!result.isDone() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  return result.isDone() && !result.isFailed();
}

double mbPerSecond(qint64 bytes, double ms) { return ms <= 0 ? 0 : (double(bytes) / 1e6) / (ms / 1000.0); }

// The HTTPS origin on a thread of its own (its encryption does not count
// against the client); stopped on every way out of the run.
class OriginThread {
 public:
  OriginThread(const test::TestPki& pki, const QByteArray& body) {
    m_anchor.moveToThread(&m_thread);
    m_thread.start();
    QMetaObject::invokeMethod(
        &m_anchor,
        [&] {
          m_origin = new test::HttpsFixture(pki);
          m_origin->body = body;
        },
        Qt::BlockingQueuedConnection);
  }
  ~OriginThread() {
    QMetaObject::invokeMethod(
        &m_anchor, [this] { delete m_origin; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
  }
  QString url() const { return m_origin->url(); }

 private:
  QThread m_thread;
  QObject m_anchor;  // runs the origin's calls in its thread
  test::HttpsFixture* m_origin = nullptr;
};

int run() {
  bench::ScratchFolder work;
  const QString packagePath = work.filePath(QStringLiteral("package.tar.gz"));
  std::printf("making a %lld MiB package...\n", static_cast<long long>(kPayloadBytes >> 20));
  const QByteArray package = makePackage(packagePath);

  const test::TestPki pki = test::makeTestPki(QStringLiteral("localhost"));
  test::HttpsFixture::trust(pki);
  OriginThread origin(pki, package);

  const QString root = work.filePath(QStringLiteral("zelk"));
  QDir().mkpath(root + QStringLiteral("/releases/1.0.454"));
  QFile running(root + QStringLiteral("/releases/1.0.454/Zelk"));
  running.open(QIODevice::WriteOnly);
  running.write("old");
  running.close();
  ::symlink("releases/1.0.454", QFile::encodeName(root + QStringLiteral("/current")).constData());

  // The new program is a stand-in: it "starts" and says at once, as the
  // real one does through the single-instance channel, that it is up. It
  // has no process, so the hand-off's watch finds it ended: a confirmation
  // that never came is a failed run, never a wait of the full limit.
  bool started = false;
  std::weak_ptr<LinuxReleaseInstaller> handOff;
  auto installer = std::make_shared<LinuxReleaseInstaller>(
      root + QStringLiteral("/current/Zelk"),
      [&started, &handOff](const QString&, const QStringList&, const QString&) -> qint64 {
        started = true;
        QTimer::singleShot(0, [&handOff] {
          if (auto held = handOff.lock()) held->confirmStarted();
        });
        return 4242;
      },
      [] { return SharedResult<>::completed(); }, ReleaseArchiveLimits{}, Clock::system(),
      [](qint64) { return true; });
  handOff = installer;
  AppUpdater updater(
      nullptr, QStringLiteral("1.0.454+1128"), [&work] { return work.filePath(QStringLiteral("support")); },
      [] { return createUpdateDownloadClient(std::nullopt); }, installer, Clock::system(),
      PackageFormat::linuxTarGz);
  UpdateInfo info;
  info.hasUpdate = true;
  info.latestVersion = QStringLiteral("2.0.0");
  info.downloadUrl = origin.url();
  info.sizeBytes = package.size();
  info.sha256 = QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
  info.format = PackageFormat::linuxTarGz;

  StallMeter stalls;
  stalls.start();
  // Download (its own verification included, as the product runs it).
  auto t0 = std::chrono::steady_clock::now();
  const SharedResult<QString> downloaded = updater.download(info, nullptr, [](const UpdateProgress&) {}, {});
  if (!settle(downloaded)) {
    std::printf("download failed\n");
    return 1;
  }
  const double downloadMs = bench::elapsedMs(t0);
  const double downloadStall = stalls.takeLongest();
  const QString file = downloaded.get();
  t0 = std::chrono::steady_clock::now();
  const SharedResult<> verified = updater.verifyPackage(file, info);
  if (!settle(verified)) {
    std::printf("verification failed\n");
    return 1;
  }
  const double verifyMs = bench::elapsedMs(t0);
  const double verifyStall = stalls.takeLongest();
  t0 = std::chrono::steady_clock::now();
  const SharedResult<> installed = updater.install(file, info);
  if (!settle(installed) || !started) {
    std::printf("install failed\n");
    return 1;
  }
  const double installMs = bench::elapsedMs(t0);
  const double installStall = stalls.takeLongest();
  stalls.timer.stop();
  const bool switched =
      QFileInfo(root + QStringLiteral("/current")).symLinkTarget().endsWith(QStringLiteral("2.0.0"));

  const qint64 bytes = package.size();
  std::printf(
      "package %.1f MB; download (with its check) %.0f ms, verify %.0f ms, unpack and switch %.0f ms; "
      "current switched: %s\n",
      bytes / 1e6, downloadMs, verifyMs, installMs, switched ? "yes" : "NO");
  std::printf("longest stall: download %.1f ms, verify %.1f ms, unpack and switch %.1f ms\n", downloadStall,
              verifyStall, installStall);
  bench::goalLine("download", mbPerSecond(bytes, downloadMs), "MB/s", ">", 100);
  bench::goalLine("verify", mbPerSecond(bytes, verifyMs), "MB/s", ">", 100);
  bench::goalLine("unpack and switch", mbPerSecond(bytes, installMs), "MB/s", ">", 100);
  bench::goalLine("longest event-loop stall", std::max({downloadStall, verifyStall, installStall}), "ms", "<",
                  50);
  return switched ? 0 : 1;
}

}  // namespace
}  // namespace zelk

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  return zelk::run();
}
