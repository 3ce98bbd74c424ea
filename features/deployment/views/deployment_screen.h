#pragma once

#include <functional>
#include <map>
#include <optional>
#include <utility>

#include <QPointer>
#include <QSet>
#include <QWidget>

#include "core/base/shared_result.h"
#include "features/deployment/models/deployment_server.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;

namespace zelk {

namespace app {
class NetworkSharingService;
}

class DeploymentService;
class DeploymentServerCard;
class DeploymentLinkTable;

// What the user chose in the generate-link dialog.
struct DeploymentLinkChoice {
  QString name;
  DeploymentProtocol protocol = DeploymentProtocol::vless;
  int port = 0;
  bool usesLocalNetwork = false;
};

// What the deployment views read of local network sharing.
struct DeploymentSharingView {
  bool supported = false;
  // Sharing is on and the server's tunnel is online for this computer.
  std::function<bool(const QString& serverId)> localExitAvailable;
  std::function<QString()> deviceName;
  // Calls `onChange` on every change of the sharing state while `owner` lives.
  std::function<void(QObject* owner, std::function<void()> onChange)> watch;
};

// The dialogs and places the page hands work to; an empty member leaves its
// button disabled.
struct DeploymentScreenActions {
  // Opens the server dialog for the record, or for a new one.
  std::function<void(QWidget* parent, std::optional<DeploymentServer> server)> editServer;
  // The generate-link dialog: a choice, or none when it was cancelled.
  std::function<SharedResult<std::optional<DeploymentLinkChoice>>(QWidget* parent,
                                                                  const DeploymentServer& server)>
      chooseLink;
  // The sharing device this computer is known by (id, name); empty when none.
  std::function<std::pair<QString, QString>()> sharingDevice;
  // Local network sharing, for the switch of each expanded card; none shows no switch.
  app::NetworkSharingService* sharingService = nullptr;
  std::function<void(const QString& location)> navigate;
  // Adds a share link to the node list once the list has loaded, unless a node
  // already has exactly that link.
  std::function<SharedResult<>(const QString& link, const QString& name)> addToNodes;
  // The label of the state of this computer's sharing tunnel to a server.
  std::function<QString(const QObject* context, const QString& serverId)> sharingStateLabel;
  // The sharing state the link rows and the generate dialog follow.
  DeploymentSharingView sharing;
};

// The text shown for a caught error: the message of our format and state
// errors, the text form of anything else.
QString deploymentErrorText(const std::exception_ptr& error);

// The page of the user's own servers: one card per server with its actions,
// its state and its last log line while an operation runs. It keeps no state of
// the operations: everything follows the service, and a change of one server
// updates that card in place.
class DeploymentScreen : public QWidget {
  Q_OBJECT
 public:
  DeploymentScreen(DeploymentService& service, DeploymentScreenActions actions, QWidget* parent = nullptr);
  ~DeploymentScreen() override;

  const QSet<QString>& expanded() const { return m_expanded; }
  void toggle(const QString& serverId);

 private:
  friend class DeploymentServerCard;
  friend class DeploymentLinkTable;
  // `operationOnly`: no record changed since the last full update, only
  // whether an operation runs (or the loading state).
  void refresh(bool operationOnly = false);
  void serviceChanged();
  // One server changed in place: only its card is updated.
  void refreshServer(const QString& serverId);
  // One server's log grew: only its card's last line is updated.
  void showLogLine(const QString& serverId);
  // A server's card and record on the shown list; nulls while the list is not
  // shown or has no card for it yet.
  std::pair<DeploymentServerCard*, const DeploymentServer*> shownCard(const QString& serverId) const;
  void run(SharedResult<> action, const QString& success = {}, std::function<void()> after = {});
  void message(const QString& text);
  void test(const QString& serverId);
  void deploy(const QString& serverId);
  void generate(const QString& serverId);
  void logs(const QString& serverId);
  void remove(const QString& serverId);
  // Shows the recorded and the presented host key; only the user's yes
  // replaces the recorded one.
  void confirmHostKey(const QString& serverId);
  QString text(const char* english, const char* chinese) const;

  QPointer<DeploymentService> m_service;
  DeploymentScreenActions m_actions;
  QSet<QString> m_expanded;
  // Share links being added to the node list right now.
  QSet<QString> m_adding;
  // Servers whose host key question is on screen.
  QSet<QString> m_askingHostKey;
  QPushButton* m_add = nullptr;
  QWidget* m_progress = nullptr;
  QStackedLayout* m_body = nullptr;
  QWidget* m_loadingView = nullptr;
  QWidget* m_errorView = nullptr;
  QLabel* m_errorText = nullptr;
  QWidget* m_emptyView = nullptr;
  QWidget* m_listView = nullptr;
  QVBoxLayout* m_cards = nullptr;
  std::map<QString, QPointer<DeploymentServerCard>> m_cardById;
  QStringList m_cardOrder;
  // The service's records version the cards show.
  quint64 m_shownVersion = 0;
};

}  // namespace zelk
