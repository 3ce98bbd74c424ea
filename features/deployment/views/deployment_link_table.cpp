#include "features/deployment/views/deployment_link_table.h"

#include <algorithm>
#include <memory>

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <qrencode.h>

#include "ui/theme/theme.h"
#include "ui/widgets/confirmation_dialog.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/plain_tooltip.h"
#include "features/deployment/services/deployment_service.h"
#include "features/deployment/views/deployment_screen.h"
#include "features/deployment/views/deployment_view_parts.h"

namespace zelk {

namespace {

// Link columns in the ratio 3 : 3 : 2, then the six 32-pixel actions.
constexpr int kLinkActionsWidth = 192;

// The part of `widget` inside every ancestor up to its window, in its own
// coordinates: where rows can be on screen. Unlike visibleRegion() it does not
// subtract the opaque children of a thousand rows, which made each start and
// end of an operation walk every row's widgets; a rect a little too large
// only updates a few covered rows at once instead of later.
QRect linkTableShownRect(const QWidget* widget) {
  if (!widget->isVisible()) return {};
  QRect shown = widget->rect();
  QPoint offset;  // `widget`'s origin in the coordinates of the current parent
  for (const QWidget* w = widget; !w->isWindow() && w->parentWidget(); w = w->parentWidget()) {
    offset += w->pos();
    shown &= w->parentWidget()->rect().translated(-offset);
    if (shown.isEmpty()) return {};
  }
  return shown;
}

bool lacksExportInformation(const DeploymentLink& link) {
  return link.shareUnavailable ||
         (link.protocol == DeploymentProtocol::wireguard && link.clientPrivateKey.isEmpty());
}

QLabel* linkCell(QWidget* parent, const QString& objectName) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  label->setTextFormat(Qt::PlainText);
  label->setMinimumWidth(1);
  return label;
}

QPushButton* dialogButton(QWidget* parent, const QString& objectName, const QString& title) {
  auto* button = new QPushButton(title, parent);
  button->setObjectName(objectName);
  button->setAccessibleName(title);
  return button;
}

// The rename dialog: the trimmed new name, or none when cancelled.
SharedResult<std::optional<QString>> askLinkName(const QWidget* context, const QString& current) {
  const QString frameName = QStringLiteral("deployment-rename-dialog");
  auto* dialog = new QFrame;
  dialog->setObjectName(frameName);
  dialog->setStyleSheet(modalDialogStyleSheet(frameName));
  dialog->setFixedWidth(420);
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 20, 24, 16);
  const QString titleText = deploymentText(context, "Rename", "重命名");
  dialog->setAccessibleName(titleText);
  auto* title = new QLabel(titleText, dialog);
  title->setFont(AppTheme::shared().font(AppTheme::shared().text.titleMedium));
  column->addWidget(title);
  const QString label = deploymentText(context, "Node name", "节点名称");
  column->addWidget(new QLabel(label, dialog));
  auto* edit = new QLineEdit(dialog);
  edit->setObjectName(QStringLiteral("deployment-rename-name"));
  edit->setAccessibleName(label);
  edit->setMaxLength(200);
  edit->setText(current.left(200));
  column->addWidget(edit);
  auto* counter = new QLabel(dialog);
  counter->setObjectName(QStringLiteral("deployment-rename-counter"));
  counter->setAlignment(Qt::AlignRight);
  auto count = [edit, counter] {
    counter->setText(QString::number(edit->text().size()) + QStringLiteral("/200"));
  };
  QObject::connect(edit, &QLineEdit::textChanged, counter, count);
  count();
  column->addWidget(counter);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  QPushButton* cancel = dialogButton(dialog, QStringLiteral("deployment-rename-cancel"),
                                     deploymentText(context, "Cancel", "取消"));
  QPushButton* save =
      dialogButton(dialog, QStringLiteral("deployment-rename-save"), deploymentText(context, "Save", "保存"));
  save->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  column->addLayout(buttons);

  ModalDialogHost* host = ModalDialogHost::open(context, dialog);
  edit->setFocus(Qt::OtherFocusReason);
  edit->selectAll();
  auto answer = std::make_shared<std::optional<QString>>();
  QObject::connect(cancel, &QPushButton::clicked, host, &ModalDialogHost::close);
  QObject::connect(save, &QPushButton::clicked, host, [host, edit, answer] {
    const QString name = edit->text().trimmed();
    if (name.isEmpty()) return;  // a blank name is no answer
    *answer = name;
    host->close();
  });
  QObject::connect(edit, &QLineEdit::returnPressed, save, &QPushButton::click);
  SharedResult<std::optional<QString>> result;
  host->closed().onDone([result, answer]() mutable { result.complete(*answer); });
  return result;
}

void showLinkQrDialog(const QWidget* context, const QString& name, const QString& link) {
  const QString frameName = QStringLiteral("deployment-qr-dialog");
  auto* dialog = new QFrame;
  dialog->setObjectName(frameName);
  dialog->setStyleSheet(modalDialogStyleSheet(frameName));
  dialog->setAccessibleName(name);
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 20, 24, 16);
  auto* title = new QLabel(dialog);
  title->setObjectName(QStringLiteral("deployment-qr-title"));
  title->setTextFormat(Qt::PlainText);
  title->setFont(AppTheme::shared().font(AppTheme::shared().text.titleMedium));
  title->setText(QFontMetrics(title->font()).elidedText(name, Qt::ElideRight, 340));
  setPlainToolTip(title, name);
  column->addWidget(title);
  auto* scroll = new QScrollArea(dialog);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setFixedWidth(340);
  auto* content = new QWidget(scroll);
  auto* inner = new QVBoxLayout(content);
  auto* code = new DeploymentQrCode(link, content);
  code->setObjectName(QStringLiteral("deployment-qr-code"));
  code->setAccessibleName(deploymentText(context, "Node QR code", "节点二维码"));
  inner->addWidget(code, 0, Qt::AlignHCenter);
  auto* hint = new QLabel(deploymentText(context, "Scan from Add node in Zelk for iOS / Android.",
                                         "在 Zelk iOS / Android 的「添加节点」页面扫码添加。"),
                          content);
  hint->setObjectName(QStringLiteral("deployment-qr-hint"));
  hint->setWordWrap(true);
  hint->setAlignment(Qt::AlignCenter);
  // A link longer than a QR code holds (a long account name read from the
  // server) has no code: say so instead of showing an empty square.
  if (code->modules() == 0) {
    code->hide();
    hint->setObjectName(QStringLiteral("deployment-qr-too-long"));
    hint->setTextFormat(Qt::PlainText);
    hint->setText(deploymentText(context, "Link too long for a QR code. Copy the link instead.",
                                 "链接过长，无法生成二维码，请复制链接。"));
    hint->setAccessibleName(hint->text());
  }
  inner->addWidget(hint);
  scroll->setWidget(content);
  scroll->setMinimumHeight(qMin(DeploymentQrCode::kSize + 80, 420));
  column->addWidget(scroll);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  QPushButton* close =
      dialogButton(dialog, QStringLiteral("deployment-qr-close"), deploymentText(context, "Close", "关闭"));
  buttons->addWidget(close);
  column->addLayout(buttons);
  ModalDialogHost* host = ModalDialogHost::open(context, dialog);
  QObject::connect(close, &QPushButton::clicked, host, &ModalDialogHost::close);
}

}  // namespace

DeploymentQrCode::DeploymentQrCode(const QString& text, QWidget* parent) : QWidget(parent) {
  setFixedSize(kSize, kSize);
  const QByteArray bytes = text.toUtf8();
  if (QRcode* code = QRcode_encodeData(
          int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M)) {
    m_width = code->width;
    m_dark.assign(code->data, code->data + std::size_t(code->width) * std::size_t(code->width));
    for (unsigned char& module : m_dark) module &= 1;
    QRcode_free(code);
  }
}

void DeploymentQrCode::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  if (m_width == 0) return;
  const qreal scale = qreal(kSize - 2 * kMargin) / m_width;
  painter.setRenderHint(QPainter::Antialiasing, false);
  for (int y = 0; y < m_width; ++y) {
    for (int x = 0; x < m_width; ++x) {
      if (!dark(x, y)) continue;
      painter.fillRect(QRectF(kMargin + x * scale, kMargin + y * scale, scale, scale), Qt::black);
    }
  }
}

// One link: name, network type, protocol and port, then its actions.
class DeploymentLinkRow : public QWidget {
 public:
  DeploymentLinkRow(DeploymentLinkTable& table, QWidget* parent, const QString& serverId,
                    const QString& linkId)
      : QWidget(parent), m_table(table), m_serverId(serverId), m_linkId(linkId) {
    setObjectName(QStringLiteral("deployment-link-") + linkId);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    m_name = new OverflowTooltipText(QString(), this);
    m_name->setObjectName(QStringLiteral("deployment-link-name-") + linkId);
    m_network = linkCell(this, QStringLiteral("deployment-link-network-") + linkId);
    m_protocol = linkCell(this, QStringLiteral("deployment-link-protocol-") + linkId);
    row->addWidget(m_name, 3);
    row->addWidget(m_network, 3);
    row->addWidget(m_protocol, 2);
    const AppColors& colors = AppTheme::shared().colors;
    m_toggle = make(this, QStringLiteral("toggle-sharing-link-"), QChar(0xe8f4), colors.primary,
                    [this] { m_table.toggleSharing(m_serverId, m_linkId); });
    // The sharing switch keeps its place on rows without one.
    QSizePolicy keepPlace = m_toggle->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    m_toggle->setSizePolicy(keepPlace);
    row->addWidget(m_toggle);
    m_qr = make(this, QStringLiteral("qr-"), QChar(0xef6b), colors.primary,
                [this] { m_table.showQrCode(m_serverId, m_linkId); });
    m_copy = make(this, QStringLiteral("copy-"), QChar(0xe14d), colors.secondaryText,
                  [this] { m_table.copy(m_serverId, m_linkId); });
    m_add = make(this, QStringLiteral("add-"), QChar(0xe145), colors.secondaryText,
                 [this] { m_table.add(m_serverId, m_linkId); });
    m_rename = make(this, QStringLiteral("rename-link-"), QChar(0xe3c9), colors.secondaryText,
                    [this] { m_table.rename(m_serverId, m_linkId); });
    m_delete = make(this, QStringLiteral("delete-link-"), QChar(0xe872), colors.error,
                    [this] { m_table.deleteLink(m_serverId, m_linkId); });
    for (QToolButton* button : {m_qr, m_copy, m_add, m_rename, m_delete}) row->addWidget(button);
  }

  void update(const DeploymentServer& server, const DeploymentLink& link, bool idle,
              const QSet<QString>& adding, const DeploymentScreenActions& actions, bool onScreen) {
    // A log line changes the server but not its rows: what a row shows is
    // compared first, so a running operation does not redo every row's texts.
    const QString sharingLabel = link.usesLocalNetwork() && link.enabled && actions.sharingStateLabel
                                     ? actions.sharingStateLabel(this, server.id)
                                     : QString();
    Shown shown{link,
                server.port,
                server.pendingDeletionId,
                server.deletionStatus,
                server.pendingLink.has_value(),
                server.tlsFingerprint,
                server.host + QLatin1Char('\n') + server.sni + QLatin1Char('\n') + server.publicKey +
                    QLatin1Char('\n') + server.shortId + QLatin1Char('\n') + server.tlsName,
                adding,
                sharingLabel};
    if (m_shown && *m_shown == shown) {
      // Rows out of view take it from the table's walk.
      if (onScreen) setIdle(idle);
      return;
    }
    m_shown = std::move(shown);
    m_idle = idle;
    const QObject* c = this;
    m_name->setText(link.name);
    if (lacksExportInformation(link)) {
      m_name->setMessage(
          deploymentText(c, "Export information is missing; this link can still be renamed or deleted",
                         "此链接缺少导出信息，仍可重命名或删除"));
      m_name->setAlwaysShowTooltip(true);
    } else {
      m_name->clearMessage();
      m_name->setAlwaysShowTooltip(false);
    }
    m_name->setAccessibleName(link.name);

    QString network;
    if (link.egressDeviceId.isEmpty()) {
      network = deploymentText(c, "Node network", "节点网络");
    } else {
      QString state;
      if (!link.enabled) {
        state = deploymentText(c, "Disabled", "已停用");
      } else if (actions.sharing.supported && link.egressDeviceId == localDeviceId(actions)) {
        state = sharingLabel;
      } else {
        state = deploymentText(c, "Other device", "其他设备");
      }
      network = deploymentText(c, "Local network", "本机网络") + QStringLiteral(" · ") +
                link.egressDeviceName + QStringLiteral(" · ") + state;
    }
    m_network->setText(network);
    m_network->setAccessibleName(network);

    const QString protocol = deploymentProtocolLabel(link.protocol) + QStringLiteral(" · ") +
                             QString::number(link.port == 0 ? server.port : link.port);
    m_protocol->setText(protocol);
    m_protocol->setAccessibleName(protocol);
    const bool pendingDeletion = link.id() == server.pendingDeletionId;
    setPlainToolTip(m_protocol,
                    pendingDeletion
                        ? protocol + QLatin1Char('\n') +
                              (server.deletionStatus == QLatin1String("deleting")
                                   ? deploymentText(c, "Removing link from server configuration",
                                                    "从服务器配置中删除链接")
                                   : deploymentText(c, "Link deletion is incomplete. Please retry.",
                                                    "链接删除未完成，请重试"))
                        : QString());

    const bool local = !link.egressDeviceId.isEmpty();
    m_toggle->setVisible(local);
    m_toggle->setText(QString(QChar(link.enabled ? 0xe8f4 : 0xe8f5)));
    setDeploymentAction(m_toggle,
                        link.enabled ? deploymentText(c, "Disable link", "停用链接")
                                     : deploymentText(c, "Enable link", "启用链接"),
                        idle);
    setDeploymentActionColor(
        m_toggle, link.enabled ? AppTheme::shared().colors.primary : AppTheme::shared().colors.secondaryText);
    bool shareable = false;
    QString share;
    try {
      shareable = server.canShareLink(link);
      if (shareable) share = server.linkFor(link);
    } catch (const std::exception&) {
      shareable = false;
    }
    setDeploymentAction(m_qr, deploymentText(c, "Show node QR code", "显示节点二维码"), shareable);
    setDeploymentAction(m_copy, deploymentText(c, "Copy link", "复制链接"), shareable);
    setDeploymentAction(m_add, deploymentText(c, "Add to nodes", "加入节点列表"),
                        shareable && !adding.contains(share) && bool(actions.addToNodes));
    m_renameAllowed = server.pendingDeletionId.isEmpty() && !server.pendingLink.has_value();
    m_deleteAllowed = server.canDeleteLink(link);
    setDeploymentAction(m_rename, deploymentText(c, "Rename", "重命名"), idle && m_renameAllowed);
    m_delete->setText(QString(QChar(pendingDeletion ? 0xe5d5 : 0xe872)));
    setDeploymentAction(m_delete,
                        pendingDeletion ? deploymentText(c, "Retry link deletion", "重试删除链接")
                                        : deploymentText(c, "Delete link", "删除链接"),
                        idle && m_deleteAllowed);
  }

  // An operation starting or ending changes only which actions are usable.
  // Cheap when they already are so: an operation that ended before the
  // table's walk reached this row leaves nothing to change.
  void setIdle(bool idle) {
    if (idle == m_idle) return;
    m_idle = idle;
    // Most rows have no sharing switch: it shows again only through update(),
    // which sets it, and each change of a button's state costs the walk.
    if (!m_toggle->isHidden()) m_toggle->setEnabled(m_idle);
    m_rename->setEnabled(m_idle && m_renameAllowed);
    m_delete->setEnabled(m_idle && m_deleteAllowed);
  }

 private:
  // What the row was last drawn from.
  struct Shown {
    DeploymentLink link;
    int port = 0;
    QString pendingDeletionId;
    QString deletionStatus;
    bool pendingLink = false;
    QString tlsFingerprint;
    QString exported;  // the server fields a share link is made of
    QSet<QString> adding;
    QString sharingLabel;
    bool operator==(const Shown&) const = default;
  };

  static QString localDeviceId(const DeploymentScreenActions& actions) {
    return actions.sharingDevice ? actions.sharingDevice().first : QString();
  }

  QToolButton* make(QWidget* parent, const QString& key, QChar icon, const QColor& color,
                    std::function<void()> onPressed) {
    return deploymentActionButton(parent, QStringLiteral("deployment-") + key + m_linkId, icon, color,
                                  std::move(onPressed));
  }

  DeploymentLinkTable& m_table;
  std::optional<Shown> m_shown;
  // Whether no operation ran when the row was last updated, and which of the
  // actions that need that are otherwise allowed.
  bool m_idle = false;
  bool m_renameAllowed = false;
  bool m_deleteAllowed = false;
  QString m_serverId;
  QString m_linkId;
  OverflowTooltipText* m_name;
  QLabel* m_network;
  QLabel* m_protocol;
  QToolButton* m_toggle;
  QToolButton* m_qr;
  QToolButton* m_copy;
  QToolButton* m_add;
  QToolButton* m_rename;
  QToolButton* m_delete;
};

DeploymentLinkTable::DeploymentLinkTable(DeploymentScreen& page, QWidget* parent)
    : QWidget(parent), m_page(page) {
  m_slicer.setSingleShot(true);
  m_slicer.setInterval(0);
  connect(&m_slicer, &QTimer::timeout, this, &DeploymentLinkTable::walkIdle);
  m_builder.setSingleShot(true);
  m_builder.setInterval(0);
  connect(&m_builder, &QTimer::timeout, this, &DeploymentLinkTable::buildMore);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* header = new QHBoxLayout();
  const QColor grey = AppTheme::shared().colors.secondaryText;
  const std::pair<const char*, const char*> titles[] = {
      {"Name", "名称"}, {"Network type", "网络类型"}, {"Protocol / port", "协议/端口"}};
  const int stretch[] = {3, 3, 2};
  for (int i = 0; i < 3; ++i) {
    auto* label = new QLabel(deploymentText(&page, titles[i].first, titles[i].second), this);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(grey)));
    label->setMinimumWidth(1);
    header->addWidget(label, stretch[i]);
  }
  header->addSpacing(kLinkActionsWidth);
  column->addLayout(header);
  m_body = new QWidget(this);
  m_rows = new QVBoxLayout(m_body);
  m_rows->setContentsMargins(0, 0, 0, 0);
  m_rows->setSpacing(2);
  column->addWidget(m_body);
}

DeploymentLinkTable::~DeploymentLinkTable() = default;

void DeploymentLinkTable::update(const DeploymentServer& server, bool idle) {
  followIdle(idle);
  QStringList order;
  for (const DeploymentLink& link : server.links) order << link.id();
  m_serverId = server.id;
  if (order != m_order || m_missing) {
    m_order = order;
    placeRows(server.id);
    // The walk counts rows in the links' order: rows in new places start it again.
    if (m_slicer.isActive()) m_walked = 0;
  }
  // Rows scrolled out of view take a change of the running operation later.
  const QRect onScreen = linkTableShownRect(this);
  for (const DeploymentLink& link : server.links) {
    const auto row = m_rowById.find(link.id());
    if (row != m_rowById.end() && row->second)
      row->second->update(server, link, idle, m_page.m_adding, m_page.m_actions,
                          row->second->geometry().translated(m_body->pos()).intersects(onScreen));
  }
}

void DeploymentLinkTable::placeRows(const QString& serverId) {
  std::map<QString, QPointer<DeploymentLinkRow>> rows;
  for (const QString& id : m_order) {
    const auto kept = m_rowById.find(id);
    if (kept != m_rowById.end() && kept->second) rows[id] = kept->second;
  }
  for (auto& [id, row] : m_rowById) {
    if (!rows.contains(id)) delete row.data();
  }
  std::map<QWidget*, QLayoutItem*> items;
  for (int i = m_rows->count() - 1; i >= 0; --i) {
    QLayoutItem* item = m_rows->takeAt(i);
    if (item->widget())
      items[item->widget()] = item;
    else
      delete item;
  }
  // Showing a widget in a shown parent lays out every shown ancestor: new
  // rows shown one by one would each cost a pass over all rows. The rows'
  // layout waits until the slice is in, then lays them out once.
  m_rows->setEnabled(false);
  int built = 0;
  int index = 0;
  m_missing = false;
  for (const QString& id : m_order) {
    QPointer<DeploymentLinkRow>& row = rows[id];
    if (!row) {
      if (built == kRowsPerBuild) {
        m_missing = true;
        continue;
      }
      row = new DeploymentLinkRow(*this, m_body, serverId, id);
      ++built;
      m_rows->insertWidget(index++, row);
      row->show();
      continue;
    }
    const auto item = items.find(row.data());
    if (item == items.end()) continue;  // a second link of the same id
    m_rows->insertItem(index++, item->second);
    items.erase(item);
  }
  for (auto& [widget, item] : items) delete item;
  std::erase_if(rows, [](const auto& entry) { return !entry.second; });
  m_rowById = std::move(rows);
  // While rows are missing the body keeps the height of all of them, so that
  // each slice lays out only the body and not the card and the page around
  // it; the rows stay at their own height on top of the space left.
  if (m_missing && !m_rowById.empty()) {
    const int rowHeight = m_rowById.begin()->second->sizeHint().height();
    const int count = int(m_order.size());
    m_body->setMinimumHeight(count * rowHeight + (count - 1) * m_rows->spacing());
    m_rows->addStretch(1);
  } else {
    m_body->setMinimumHeight(0);
  }
  m_rows->setEnabled(true);
  m_rows->invalidate();
  if (m_body->isVisible()) m_rows->activate();
  if (m_missing) {
    m_builder.start();
  } else {
    m_builder.stop();
  }
}

void DeploymentLinkTable::buildMore() {
  if (!m_page.m_service) return;
  for (const DeploymentServer& server : m_page.m_service->servers()) {
    if (server.id == m_serverId) return update(server, !m_page.m_service->busyServerId().has_value());
  }
}

void DeploymentLinkTable::setIdle(bool idle) {
  followIdle(idle);
  // A table wholly out of view (the cards below the first screen) leaves
  // every row to the walk without a look at each.
  const QRect onScreen = linkTableShownRect(this);
  if (onScreen.isEmpty()) return;
  for (const auto& [id, row] : m_rowById) {
    if (row && row->geometry().translated(m_body->pos()).intersects(onScreen)) row->setIdle(idle);
  }
}

void DeploymentLinkTable::followIdle(bool idle) {
  if (idle == m_idle) return;
  m_idle = idle;
  m_walked = 0;
  m_slicer.start();
}

void DeploymentLinkTable::walkIdle() {
  const std::size_t end = std::min(m_walked + kRowsPerSlice, std::size_t(m_order.size()));
  for (; m_walked < end; ++m_walked) {
    const auto row = m_rowById.find(m_order[qsizetype(m_walked)]);
    if (row != m_rowById.end() && row->second) row->second->setIdle(m_idle);
  }
  if (m_walked < std::size_t(m_order.size())) m_slicer.start();
}

std::optional<std::pair<DeploymentServer, DeploymentLink>> DeploymentLinkTable::find(
    const QString& serverId, const QString& linkId) const {
  if (!m_page.m_service) return std::nullopt;
  try {
    DeploymentServer server = m_page.m_service->server(serverId);
    for (const DeploymentLink& link : server.links) {
      if (link.id() == linkId) return std::make_pair(server, link);
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void DeploymentLinkTable::showQrCode(const QString& serverId, const QString& linkId) {
  const auto found = find(serverId, linkId);
  if (!found || !found->first.canShareLink(found->second)) return;
  showLinkQrDialog(&m_page, found->second.name, found->first.linkFor(found->second));
}

void DeploymentLinkTable::copy(const QString& serverId, const QString& linkId) {
  const auto found = find(serverId, linkId);
  if (!found) return;
  SharedResult<> copying;
  try {
    QGuiApplication::clipboard()->setText(found->first.linkFor(found->second));
    copying = SharedResult<>::completed();
  } catch (...) {
    copying = SharedResult<>::failed(std::current_exception());
  }
  m_page.run(copying, m_page.text("Link copied", "链接已复制"));
}

void DeploymentLinkTable::add(const QString& serverId, const QString& linkId) {
  const auto found = find(serverId, linkId);
  if (!found || !m_page.m_actions.addToNodes || !found->first.canShareLink(found->second)) return;
  const QString share = found->first.linkFor(found->second);
  if (m_page.m_adding.contains(share)) return;
  m_page.m_adding.insert(share);
  m_page.refresh();
  SharedResult<> adding;
  try {
    adding = m_page.m_actions.addToNodes(share, found->second.name);
  } catch (...) {
    adding = SharedResult<>::failed(std::current_exception());
  }
  QPointer<DeploymentScreen> page(&m_page);
  adding.onDone([page, share] {
    if (!page) return;
    page->m_adding.remove(share);
    page->refresh();
  });
  m_page.run(adding, m_page.text("Added to nodes", "已加入节点列表"));
}

void DeploymentLinkTable::rename(const QString& serverId, const QString& linkId) {
  const auto found = find(serverId, linkId);
  if (!found) return;
  SharedResult<std::optional<QString>> asked = askLinkName(&m_page, found->second.name);
  QPointer<DeploymentScreen> page(&m_page);
  asked.onDone([page, asked, serverId, linkId] {
    if (!page || !page->m_service || asked.isFailed() || !asked.get()) return;
    page->run(page->m_service->renameLink(serverId, linkId, *asked.get()));
  });
}

void DeploymentLinkTable::deleteLink(const QString& serverId, const QString& linkId) {
  const auto found = find(serverId, linkId);
  if (!found) return;
  const QString success = m_page.text("Link deleted from server", "已从服务器删除链接");
  QPointer<DeploymentScreen> page(&m_page);
  auto start = [page, serverId, linkId, success] {
    if (page && page->m_service) page->run(page->m_service->deleteLink(serverId, linkId), success);
  };
  if (found->first.pendingDeletionId == linkId) {
    start();  // a retry asks nothing
    return;
  }
  ConfirmationTexts texts{
      m_page.text("Delete link", "删除链接"),
      m_page
          .text("Delete \"{name}\" from this device and the server configuration? Shared or imported copies "
                "will "
                "stop working. Other links will remain.",
                "从本机和服务器配置中删除「{name}」？已分享或导入的该链接将无法连接，其他链接会保留。")
          .replace(QStringLiteral("{name}"), found->second.name),
      m_page.text("Delete link", "删除链接")};
  SharedResult<bool> answer = showConfirmation(&m_page, texts);
  answer.onDone([answer, start] {
    if (!answer.isFailed() && answer.get()) start();
  });
}

void DeploymentLinkTable::toggleSharing(const QString& serverId, const QString& linkId) {
  const auto found = find(serverId, linkId);
  if (!found || !m_page.m_service) return;
  m_page.run(m_page.m_service->setSharedLinkEnabled(serverId, linkId, !found->second.enabled));
}

}  // namespace zelk
