#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include "core/base/shared_result.h"
#include "features/update/models/update_models.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedLayout;

namespace zelk {

class UpdateManager;

// The settings key of the maker's download page, which "查看详情" opens; empty
// (the default) means the button does nothing.
inline constexpr const char* kUpdateDownloadPageKey = "update_download_page";

// What the dialog reaches outside itself.
struct UpdateDialogEnvironment {
  std::function<QString()> downloadPage;
  // Opens an address in the default browser; false when it was not opened.
  std::function<bool(const QUrl&)> openUrl;
};

// The release notes as the card lists them: lines trimmed, empty ones
// dropped, one leading "-" or "*" removed.
QStringList updateReleaseNoteLines(const QString& notes);
// The time left: "59s", "2m 5s", "62m 5s" (no hour unit).
QString updateEtaText(std::int64_t seconds);
// The time left of a progress, "—" while speed or total is unknown.
QString updateTimeLeft(const UpdateProgress& progress);

// The offer of one release: what it is, its notes, size and date, and the
// buttons "查看详情", "稍后" (absent when forced) and the main one.
class UpdateOfferingBody final : public QWidget {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> later;  // none when the update is forced
    std::function<void()> update;
    std::function<void()> releaseNotes;
  };
  UpdateOfferingBody(const UpdateInfo& info, Actions actions, QWidget* parent = nullptr);

  void setPrepared(bool prepared);
  QString title() const;

 private:
  UpdateInfo m_info;
  QLabel* m_title;
  QPushButton* m_update;
};

// The progress of a download, its verification and the hand-off.
class DownloadProgressScreen final : public QWidget {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> cancel;
    std::function<void()> background;
    std::function<void()> retry;
  };
  DownloadProgressScreen(const UpdateInfo& info, Actions actions, QWidget* parent = nullptr);

  void setProgress(const UpdateProgress& progress);
  static QString phaseTitle(UpdatePhase phase, const QString& latestVersion);
  QString title() const;
  QString detail() const;
  // The four metric values: received, total, speed, time left.
  QStringList metrics() const;

 private:
  UpdateInfo m_info;
  QLabel* m_icon;
  QLabel* m_title;
  QLabel* m_detail;
  QProgressBar* m_bar;
  QWidget* m_metrics;
  QList<QLabel*> m_metricValues;
  QLabel* m_doneLine;
  QWidget* m_failedButtons;
  QWidget* m_runningButtons;
};

// The content of the update dialog for one release: the offer, or the
// progress once the update runs or failed. It follows the manager.
class UpdateDialog final : public QWidget {
  Q_OBJECT
 public:
  UpdateDialog(UpdateManager& manager, const UpdateInfo& info, UpdateDialogEnvironment environment,
               QWidget* parent = nullptr);

  bool showsProgress() const;
  UpdateOfferingBody* offering() const { return m_offering; }
  DownloadProgressScreen* progressScreen() const { return m_progress; }

 private:
  void refresh();
  void startUpdate();
  void cancel();
  void closeDialog();
  void openReleaseNotes();

  UpdateManager& m_manager;
  UpdateInfo m_info;
  UpdateDialogEnvironment m_env;
  bool m_started = false;
  QStackedLayout* m_faces;
  UpdateOfferingBody* m_offering;
  DownloadProgressScreen* m_progress;
};

// Shows the modal update dialog for `info` (or for the manager's active
// release) in the window of `context`; completes when it has closed. Shows
// nothing while the dialog is already open.
SharedResult<> showUpdateDialog(const QWidget* context, UpdateManager& manager, const UpdateInfo& info,
                                UpdateDialogEnvironment environment);

}  // namespace zelk
