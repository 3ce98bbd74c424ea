#pragma once

#include <functional>

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "core/mihomo/geo_data_update_service.h"
#include "features/settings/views/settings_page_context.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace zelk {

class SettingChevron;
class SettingRow;
class SettingSection;
class SettingSwitch;

// The update group: the two automatic-update settings, the manual update of
// the core's GeoIP / GeoSite files, the program's version and the manual
// check for a new version.
class UpdateTab : public QWidget {
  Q_OBJECT
 public:
  explicit UpdateTab(SettingsPageContext context, QWidget* parent = nullptr);

  void rebuild();
  void checkAppUpdate();
  void checkGeoDataUpdates();
  bool checkingApp() const { return m_checkingApp; }
  bool checkingGeoData() const { return m_checkingGeoData; }

  // "512 B" is 0.5 KB here: this list has no byte unit.
  static QString formatBytes(qint64 size);

 private:
  static QCoro::Task<> appTask(QPointer<UpdateTab> self, SettingsPageContext context);
  static QCoro::Task<> geoTask(QPointer<UpdateTab> self, SettingsPageContext context);
  void refreshRows();
  bool updateServiceConfigured() const;

  SettingsPageContext m_context;
  bool m_checkingApp = false;
  bool m_checkingGeoData = false;
  SettingSection* m_automatic;
  SettingRow* m_autoCheckRow;
  SettingSwitch* m_autoCheck;
  SettingRow* m_autoDownloadRow;
  SettingSwitch* m_autoDownload;
  SettingSection* m_geo;
  SettingRow* m_geoRow;
  SettingChevron* m_geoChevron;
  QWidget* m_geoBusy;
  SettingSection* m_client;
  SettingRow* m_versionRow;
  SettingRow* m_checkRow;
  SettingChevron* m_checkChevron;
};

// Follows one geo-data install to its end: a moving or filling bar with the
// file and percentage while it runs (no button, it cannot be closed), then
// the result with "Close".
class GeoDataUpdateDialog : public QWidget {
  Q_OBJECT
 public:
  GeoDataUpdateDialog(GeoDataUpdates updates, GeoDataUpdateCheck check, QWidget* parent = nullptr);

  bool finished() const { return m_finished; }
  bool failed() const;
  QString title() const;
  QString text() const;
  const GeoDataUpdateStatus& status() const { return m_status; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  static QCoro::Task<> startTask(QPointer<GeoDataUpdateDialog> self, GeoDataUpdates updates,
                                 GeoDataUpdateCheck check);
  void showStatus(const GeoDataUpdateStatus& status);
  void refresh();

  GeoDataUpdateStatus m_status;
  bool m_finished = false;
  QLabel* m_title;
  QProgressBar* m_bar;
  QLabel* m_text;
  QPushButton* m_close;
};

}  // namespace zelk
