#pragma once

#include <QPointer>
#include <QWidget>

#include "ui/services/neighbour_services.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace zelk {

class CompactSwitch;
class SettingRow;
class SettingSection;

// The local-network-sharing section of the settings page: the sharing switch,
// the background-service switch where it is offered, LAN access with its
// allowed subnets, the adapter in use and the service's error. It follows the
// service; the subnet field takes the stored text once, after the service has
// loaded, and keeps what the user types across later changes.
class NetworkSharingSettings : public QWidget {
  Q_OBJECT
 public:
  explicit NetworkSharingSettings(app::NetworkSharingService& service, QWidget* parent = nullptr);

  CompactSwitch* sharingSwitch() const { return m_sharingSwitch; }
  CompactSwitch* serviceSwitch() const { return m_serviceSwitch; }
  CompactSwitch* lanSwitch() const { return m_lanSwitch; }
  QLineEdit* subnetsField() const { return m_subnets; }
  QPushButton* saveButton() const { return m_save; }
  QLabel* interfaceLine() const { return m_interface; }
  QLabel* errorLine() const { return m_error; }
  SettingSection* section() const { return m_section; }
  bool subnetsLoaded() const { return m_subnetsLoaded; }

 private:
  void rebuild();

  QPointer<app::NetworkSharingService> m_service;
  SettingSection* m_section;
  QWidget* m_explanation;
  QLabel* m_explanationText;
  SettingRow* m_sharingRow;
  CompactSwitch* m_sharingSwitch;
  SettingRow* m_serviceRow;
  CompactSwitch* m_serviceSwitch;
  SettingRow* m_lanRow;
  CompactSwitch* m_lanSwitch;
  QWidget* m_subnetsBox;
  QLabel* m_subnetsLabel;
  QLineEdit* m_subnets;
  QPushButton* m_save;
  QLabel* m_subnetsHelp;
  QLabel* m_interface;
  QLabel* m_error;
  bool m_subnetsLoaded = false;
};

}  // namespace zelk
