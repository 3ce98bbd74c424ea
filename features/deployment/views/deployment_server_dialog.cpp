#include "features/deployment/views/deployment_server_dialog.h"

#include <map>

#include <QCheckBox>
#include <QComboBox>
#include <QEasingCurve>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringDecoder>
#include <QTimer>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>
#include <QVariant>

#include "ui/theme/theme.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/plain_tooltip.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/deployment/models/deployment_validation.h"
#include "features/deployment/services/deployment_service.h"
#include "features/deployment/services/deployment_tls_check.h"
#include "features/deployment/views/deployment_screen.h"
#include "features/deployment/views/deployment_view_parts.h"

namespace zelk {

std::optional<QString> readDeploymentTextFile(const QString& path, qint64 limit) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // Read one byte past the limit, so a file that grows meanwhile is refused too.
  const QByteArray bytes = file.read(limit + 1);
  if (bytes.size() > limit || bytes.contains('\0')) return std::nullopt;
  // Stateless, so a sequence cut at the end counts as an error too.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

namespace {

const QString kAcmeCertPath = QStringLiteral("/usr/local/etc/xray/zelk-tls/current/cert.pem");
const QString kAcmeKeyPath = QStringLiteral("/usr/local/etc/xray/zelk-tls/current/key.pem");

class DeploymentServerDialog : public QFrame {
 public:
  DeploymentServerDialog(const QWidget* context, DeploymentService& service,
                         std::optional<DeploymentServer> server,
                         DeploymentServerDialogEnvironment environment)
      : m_service(&service), m_server(std::move(server)), m_environment(std::move(environment)) {
    DesktopLocaleScope::set(this, DesktopLocaleScope::of(context));
    const QString name = QStringLiteral("deployment-server-dialog");
    setObjectName(name);
    setStyleSheet(modalDialogStyleSheet(name));
    initialState();
    build();
    update();
  }

  void setHost(ModalDialogHost* host) { m_host = host; }

 private:
  QString text(const char* english, const char* chinese) const {
    return deploymentText(this, english, chinese);
  }

  bool editing() const { return m_server.has_value(); }
  bool hasTlsLink() const {
    if (!m_server) return false;
    for (const DeploymentLink& link : m_server->links) {
      if (deploymentProtocolTls(link.protocol)) return true;
    }
    return false;
  }
  DeploymentTLSMode storedMode() const {
    try {
      return m_server->certificateMode();
    } catch (const std::exception&) {
      return DeploymentTLSMode::selfsigned;
    }
  }

  void initialState() {
    const DeploymentServer blank;
    const DeploymentServer& s = m_server ? *m_server : blank;
    m_values = {{QStringLiteral("name"), s.name},
                {QStringLiteral("host"), s.host},
                {QStringLiteral("username"), m_server ? s.username : QStringLiteral("root")},
                {QStringLiteral("password"), QString()},
                {QStringLiteral("sshKeyPassphrase"), QString()},
                {QStringLiteral("sshPort"), m_server ? QString::number(s.sshPort) : QStringLiteral("22")},
                {QStringLiteral("port"), m_server ? QString::number(s.port) : QStringLiteral("443")},
                {QStringLiteral("sni"), m_server ? s.sni : m_environment.defaultSni},
                {QStringLiteral("tlsName"), s.tlsName},
                {QStringLiteral("tlsCert"), s.tlsCert},
                {QStringLiteral("tlsKey"), s.tlsKey}};
    m_tlsEmail = s.tlsEmail;
    m_authMethod = m_server ? s.authMethod : DeploymentAuthMethod::password;
    const DeploymentTLSMode mode = m_server ? storedMode() : DeploymentTLSMode::selfsigned;
    if (mode == DeploymentTLSMode::acme) {
      if (s.tlsCert.isEmpty()) m_values[QStringLiteral("tlsCert")] = kAcmeCertPath;
      if (s.tlsKey.isEmpty()) m_values[QStringLiteral("tlsKey")] = kAcmeKeyPath;
    }
    m_tlsMode = mode == DeploymentTLSMode::acme ? DeploymentTLSMode::existing : mode;
    m_tlsSource = m_server && mode != DeploymentTLSMode::selfsigned && s.tlsSource == QLatin1String("remote")
                      ? QStringLiteral("remote")
                      : QStringLiteral("local");
    m_tlsCertPem = s.tlsCertPem;
    m_tlsKeyPem = s.tlsKeyPem;
    m_tlsCertFileName = s.tlsCertFileName;
    m_tlsKeyFileName = s.tlsKeyFileName;
  }

  QLineEdit* field(QBoxLayout* row, const QString& name, const QString& label, const QString& hint = {},
                   bool secret = false) {
    auto* column = new QVBoxLayout();
    auto* caption = new QLabel(label, this);
    caption->setStyleSheet(
        QStringLiteral("color: %1;").arg(cssColor(AppTheme::shared().colors.secondaryText)));
    column->addWidget(caption);
    auto* line = new QHBoxLayout();
    auto* edit = new QLineEdit(m_values.value(name), this);
    edit->setObjectName(QStringLiteral("deployment-") + name);
    edit->setAccessibleName(label);
    edit->setPlaceholderText(hint);
    if (name == QLatin1String("sshPort") || name == QLatin1String("port"))
      edit->setInputMethodHints(Qt::ImhDigitsOnly);
    edit->setInputMethodHints(edit->inputMethodHints() | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    caption->setBuddy(edit);
    line->addWidget(edit, 1);
    if (secret) {
      auto* reveal = new QToolButton(this);
      reveal->setObjectName(QStringLiteral("deployment-reveal-") + name);
      reveal->setAutoRaise(true);
      if (AppTheme::iconFontAvailable()) reveal->setFont(AppTheme::iconFont(16));
      connect(reveal, &QToolButton::clicked, this, [this] {
        m_secretsShown = !m_secretsShown;
        update();
      });
      m_reveal.push_back(reveal);
      line->addWidget(reveal);
    }
    column->addLayout(line);
    row->addLayout(column, 1);
    m_editors[name] = edit;
    m_captions[name] = caption;
    connect(edit, &QLineEdit::textEdited, this, [this, name](const QString&) {
      if (name.startsWith(QLatin1String("tls"))) {
        m_checkResult.reset();
        m_tlsEdited = true;
        update();
      }
    });
    return edit;
  }

  QComboBox* choice(QBoxLayout* column, const QString& key, const QString& label,
                    const std::vector<std::pair<QString, QVariant>>& options) {
    auto* caption = new QLabel(label, this);
    column->addWidget(caption);
    auto* combo = new QComboBox(this);
    combo->setObjectName(QStringLiteral("deployment-") + key);
    combo->setAccessibleName(label);
    for (const auto& [title, value] : options) combo->addItem(title, value);
    caption->setBuddy(combo);
    column->addWidget(combo);
    return combo;
  }

  QLabel* note(QBoxLayout* column, const QString& objectName, const QString& content = {}) {
    QLabel* label = deploymentNote(this, objectName, content);
    column->addWidget(label);
    return label;
  }

  QPushButton* button(QBoxLayout* column, const QString& objectName, const QString& title) {
    auto* b = new QPushButton(title, this);
    b->setObjectName(objectName);
    b->setAccessibleName(title);
    column->addWidget(b);
    return b;
  }

  void build() {
    const AppTheme& theme = AppTheme::shared();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 20, 24, 16);
    auto* title =
        new QLabel(editing() ? text("Edit server", "编辑服务器") : text("Add server", "添加服务器"), this);
    title->setObjectName(QStringLiteral("deployment-server-title"));
    title->setFont(theme.font(theme.text.titleMedium));
    outer->addWidget(title);
    setAccessibleName(title->text());

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("deployment-server-scroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(m_scroll);
    content->setFixedWidth(530);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 8, 0);
    m_scroll->setWidget(content);
    m_scroll->setMinimumWidth(550);
    m_scroll->setMinimumHeight(460);
    outer->addWidget(m_scroll, 1);
    auto* nameRow = new QHBoxLayout();
    field(nameRow, QStringLiteral("name"), text("Server name", "服务器名称"));
    column->addLayout(nameRow);
    auto* hostRow = new QHBoxLayout();
    field(hostRow, QStringLiteral("host"), text("Server IP or hostname", "服务器 IP 或域名"));
    column->addLayout(hostRow);
    auto* portRow = new QHBoxLayout();
    field(portRow, QStringLiteral("sshPort"), text("SSH port", "SSH 端口"));
    field(portRow, QStringLiteral("port"), text("Reality port", "Reality 端口"));
    field(portRow, QStringLiteral("sni"), QStringLiteral("Reality SNI"));
    column->addLayout(portRow);
    auto* userRow = new QHBoxLayout();
    field(userRow, QStringLiteral("username"), text("SSH username", "SSH 用户名"));
    field(userRow, QStringLiteral("password"),
          editing() ? text("SSH password (blank to keep)", "SSH 密码（留空保留）")
                    : text("SSH password", "SSH 密码"),
          {}, true);
    column->addLayout(userRow);
    if (editing() && !m_server->fingerprint.isEmpty()) {
      // The key pinned at the first connection: a changed key is refused.
      auto* pinnedRow = new QHBoxLayout();
      QLineEdit* pinned = field(pinnedRow, QStringLiteral("hostKey"), text("SSH host key", "SSH 主机密钥"));
      pinned->setText(m_server->fingerprint);
      pinned->setReadOnly(true);
      column->addLayout(pinnedRow);
    }

    m_auth = choice(column, QStringLiteral("sshAuth"), text("SSH authentication", "SSH 登录方式"),
                    {{text("Password", "密码登录"), int(DeploymentAuthMethod::password)},
                     {text("Private key", "私钥登录（证书）"), int(DeploymentAuthMethod::privateKey)}});
    m_auth->setCurrentIndex(m_auth->findData(int(m_authMethod)));
    connect(m_auth, &QComboBox::activated, this, [this](int index) {
      m_authMethod = DeploymentAuthMethod(m_auth->itemData(index).toInt());
      m_error.clear();
      m_secretsShown = false;
      update();
    });

    m_keyBlock = new QWidget(content);
    auto* keyColumn = new QVBoxLayout(m_keyBlock);
    keyColumn->setContentsMargins(0, 0, 0, 0);
    auto* keyCaption = new QLabel(text("SSH private key", "SSH 私钥"), m_keyBlock);
    keyColumn->addWidget(keyCaption);
    m_key = new QPlainTextEdit(m_keyBlock);
    m_key->setObjectName(QStringLiteral("deployment-sshPrivateKey"));
    m_key->setAccessibleName(keyCaption->text());
    m_key->setFixedHeight(m_key->fontMetrics().lineSpacing() * 5 + 12);
    m_key->setPlaceholderText(editing() && !m_server->sshPrivateKey.isEmpty()
                                  ? text("Private key saved; leave blank to keep", "已保存私钥，不修改请留空")
                                  : QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----"));
    keyColumn->addWidget(m_key);
    m_importKey = button(keyColumn, QStringLiteral("deployment-import-key"),
                         text("Import private key file", "从文件导入私钥"));
    connect(m_importKey, &QPushButton::clicked, this, [this] { importPrivateKey(); });
    auto* passRow = new QHBoxLayout();
    field(passRow, QStringLiteral("sshKeyPassphrase"), text("Key passphrase (optional)", "私钥密码（可选）"),
          text("Blank keeps the saved passphrase; enter a new one when replacing the key",
               "原私钥留空保留；更换私钥时填写新密码"),
          true);
    keyColumn->addLayout(passRow);
    if (editing() && !m_server->sshKeyPassphrase.isEmpty()) {
      m_clearPassphrase =
          new QCheckBox(text("Clear saved key passphrase", "清除已保存的私钥密码"), m_keyBlock);
      m_clearPassphrase->setObjectName(QStringLiteral("deployment-clear-passphrase"));
      m_clearPassphrase->setAccessibleName(m_clearPassphrase->text());
      connect(m_clearPassphrase, &QCheckBox::toggled, this, [this] { update(); });
      keyColumn->addWidget(m_clearPassphrase);
    }
    note(keyColumn, QStringLiteral("deployment-key-note"),
         text("Paste or import an OpenSSH, RSA PEM or EC PEM private key. Add its public key to the server "
              "account’s authorized_keys first. The private key is kept in this device’s secure storage.",
              "支持 OpenSSH、RSA PEM 和 EC PEM 私钥，可粘贴或导入文件。请先将对应公钥加入服务器账号的 "
              "authorized_keys。私钥保存在本机安全存储中。"));
    column->addWidget(m_keyBlock);

    buildTls(column, content);

    m_errorLine = note(column, QStringLiteral("deployment-server-error"));
    m_errorLine->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(theme.colors.error)));
    m_errorLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    m_cancel = new QPushButton(text("Cancel", "取消"), this);
    m_cancel->setObjectName(QStringLiteral("deployment-server-cancel"));
    m_cancel->setAccessibleName(m_cancel->text());
    connect(m_cancel, &QPushButton::clicked, this, [this] {
      if (m_host) m_host->close();
    });
    m_save = new QPushButton(text("Save", "保存"), this);
    m_save->setObjectName(QStringLiteral("deployment-server-save"));
    m_save->setAccessibleName(m_save->text());
    m_save->setDefault(true);
    connect(m_save, &QPushButton::clicked, this, [this] { save(); });
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_save);
    outer->addLayout(buttons);
    setMinimumHeight(360);
  }

  void buildTls(QVBoxLayout* column, QWidget* content) {
    m_tlsToggle = new QToolButton(content);
    m_tlsToggle->setObjectName(QStringLiteral("deployment-tls-section"));
    m_tlsToggle->setCheckable(true);
    m_tlsToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_tlsToggle->setAutoRaise(true);
    m_tlsToggle->setText(text("TLS certificate (automatic by default)", "TLS 证书（默认自动生成）"));
    m_tlsToggle->setAccessibleName(m_tlsToggle->text());
    connect(m_tlsToggle, &QToolButton::toggled, this, [this](bool open) {
      m_tlsExpanded = open;
      update();
      if (open) revealTls();
    });
    column->addWidget(m_tlsToggle);
    m_tlsBlock = new QWidget(content);
    auto* tls = new QVBoxLayout(m_tlsBlock);
    tls->setContentsMargins(12, 0, 0, 0);
    m_tlsModeChoice =
        choice(tls, QStringLiteral("tlsMode"), text("Certificate mode", "证书处理方式"),
               {{text("Automatic self-signed", "自动生成自签名证书"), int(DeploymentTLSMode::selfsigned)},
                {text("Use existing certificate", "使用已有证书"), int(DeploymentTLSMode::existing)}});
    m_tlsModeChoice->setCurrentIndex(m_tlsModeChoice->findData(int(m_tlsMode)));
    connect(m_tlsModeChoice, &QComboBox::activated, this, [this](int index) {
      m_tlsMode = DeploymentTLSMode(m_tlsModeChoice->itemData(index).toInt());
      m_tlsEdited = true;
      m_error.clear();
      update();
      revealTls();
    });
    m_tlsDescription = note(tls, QStringLiteral("deployment-tls-description"));
    auto* nameRow = new QHBoxLayout();
    field(nameRow, QStringLiteral("tlsName"), text("TLS hostname", "TLS 域名"));
    m_tlsNameRow = new QWidget(m_tlsBlock);
    m_tlsNameRow->setLayout(nameRow);
    tls->addWidget(m_tlsNameRow);
    m_tlsSourceBlock = new QWidget(m_tlsBlock);
    auto* source = new QVBoxLayout(m_tlsSourceBlock);
    source->setContentsMargins(0, 0, 0, 0);
    m_tlsSourceChoice =
        choice(source, QStringLiteral("tlsSource"), text("Certificate source", "证书来源"),
               {{text("Upload local files", "选择本地文件并上传"), QStringLiteral("local")},
                {text("Files already on server", "使用服务器上的文件"), QStringLiteral("remote")}});
    m_tlsSourceChoice->setCurrentIndex(m_tlsSourceChoice->findData(m_tlsSource));
    connect(m_tlsSourceChoice, &QComboBox::activated, this, [this](int index) {
      m_tlsSource = m_tlsSourceChoice->itemData(index).toString();
      m_tlsEdited = true;
      m_error.clear();
      update();
      revealTls();
    });
    m_remoteBlock = new QWidget(m_tlsSourceBlock);
    auto* remote = new QHBoxLayout(m_remoteBlock);
    remote->setContentsMargins(0, 0, 0, 0);
    field(remote, QStringLiteral("tlsCert"), text("Server certificate path", "服务器证书路径"),
          QStringLiteral("/etc/letsencrypt/live/example.com/fullchain.pem"));
    field(remote, QStringLiteral("tlsKey"), text("Server private key path", "服务器私钥路径"),
          QStringLiteral("/etc/letsencrypt/live/example.com/privkey.pem"));
    source->addWidget(m_remoteBlock);
    m_localBlock = new QWidget(m_tlsSourceBlock);
    auto* local = new QVBoxLayout(m_localBlock);
    local->setContentsMargins(0, 0, 0, 0);
    auto* files = new QHBoxLayout();
    auto* certColumn = new QVBoxLayout();
    m_importCert = button(certColumn, QStringLiteral("deployment-import-tlsCert"),
                          text("Select certificate file", "选择证书文件"));
    connect(m_importCert, &QPushButton::clicked, this, [this] { importCertificateFile(false); });
    m_certFile = note(certColumn, QStringLiteral("deployment-tlsCert-file"));
    auto* keyColumn = new QVBoxLayout();
    m_importTlsKey = button(keyColumn, QStringLiteral("deployment-import-tlsKey"),
                            text("Select TLS private key", "选择私钥文件"));
    connect(m_importTlsKey, &QPushButton::clicked, this, [this] { importCertificateFile(true); });
    m_keyFile = note(keyColumn, QStringLiteral("deployment-tlsKey-file"));
    files->addLayout(certColumn, 1);
    files->addLayout(keyColumn, 1);
    local->addLayout(files);
    m_check =
        button(local, QStringLiteral("deployment-check-certificate"), text("Check certificate", "检测证书"));
    connect(m_check, &QPushButton::clicked, this, [this] { checkCertificate(); });
    m_valid = note(local, QStringLiteral("deployment-certificate-valid"));
    m_valid->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(AppTheme::shared().colors.primary)));
    note(local, QStringLiteral("deployment-certificate-note"),
         text("Checked before saving, then uploaded over SSH and checked again during deployment. The key is "
              "kept in secure storage. Use a CA certificate trusted by clients; choose automatic generation "
              "for self-signed certificates.",
              "保存前会检测证书；部署时通过 SSH 加密上传并复核。私钥保存在本机安全存储中。请使用客户端信任的 "
              "CA 证书；需要自签名证书可选择自动生成。"));
    source->addWidget(m_localBlock);
    tls->addWidget(m_tlsSourceBlock);
    column->addWidget(m_tlsBlock);
  }

  // Brings every widget in line with the state.
  void update() {
    const bool locked = editing() && m_server->hasConfiguration();
    const bool tlsLocked = hasTlsLink();
    for (const auto& [name, edit] : m_editors) {
      bool fieldLocked = false;
      if (name == QLatin1String("host") || name == QLatin1String("sshPort") ||
          name == QLatin1String("port") || name == QLatin1String("sni"))
        fieldLocked = locked;
      if (name == QLatin1String("tlsName")) fieldLocked = tlsLocked;
      if (name == QLatin1String("sshKeyPassphrase"))
        fieldLocked = m_clearPassphrase && m_clearPassphrase->isChecked();
      if (name == QLatin1String("hostKey")) continue;
      edit->setEnabled(!m_busy && !fieldLocked);
    }
    for (const QString& secret : {QStringLiteral("password"), QStringLiteral("sshKeyPassphrase")})
      m_editors[secret]->setEchoMode(m_secretsShown ? QLineEdit::Normal : QLineEdit::Password);
    for (QToolButton* reveal : m_reveal) {
      reveal->setText(QString(QChar(m_secretsShown ? 0xe8f5 : 0xe8f4)));
      const QString tip =
          m_secretsShown ? text("Hide password", "隐藏密码") : text("Show password", "显示密码");
      reveal->setToolTip(tip);
      reveal->setAccessibleName(tip);
      reveal->setEnabled(!m_busy);
    }
    const bool password = m_authMethod == DeploymentAuthMethod::password;
    m_editors[QStringLiteral("password")]->setVisible(password);
    m_captions[QStringLiteral("password")]->setVisible(password);
    m_reveal.front()->setVisible(password);
    m_auth->setEnabled(!m_busy);
    m_keyBlock->setVisible(!password);
    m_key->setEnabled(!m_busy);
    m_importKey->setEnabled(!m_busy);
    if (m_clearPassphrase) m_clearPassphrase->setEnabled(!m_busy);

    m_tlsToggle->setArrowType(m_tlsExpanded ? Qt::DownArrow : Qt::RightArrow);
    m_tlsBlock->setVisible(m_tlsExpanded);
    m_tlsModeChoice->setEnabled(!m_busy && !tlsLocked);
    m_tlsDescription->setText(
        m_tlsMode == DeploymentTLSMode::selfsigned
            ? text("Generate a certificate on the server with the first TLS node. No domain or paths "
                   "required. "
                   "Links carry a certificate fingerprint checked by Zelk. Redeployment reuses the "
                   "certificate.",
                   "首次生成 TLS 节点时在服务器上自动生成证书，无需域名和证书路径。链接包含证书指纹，Zelk "
                   "导入后会校验。重新部署复用原证书。")
            : text("Enter the certificate hostname, then select local PEM files or existing server paths. "
                   "Update "
                   "the files and redeploy after renewal.",
                   "填写证书覆盖的域名，选择本地 PEM "
                   "证书链和私钥，或填写服务器已有路径。证书续期后，请更新文件"
                   "并重新部署。"));
    m_tlsNameRow->setVisible(m_tlsMode != DeploymentTLSMode::selfsigned);
    const bool existing = m_tlsMode == DeploymentTLSMode::existing;
    m_tlsSourceBlock->setVisible(existing);
    m_tlsSourceChoice->setEnabled(!m_busy);
    const bool remote = m_tlsSource == QLatin1String("remote");
    m_remoteBlock->setVisible(remote);
    m_localBlock->setVisible(!remote);
    m_importCert->setEnabled(!m_busy);
    m_importTlsKey->setEnabled(!m_busy);
    m_check->setEnabled(!m_busy);
    setFileName(
        m_certFile, m_tlsCertFileName,
        text("No certificate selected (PEM / CRT, full chain)", "未选择证书（PEM / CRT，含完整证书链）"));
    setFileName(m_keyFile, m_tlsKeyFileName,
                text("No private key selected (unencrypted PEM / KEY)", "未选择私钥（未加密的 PEM / KEY）"));
    m_valid->setVisible(m_checkResult.has_value());
    if (m_checkResult) {
      m_valid->setText(text("Verified hostname, validity and matching key. Expires: ",
                            "校验通过：域名、有效期及私钥匹配。到期：") +
                       m_checkResult->expiresAt.toLocalTime().toString(Qt::ISODate).left(10));
    }
    m_errorLine->setText(m_error);
    m_errorLine->setVisible(!m_error.isEmpty());
    m_cancel->setEnabled(!m_busy);
    m_save->setEnabled(!m_busy);
  }

  static void setFileName(QLabel* label, const QString& name, const QString& none) {
    const QString shown = name.isEmpty() ? none : name;
    // Two lines at most.
    const QFontMetrics metrics(label->font());
    const int width = 240;
    label->setText(metrics.elidedText(shown, Qt::ElideRight, width * 2 - metrics.averageCharWidth() * 2));
    setPlainToolTip(label, shown);
  }

  void revealTls() {
    QPointer<DeploymentServerDialog> self(this);
    QTimer::singleShot(0, this, [self] {
      if (!self || !self->m_tlsExpanded || !self->m_host || self->m_host->isClosing()) return;
      QScrollBar* bar = self->m_scroll->verticalScrollBar();
      const int top = self->m_tlsModeChoice->mapTo(self->m_scroll->widget(), QPoint(0, 0)).y();
      const int target = qBound(bar->minimum(), top - 40, bar->maximum());
      auto* animation = new QPropertyAnimation(bar, "value", self);
      animation->setDuration(200);
      animation->setEasingCurve(QEasingCurve::OutCubic);
      animation->setEndValue(target);
      animation->start(QAbstractAnimation::DeleteWhenStopped);
    });
  }

  void chooseFile(std::function<void(const QString& path)> then) {
    if (!m_environment.chooseFile) return;
    QPointer<DeploymentServerDialog> self(this);
    SharedResult<QString> chosen = m_environment.chooseFile(this);
    chosen.onDone([self, chosen, then = std::move(then)] {
      if (!self || chosen.isFailed() || chosen.get().isEmpty()) return;
      then(chosen.get());
    });
  }

  void importPrivateKey() {
    chooseFile([this](const QString& path) {
      const std::optional<QString> key = readDeploymentTextFile(path, kDeploymentKeyFileLimit);
      if (!key) {
        m_error = text("Cannot read the key file. Choose an OpenSSH / PEM text private key up to 64 KiB.",
                       "无法读取私钥文件，请选择不超过 64 KiB 的 OpenSSH / PEM 文本私钥。");
      } else {
        m_key->setPlainText(key->trimmed());
        m_editors[QStringLiteral("sshKeyPassphrase")]->clear();
        if (m_clearPassphrase) m_clearPassphrase->setChecked(false);
        m_error.clear();
      }
      update();
    });
  }

  void importCertificateFile(bool isKey) {
    chooseFile([this, isKey](const QString& path) {
      const std::optional<QString> pem =
          readDeploymentTextFile(path, isKey ? kDeploymentKeyFileLimit : kDeploymentCertificateFileLimit);
      if (!pem) {
        m_error = text(
            "Cannot read file. Select a PEM certificate chain (up to 256 KiB) or private key (up to 64 "
            "KiB).",
            "无法读取文件。请选择 PEM 证书链（最多 256 KiB）或 PEM 私钥（最多 64 KiB）。");
        update();
        return;
      }
      (isKey ? m_tlsKeyPem : m_tlsCertPem) = *pem;
      (isKey ? m_tlsKeyFileName : m_tlsCertFileName) = QFileInfo(path).fileName();
      m_checkResult.reset();
      m_tlsEdited = true;
      m_error.clear();
      update();
      if (!m_tlsCertPem.isEmpty() && !m_tlsKeyPem.isEmpty() &&
          !m_editors[QStringLiteral("tlsName")]->text().trimmed().isEmpty())
        checkCertificate();
    });
  }

  void checkCertificate() {
    m_busy = true;
    m_error.clear();
    m_checkResult.reset();
    update();
    try {
      m_checkResult = validateLocalDeploymentCertificate(
          m_tlsCertPem, m_editors[QStringLiteral("tlsName")]->text().trimmed(), m_tlsKeyPem);
    } catch (...) {
      m_error = deploymentErrorText(std::current_exception());
    }
    m_busy = false;
    update();
  }

  static std::string utf8(const QString& text) { return text.toStdString(); }

  DeploymentServer record() const {
    nlohmann::ordered_json json = m_server ? m_server->toJson() : nlohmann::ordered_json::object();
    json["id"] = m_server ? utf8(m_server->id) : utf8(QUuid::createUuid().toString(QUuid::WithoutBraces));
    for (const auto& [name, edit] : m_editors) {
      if (name == QLatin1String("hostKey") || name == QLatin1String("password") ||
          name == QLatin1String("sshKeyPassphrase"))
        continue;
      json[utf8(name)] = utf8(edit->text().trimmed());
    }
    json["tlsEmail"] = utf8(m_tlsEmail);
    json["host"] = utf8(normalizeDeploymentHost(m_editors.at(QStringLiteral("host"))->text()));
    json["tlsMode"] = deploymentTlsModeName(m_tlsMode);
    const bool keepSource = editing() && m_tlsMode == DeploymentTLSMode::selfsigned && !m_tlsEdited;
    json["tlsSource"] = utf8(keepSource ? m_server->tlsSource : m_tlsSource);
    json["tlsCertPem"] = utf8(m_tlsCertPem);
    json["tlsKeyPem"] = utf8(m_tlsKeyPem);
    json["tlsCertFileName"] = utf8(m_tlsCertFileName);
    json["tlsKeyFileName"] = utf8(m_tlsKeyFileName);
    if (editing() && storedMode() == DeploymentTLSMode::acme && !m_tlsEdited) {
      const nlohmann::ordered_json stored = m_server->toJson();
      for (const auto& [key, value] : stored.items()) {
        if (key.rfind("tls", 0) == 0) json[key] = value;
      }
    }
    const QString password = m_editors.at(QStringLiteral("password"))->text();
    json["password"] = utf8(!password.isEmpty() ? password : (m_server ? m_server->password : QString()));
    json["authMethod"] = deploymentAuthMethodKey(m_authMethod);
    const QString key = m_key->toPlainText().trimmed();
    json["sshPrivateKey"] = utf8(!key.isEmpty() ? key : (m_server ? m_server->sshPrivateKey : QString()));
    const QString passphrase = m_editors.at(QStringLiteral("sshKeyPassphrase"))->text();
    QString storedPassphrase = m_server ? m_server->sshKeyPassphrase : QString();
    if (m_clearPassphrase && m_clearPassphrase->isChecked()) {
      json["sshKeyPassphrase"] = "";
    } else {
      json["sshKeyPassphrase"] =
          utf8(!passphrase.isEmpty() || !key.isEmpty() ? passphrase : storedPassphrase);
    }
    json["sshPort"] = deploymentDecimal(m_editors.at(QStringLiteral("sshPort"))->text().trimmed());
    json["port"] = deploymentDecimal(m_editors.at(QStringLiteral("port"))->text().trimmed());
    return DeploymentServer::fromJson(json);
  }

  void save() {
    if (m_busy) return;
    m_busy = true;
    m_error.clear();
    update();
    SharedResult<> saving;
    try {
      saving = m_service
                   ? m_service->save(record())
                   : SharedResult<>::failed(std::make_exception_ptr(deployment::DeploymentStateError(
                         text("Deployment service is busy or unavailable", "部署服务尚未就绪或正在操作"))));
    } catch (...) {
      saving = SharedResult<>::failed(std::current_exception());
    }
    QPointer<DeploymentServerDialog> self(this);
    saving.onDone([self, saving] {
      if (!self) return;  // dismissed meanwhile: the save completed in the service alone
      if (!saving.isFailed()) {
        if (self->m_host) self->m_host->close();
        return;
      }
      self->m_error = deploymentErrorText(saving.error());
      self->m_busy = false;
      self->update();
    });
  }

  QPointer<DeploymentService> m_service;
  std::optional<DeploymentServer> m_server;
  DeploymentServerDialogEnvironment m_environment;
  QPointer<ModalDialogHost> m_host;

  QMap<QString, QString> m_values;
  QString m_tlsEmail;
  DeploymentAuthMethod m_authMethod = DeploymentAuthMethod::password;
  DeploymentTLSMode m_tlsMode = DeploymentTLSMode::selfsigned;
  QString m_tlsSource;
  QString m_tlsCertPem;
  QString m_tlsKeyPem;
  QString m_tlsCertFileName;
  QString m_tlsKeyFileName;
  bool m_busy = false;
  QString m_error;
  bool m_secretsShown = false;
  std::optional<DeploymentCertificateInfo> m_checkResult;
  bool m_tlsExpanded = false;
  bool m_tlsEdited = false;

  std::map<QString, QLineEdit*> m_editors;
  std::map<QString, QLabel*> m_captions;
  std::vector<QToolButton*> m_reveal;
  QScrollArea* m_scroll = nullptr;
  QComboBox* m_auth = nullptr;
  QWidget* m_keyBlock = nullptr;
  QPlainTextEdit* m_key = nullptr;
  QPushButton* m_importKey = nullptr;
  QCheckBox* m_clearPassphrase = nullptr;
  QToolButton* m_tlsToggle = nullptr;
  QWidget* m_tlsBlock = nullptr;
  QComboBox* m_tlsModeChoice = nullptr;
  QLabel* m_tlsDescription = nullptr;
  QWidget* m_tlsNameRow = nullptr;
  QWidget* m_tlsSourceBlock = nullptr;
  QComboBox* m_tlsSourceChoice = nullptr;
  QWidget* m_remoteBlock = nullptr;
  QWidget* m_localBlock = nullptr;
  QPushButton* m_importCert = nullptr;
  QPushButton* m_importTlsKey = nullptr;
  QLabel* m_certFile = nullptr;
  QLabel* m_keyFile = nullptr;
  QPushButton* m_check = nullptr;
  QLabel* m_valid = nullptr;
  QLabel* m_errorLine = nullptr;
  QPushButton* m_cancel = nullptr;
  QPushButton* m_save = nullptr;
};

}  // namespace

ModalDialogHost* showDeploymentServerDialog(QWidget* context, DeploymentService& service,
                                            std::optional<DeploymentServer> server,
                                            DeploymentServerDialogEnvironment environment) {
  auto* dialog = new DeploymentServerDialog(context, service, std::move(server), std::move(environment));
  ModalDialogHost* host = ModalDialogHost::open(context, dialog);
  dialog->setHost(host);
  return host;
}

}  // namespace zelk
