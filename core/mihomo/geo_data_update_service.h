#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/base/clock.h"
#include "core/base/shared_result.h"

namespace zelk {

// One file's check result.
struct GeoDataFileUpdate {
  QString file;
  qint64 localSize = 0;
  std::optional<QString> localSha256;
  QString remoteSha256;
  QString sourceUrl;
  bool updateAvailable = false;
};

struct GeoDataUpdateCheck {
  QList<GeoDataFileUpdate> files;
  QList<GeoDataFileUpdate> updates;
  bool updateAvailable = false;
};

// Progress of an install.
struct GeoDataUpdateStatus {
  bool downloading = false;
  bool done = false;
  QString file;
  qint64 received = 0;
  qint64 total = 0;
  std::optional<QString> error;

  int percent() const;
  bool operator==(const GeoDataUpdateStatus&) const = default;
};

// Keeps GeoIP.dat and GeoSite.dat of the core's data folder current on the
// user's request: checks the published digests and swaps verified downloads in
// with a backup, so a failed update never leaves an unusable file.
class GeoDataUpdateService : public QObject {
  Q_OBJECT

 public:
  // Download sources per file name, tried in order; each source's digest is
  // published at the source followed by ".sha256sum". Empty: not configured.
  using Sources = std::map<QString, QStringList>;

  struct Options {
    QString dataFolder;            // empty: "mihomo" in the application-support folder
    QStringList shippedDataRoots;  // empty: the installation's asset folder
    Sources sources;
    Clock* clock = nullptr;
    // The core's mixed port as set now, read at every download; when unset
    // the port given to the constructor. The setting changes while the
    // program runs.
    std::function<int()> mixedPort;
    // The largest geo file taken; a download past it stops and fails.
    qint64 maxFileSize = kMaxFileSize;
  };

  GeoDataUpdateService(int mixedPort, Options options, QObject* parent = nullptr);
  ~GeoDataUpdateService() override;

  QCoro::Task<GeoDataUpdateCheck> checkForUpdates();
  QCoro::Task<GeoDataUpdateStatus> installUpdates(GeoDataUpdateCheck check);
  const GeoDataUpdateStatus& currentStatus() const { return m_status; }
  void dispose();

  static constexpr qint64 kMinimumLength = 1048576;
  // The largest answer kept in memory (a checksum file): 64 KiB.
  static constexpr qsizetype kMaxInMemoryBody = 64 * 1024;
  // The largest geo file downloaded (today's are a few MiB): a source cannot
  // fill the disk.
  static constexpr qint64 kMaxFileSize = 64 * 1048576;
  static const QStringList& updatableFiles();
  // The settings keys of the three download folders, tried in this order;
  // empty (the default) means not configured.
  static const QStringList& sourceSettingKeys();
  // Sources from download folders: each file at "<folder>/<lower-case name>",
  // its checksum beside it with ".sha256sum". Folders that are empty or not
  // https addresses are left out: the first try goes through the current
  // node, which must not be able to swap the file and its checksum together.
  static Sources sourcesFromFolders(const QStringList& folders);

 signals:
  void statusChanged(const GeoDataUpdateStatus& status);

 private:
  struct Fetched;
  QCoro::Task<Fetched> fetch(QString url, Millis idleLimit, QString saveTo);
  QCoro::Task<std::pair<QString, QString>> remoteChecksum(QString file);
  QCoro::Task<> install(QList<GeoDataFileUpdate> updates);
  QCoro::Task<> downloadAndReplace(GeoDataFileUpdate update);
  void publish(GeoDataUpdateStatus status);
  QString folder() const;

  int m_mixedPort;
  Options m_options;
  Clock& m_clock;
  std::unique_ptr<QNetworkAccessManager> m_network;
  GeoDataUpdateStatus m_status;
  std::optional<SharedResult<>> m_running;
  bool m_closed = false;
};

}  // namespace zelk
