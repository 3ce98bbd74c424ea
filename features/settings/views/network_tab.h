#pragma once

#include <functional>
#include <optional>

#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include "features/settings/views/settings_page_context.h"

class QLabel;

namespace zelk {

class SettingRow;
class SettingSection;
class SettingSwitch;

// The port field of a port row: 96 px, centred, digits only, at most five.
// The port is submitted only on Enter, and only when it is 1..65535; the
// field keeps the text as typed either way. A number out of that range is
// refused with a message at the field (its error label), which the next
// accepted port clears.
class PortField : public QLineEdit {
  Q_OBJECT
 public:
  using Submit = std::function<SharedResult<>(int port)>;
  static constexpr int kWidth = 96;

  PortField(int port, Submit submit, QWidget* parent = nullptr);
  // A rebuild with the port: a different port replaces the text, the same
  // one leaves what the user typed.
  void setPort(int port);
  // What Enter does.
  void submit();
  // The label under the field that shows why a port was refused.
  QLabel* errorLabel() const { return m_error; }
  QString errorText() const;
  // The field with its error label below it, for a row's trailing view.
  QWidget* withErrorLabel();

 private:
  void showError(const QString& text);

  Submit m_submit;
  int m_port;
  QLabel* m_error = nullptr;
  QWidget* m_box = nullptr;
};

// The network group: the network-sharing section, "Security" with the kill
// switch and "Mihomo ports" with the mixed port.
class NetworkTab : public QWidget {
  Q_OBJECT
 public:
  explicit NetworkTab(SettingsPageContext context, QWidget* parent = nullptr);

  void rebuild();

  SettingSwitch* killSwitch() const { return m_killSwitch; }
  PortField* portField() const { return m_port; }

 private:
  SettingsPageContext m_context;
  SettingSection* m_security;
  SettingRow* m_killSwitchRow;
  SettingSwitch* m_killSwitch;
  SettingSection* m_ports;
  SettingRow* m_portRow;
  PortField* m_port;
};

}  // namespace zelk
