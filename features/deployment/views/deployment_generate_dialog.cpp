/*
 * Shows a modal form for a new node link and hands back the user's choice, or nothing when it is
 * dismissed. Choosing a link type or network exit asks the caller's callback for a port and then
 * redraws the form from the stored state. Submitting checks the fields in order; the first failure
 * is shown in the form, which stays open, while success stores the answer and closes the host. The
 * function at the end reads that answer as the host closes and completes the result once it has
 * closed.
 */
#include "features/deployment/views/deployment_generate_dialog.h"

#include <memory>

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "ui/widgets/feature_help_button.h"
#include "ui/widgets/modal_dialog_host.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/deployment/services/deployment_tls_check.h"
#include "features/deployment/views/deployment_view_parts.h"

namespace zelk {

namespace {

// The chosen protocol, exit and error text live in members, and update() paints the widgets from
// them. A handler therefore changes the member first and refreshes afterwards.
class DeploymentGenerateDialog : public QFrame {
 public:
  DeploymentGenerateDialog(const QWidget* context, DeploymentServer server,
                           DeploymentPortSuggestion suggestion, DeploymentSharingView sharing)
      : m_server(std::move(server)), m_suggestion(std::move(suggestion)), m_sharing(std::move(sharing)) {
    // Set before build(), because text() looks up the language through this widget.
    DesktopLocaleScope::set(this, DesktopLocaleScope::of(context));
    const QString name = QStringLiteral("deployment-generate-dialog");
    setObjectName(name);
    setStyleSheet(modalDialogStyleSheet(name));
    setFixedWidth(510);
    build();
    // The sharing state can change while the form is open, and each notice repaints the exit list
    // and its hint.
    if (m_sharing.supported && m_sharing.watch) m_sharing.watch(this, [this] { update(); });
    update();
  }

  // Comes after construction because the host is opened around an existing dialog; until then the
  // pointer is null and closing does nothing.
  void setHost(ModalDialogHost* host) { m_host = host; }
  // Stays empty until a submission passes every check, so cancelling yields no choice.
  std::optional<DeploymentLinkChoice> answer() const { return m_answer; }

 private:
  QString text(const char* english, const char* chinese) const {
    return deploymentText(this, english, chinese);
  }

  // Asked afresh on each call and never cached, since the tunnel may come or go while the form is
  // open.
  bool localExitAvailable() const {
    return m_sharing.supported && m_sharing.localExitAvailable && m_sharing.localExitAvailable(m_server.id);
  }

  QLabel* note(QBoxLayout* column, const QString& objectName, const QString& content = {}) {
    QLabel* label = deploymentNote(this, objectName, content);
    column->addWidget(label);
    return label;
  }

  // The label doubles as the accessible name, and the caption is tied to the edit as its buddy.
  QLineEdit* field(QVBoxLayout* column, const QString& objectName, const QString& label,
                   const QString& value) {
    auto* caption = new QLabel(label, this);
    column->addWidget(caption);
    auto* edit = new QLineEdit(value, this);
    edit->setObjectName(objectName);
    edit->setAccessibleName(label);
    caption->setBuddy(edit);
    column->addWidget(edit);
    return edit;
  }

  void build() {
    const AppTheme& theme = AppTheme::shared();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 16);
    auto* header = new QHBoxLayout();
    auto* title = new QLabel(text("Generate node link", "生成节点链接"), this);
    title->setObjectName(QStringLiteral("deployment-generate-title"));
    title->setFont(theme.font(theme.text.titleMedium));
    setAccessibleName(title->text());
    header->addWidget(title, 1);
    header->addWidget(new FeatureHelpButton(FeatureHelpTopic::generateLink, this));
    column->addLayout(header);

    // The number is one more than the current link count: a server named "tokyo" with two links
    // gives "tokyo-3". The user may overwrite it.
    m_name = field(column, QStringLiteral("deployment-linkName"), text("Node name", "节点名称"),
                   m_server.name + QLatin1Char('-') + QString::number(m_server.links.size() + 1));

    // Without sharing support the exit list and its hint are never created and stay null, so
    // update() tests m_exit before touching either.
    if (m_sharing.supported) {
      auto* caption = new QLabel(text("Network exit", "网络出口"), this);
      column->addWidget(caption);
      m_exit = new QComboBox(this);
      m_exit->setObjectName(QStringLiteral("deployment-networkExit"));
      m_exit->setAccessibleName(caption->text());
      caption->setBuddy(m_exit);
      // The item data is the value of m_local. Node network must stay at index 0 and the local
      // exit at 1, because update() selects and labels them by position.
      m_exit->addItem(text("Node network", "节点网络"), false);
      // The text is left empty here; update() fills it in with the device name.
      m_exit->addItem(QString(), true);
      // The activated signal comes from a user's choice and not from setCurrentIndex, so update()
      // can set the index without starting another suggestion.
      connect(m_exit, &QComboBox::activated, this, [this](int index) {
        m_local = m_exit->itemData(index).toBool();
        suggest();
      });
      column->addWidget(m_exit);
      note(
          column, QStringLiteral("deployment-sharing-summary"),
          text(
              "Devices using a Local network link can relay through the node to use this computer’s network. "
              "With LAN access allowed, they can also reach devices in the authorized subnets.",
              "外部设备使用“本机网络”链接，可经节点中转使用这台电脑的网络；允许局域网访问后，还可连接已授权"
              "网段内的设备。"));
      m_enableNote =
          note(column, QStringLiteral("deployment-sharing-enable"),
               text("Enable local network sharing and connect this node’s tunnel to use this computer "
                    "as the exit.",
                    "开启共享本机网络并连接该节点通道后，可选择本机出口。"));
    }

    auto* kindCaption = new QLabel(text("Link type", "链接类型"), this);
    column->addWidget(kindCaption);
    m_kind = new QComboBox(this);
    m_kind->setObjectName(QStringLiteral("deployment-linkType"));
    m_kind->setAccessibleName(kindCaption->text());
    kindCaption->setBuddy(m_kind);
    // The enum value travels as item data, so the order of the list can change without breaking
    // the selection.
    for (DeploymentProtocol kind : kAllDeploymentProtocols)
      m_kind->addItem(deploymentProtocolLabel(kind), int(kind));
    connect(m_kind, &QComboBox::activated, this, [this](int index) {
      m_protocol = DeploymentProtocol(m_kind->itemData(index).toInt());
      suggest();
    });
    column->addWidget(m_kind);
    // The form opens on VLESS, which uses the server's own port, so no suggestion is needed yet.
    m_port = field(column, QStringLiteral("deployment-linkPort"), text("Node port", "节点端口"),
                   QString::number(m_server.port));
    // This only guides on-screen keyboards; other text can still be entered, and submit() does the
    // checking.
    m_port->setInputMethodHints(Qt::ImhDigitsOnly);
    note(
        column, QStringLiteral("deployment-port-note"),
        text("Links using the same protocol share a port by default. Avoid conflicting TCP/UDP listeners and "
             "allow the required ports in your cloud firewall.",
             "同一协议默认共用端口；不同协议需避免 TCP/UDP 监听冲突。请放行对应的云安全组端口。"));
    // Both labels start empty and are filled or hidden by update().
    m_kindNotes = note(column, QStringLiteral("deployment-kind-notes"));
    m_error = note(column, QStringLiteral("deployment-generate-error"));
    m_error->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.colors.error)));

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(text("Cancel", "取消"), this);
    cancel->setObjectName(QStringLiteral("deployment-generate-cancel"));
    cancel->setAccessibleName(cancel->text());
    connect(cancel, &QPushButton::clicked, this, [this] {
      if (m_host) m_host->close();
    });
    auto* generate = new QPushButton(text("Generate link", "生成链接"), this);
    generate->setObjectName(QStringLiteral("deployment-generate-confirm"));
    generate->setAccessibleName(generate->text());
    generate->setDefault(true);
    connect(generate, &QPushButton::clicked, this, [this] { submit(); });
    buttons->addWidget(cancel);
    buttons->addWidget(generate);
    column->addLayout(buttons);
  }

  // A new kind or exit: its suggested port, and no error.
  void suggest() {
    // Declared outside the try block so that it is still empty when the callback is missing or
    // throws.
    QString port;
    try {
      if (m_suggestion) port = QString::number(m_suggestion(m_protocol, m_local));
    } catch (const std::exception&) {
      // No usable port is left: the field stays empty and every port is refused.
    }
    // Replaces whatever the user typed, since a port chosen for the previous type or exit may not
    // suit the new one.
    m_port->setText(port);
    m_errorText.clear();
    update();
  }

  // Repaints everything that depends on the state and can be called at any time after build(). It
  // hides QWidget::update(), so a call inside this class refreshes the form and does not merely
  // schedule a paint.
  void update() {
    const bool available = localExitAvailable();
    if (m_exit) {
      m_exit->setItemText(1, text("Local network", "本机网络") + QStringLiteral(" · ") +
                                 (m_sharing.deviceName ? m_sharing.deviceName() : QString()));
      // A combo box has no call to disable one entry, so this goes through its default item model;
      // the cast guards against another model.
      if (auto* model = qobject_cast<QStandardItemModel*>(m_exit->model())) {
        // An exit already chosen stays enabled when the tunnel drops, so the selection does not
        // sit on a disabled entry. submit() still refuses it.
        if (QStandardItem* item = model->item(1)) item->setEnabled(available || m_local);
      }
      m_exit->setCurrentIndex(m_local ? 1 : 0);
      m_enableNote->setVisible(!available);
    }
    m_kind->setCurrentIndex(m_kind->findData(int(m_protocol)));
    const bool vless = m_protocol == DeploymentProtocol::vless;
    m_port->setEnabled(!vless);
    // VLESS is held to the server's port. If the suggestion were 8443 and the server used 443, the
    // locked field would show 443.
    if (vless) m_port->setText(QString::number(m_server.port));
    QStringList notes;
    if (m_protocol == DeploymentProtocol::http || m_protocol == DeploymentProtocol::socks5)
      notes << text("This protocol does not encrypt traffic. Use it on trusted networks.",
                    "此类型不加密传输，请仅在受信网络使用。");
    if (deploymentProtocolTls(m_protocol)) {
      bool selfSigned = false;
      // Reading the mode can throw. The form must still be drawn, so the note then falls back to
      // the wording for server settings, and submit() validates the TLS settings.
      try {
        selfSigned = m_server.certificateMode() == DeploymentTLSMode::selfsigned;
      } catch (const std::exception&) {
      }
      notes << (selfSigned
                    ? text("A certificate will be generated or reused on the server. The link includes its "
                           "fingerprint.",
                           "证书将在服务器上自动生成或复用，链接自动携带证书指纹。")
                    : text("The TLS certificate will be obtained or installed using the server settings.",
                           "将按服务器设置自动申请或安装 TLS 证书。"));
    }
    if (m_protocol == DeploymentProtocol::hysteria2)
      notes << text(
          "Requires an Xray version with Hysteria inbound support. Older cores will fail configuration "
          "validation.",
          "需要支持 Hysteria 入站的新版 Xray；旧内核会在配置检测时报错。");
    m_kindNotes->setText(notes.join(QLatin1Char('\n')));
    // Hidden when empty, so the layout keeps no gap for it; the error label below is treated the
    // same way.
    m_kindNotes->setVisible(!notes.isEmpty());
    m_error->setText(m_errorText);
    m_error->setVisible(!m_errorText.isEmpty());
  }

  // Each check throws, so the first problem ends the attempt and a single handler turns it into
  // the text shown.
  void submit() {
    try {
      const QString name = m_name->text().trimmed();
      if (name.isEmpty()) throw deployment::DeploymentStateError(text("Enter a node name", "请输入节点名称"));
      // Checked only for protocols that use TLS, so incomplete certificate settings do not block
      // the others.
      if (deploymentProtocolTls(m_protocol)) validateDeploymentTLS(m_server);
      const int port = deploymentDecimal(m_port->text().trimmed());
      // The port is judged together with the protocol and exit, since links of the same protocol
      // may share one.
      if (!m_server.canUsePort(m_protocol, port, m_local))
        throw deployment::DeploymentStateError(
            text("Invalid or occupied node port", "节点端口无效或已被使用"));
      // Asked again at this point because the tunnel may have gone offline after the exit was
      // picked.
      if (m_local && !localExitAvailable())
        throw deployment::DeploymentStateError(text("The sharing tunnel is not online", "共享通道尚未在线"));
      // Assigned after the last check, so a refused attempt leaves no partial answer behind.
      m_answer = DeploymentLinkChoice{name, m_protocol, port, m_local};
    } catch (...) {
      m_errorText = deploymentErrorText(std::current_exception());
      update();
      // Returning here keeps the form open with the user's input intact.
      return;
    }
    // Must follow the assignment above, because the host's close callback reads the answer.
    if (m_host) m_host->close();
  }

  DeploymentServer m_server;
  DeploymentPortSuggestion m_suggestion;
  DeploymentSharingView m_sharing;
  // Becomes null by itself if the host is destroyed first, which the close calls test for.
  QPointer<ModalDialogHost> m_host;
  // Matches the port that build() puts in the field; another default would need its suggested port
  // there.
  DeploymentProtocol m_protocol = DeploymentProtocol::vless;
  bool m_local = false;
  QString m_errorText;
  std::optional<DeploymentLinkChoice> m_answer;
  QLineEdit* m_name = nullptr;
  QComboBox* m_exit = nullptr;
  QLabel* m_enableNote = nullptr;
  QComboBox* m_kind = nullptr;
  QLineEdit* m_port = nullptr;
  QLabel* m_kindNotes = nullptr;
  QLabel* m_error = nullptr;
};

}  // namespace

// Returns at once; the result completes later, with nullopt when the form was dismissed without a
// valid submission.
SharedResult<std::optional<DeploymentLinkChoice>> showDeploymentGenerateDialog(
    QWidget* context, const DeploymentServer& server, DeploymentPortSuggestion portSuggestion,
    DeploymentSharingView sharing, ModalDialogHost** opened) {
  auto* dialog = new DeploymentGenerateDialog(context, server, std::move(portSuggestion), std::move(sharing));
  ModalDialogHost* host = ModalDialogHost::open(context, dialog);
  dialog->setHost(host);
  // Optional: a caller that passes a pointer gets the host, for instance to close the form itself.
  if (opened != nullptr) *opened = host;
  SharedResult<std::optional<DeploymentLinkChoice>> answer;
  // Shared by the two callbacks below: the first writes the answer while the dialog exists, the
  // second reads it after the host has closed.
  auto chosen = std::make_shared<std::optional<DeploymentLinkChoice>>();
  // The answer is taken just before the dialog goes, while it still exists.
  host->setOnClose([dialog = QPointer<DeploymentGenerateDialog>(dialog), chosen] {
    // If the dialog is already gone, the choice stays empty and counts as a cancel.
    if (dialog) *chosen = dialog->answer();
  });
  host->closed().onDone([answer, chosen]() mutable { answer.complete(*chosen); });
  return answer;
}

}  // namespace zelk
