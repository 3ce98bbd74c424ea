/*
 * Draws the user's servers as a column of cards and turns their buttons into calls on the
 * deployment service, confirming some of them in a dialog first. Data flows one way: a click
 * reaches the page with a server id, the page starts the operation, and the service's signals lead
 * back to a redraw of the page, one card or one log line. The page shares two pieces of state with
 * its cards, the set of expanded ids and the records version last drawn, which decides whether
 * link rows are rebuilt. Layout holds around the redraws must nest, so an inner one leaves alone
 * what an outer one already stopped.
 */
#include "features/deployment/views/deployment_screen.h"

#include <initializer_list>
#include <vector>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/i18n/desktop_locale_scope.h"
#include "core/i18n/plural_text.h"
#include "core/text/format_error.h"
#include "features/deployment/models/deployment_errors.h"
#include "features/deployment/services/deployment_service.h"
#include "features/deployment/views/deployment_link_table.h"
#include "features/deployment/views/deployment_view_parts.h"
#include "features/deployment/views/sharing_node_control.h"
#include "ui/theme/theme.h"
#include "ui/widgets/confirmation_dialog.h"
#include "ui/widgets/feature_help_button.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/overflow_tooltip_text.h"
#include "ui/widgets/plain_tooltip.h"

namespace zelk {

namespace {

// A status outside the four named here, an empty one included, reads as not deployed, so a new
// status value needs its own line or it is shown as that.
QString statusLabel(const QObject* context, const QString& status) {
  if (status == QLatin1String("ready")) return deploymentText(context, "Ready", "已部署");
  if (status == QLatin1String("unverified")) return deploymentText(context, "Unverified", "待确认");
  if (status == QLatin1String("deploying")) return deploymentText(context, "Deploying", "部署中");
  if (status == QLatin1String("failed")) return deploymentText(context, "Failed", "部署失败");
  return deploymentText(context, "Not deployed", "未部署");
}

QLabel* smallNote(QWidget* parent, const QString& objectName) { return deploymentNote(parent, objectName); }

// Showing a widget lays out every shown ancestor at once: the progress bar and
// the busy card's last line would each lay out the page with its thousand link
// rows. While a hold lives the given layouts wait; the layout request the
// changes posted lays them out in the event loop, once for all of them, and
// not at all when a change is undone before then (an operation that ends in
// the turn it started).
class DeploymentLayoutHold {
 public:
  // A layout that is already disabled is skipped, which is what lets holds nest. When refresh
  // holds a card's layout and the card's showLogLine asks for the same one, the inner hold takes
  // nothing, and the layout stays stopped until the outer hold ends. Null entries are skipped too.
  explicit DeploymentLayoutHold(std::initializer_list<QLayout*> layouts) {
    for (QLayout* layout : layouts) {
      if (!layout || !layout->isEnabled()) continue;
      layout->setEnabled(false);
      m_held.push_back(layout);
    }
  }
  // Only the layouts this hold itself stopped are started again. They must still exist at this
  // point, so nothing may delete a held layout before the scope ends; refresh deletes old cards
  // before it takes a hold on any card's own layout.
  ~DeploymentLayoutHold() {
    for (QLayout* layout : m_held) layout->setEnabled(true);
  }
  // A copy would start the layouts again when it died, while the first hold was still meant to
  // keep them waiting.
  DeploymentLayoutHold(const DeploymentLayoutHold&) = delete;
  DeploymentLayoutHold& operator=(const DeploymentLayoutHold&) = delete;

 private:
  std::vector<QPointer<QLayout>> m_held;
};

// Every start and end of an operation updates every card, mostly to the same texts.
void setToolTipOf(QWidget* widget, const QString& tooltip) {
  // Qt sends a tooltip change event even when the new text equals the old one, so equal texts are
  // dropped here.
  if (widget->toolTip() != tooltip) widget->setToolTip(tooltip);
}

}  // namespace

// An exception pointer cannot be inspected directly, so it is thrown again and sorted by its
// handlers. The specific types come before std::exception, because a handler also takes everything
// derived from its type and the first match wins. A null pointer gives an empty string, and what()
// is read as UTF-8.
QString deploymentErrorText(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const FormatError& e) {
    return e.message();
  } catch (const deployment::DeploymentStateError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

// One server: header row with its actions, then its notes; updated in place.
class DeploymentServerCard : public QFrame {
 public:
  // Builds the widgets once and leaves most of their texts empty; the page must call update before
  // the card says anything useful. The id goes into every object name set here, so the same widget
  // on two cards can be told apart.
  DeploymentServerCard(DeploymentScreen& page, const QString& id) : QFrame(&page), m_page(page), m_id(id) {
    setObjectName(QStringLiteral("deployment-server-") + id);
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);
    auto* header = new QHBoxLayout();
    column->addLayout(header);
    m_toggle = new QToolButton(this);
    m_toggle->setObjectName(QStringLiteral("deployment-toggle-") + id);
    m_toggle->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_toggle->setAutoRaise(true);
    m_toggle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    connect(m_toggle, &QToolButton::clicked, this, [this] { m_page.toggle(m_id); });
    header->addWidget(m_toggle, 1);
    m_count = new QLabel(this);
    m_count->setObjectName(QStringLiteral("deployment-count-") + id);
    m_count->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(AppTheme::shared().colors.primary)));
    header->addWidget(m_count);
    m_badge = new QLabel(this);
    m_badge->setObjectName(QStringLiteral("deployment-status-") + id);
    m_badge->setStyleSheet(QStringLiteral("border: 1px solid %1; border-radius: 8px; padding: 1px 8px;")
                               .arg(cssColor(AppTheme::shared().colors.divider)));
    header->addWidget(m_badge);
    // One line cut with an ellipsis, whole in its tooltip only when cut.
    m_host = new OverflowTooltipText(QString(), this);
    m_host->setObjectName(QStringLiteral("deployment-host-") + id);
    m_host->setFixedWidth(200);
    header->addWidget(m_host);
    const QColor accent = AppTheme::shared().colors.primary;
    const QColor neutral = AppTheme::shared().colors.secondaryText;
    m_test = action(header, QStringLiteral("test-"), QChar(0xe8b8), neutral, [this] { m_page.test(m_id); });
    m_deploy =
        action(header, QStringLiteral("deploy-"), QChar(0xe2c6), accent, [this] { m_page.deploy(m_id); });
    m_generate =
        action(header, QStringLiteral("generate-"), QChar(0xe157), accent, [this] { m_page.generate(m_id); });
    m_logs = action(header, QStringLiteral("logs-"), QChar(0xe873), neutral, [this] { m_page.logs(m_id); });
    // The record is fetched at the click and not when the card is built, so the dialog opens with
    // the values the service holds at that moment.
    m_edit = action(header, QStringLiteral("edit-"), QChar(0xe3c9), neutral, [this] {
      if (m_page.m_actions.editServer && m_page.m_service)
        m_page.m_actions.editServer(&m_page, m_page.m_service->server(m_id));
    });
    m_remove = action(header, QStringLiteral("remove-"), QChar(0xe872), AppTheme::shared().colors.error,
                      [this] { m_page.remove(m_id); });
    // The sharing switch is made only here. Without a sharing service the pointer stays null for
    // the life of the card, and update tests it before use.
    if (m_page.m_actions.sharingService && m_page.m_service) {
      m_sharing = new SharingNodeControl(*m_page.m_actions.sharingService, *m_page.m_service,
                                         m_page.m_service->server(id), this);
      column->addWidget(m_sharing);
    }
    m_error = smallNote(this, QStringLiteral("deployment-error-") + id);
    m_error->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(AppTheme::shared().colors.error)));
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_unsupported = smallNote(this, QStringLiteral("deployment-unsupported-") + id);
    m_pending = smallNote(this, QStringLiteral("deployment-pending-") + id);
    m_lastLine = new DeploymentOneLineNote(this, QStringLiteral("deployment-log-line-") + id);
    m_links = smallNote(this, QStringLiteral("deployment-links-") + id);
    // This order is the order on screen: error first, links note last, directly above the link
    // table.
    for (QWidget* note :
         std::initializer_list<QWidget*>{m_error, m_unsupported, m_pending, m_lastLine, m_links})
      column->addWidget(note);
    m_table = new DeploymentLinkTable(page, this);
    m_table->setObjectName(QStringLiteral("deployment-link-table-") + id);
    column->addWidget(m_table);
  }

  // `recordChanged` false: the same record as last time, only the running
  // operation may differ.
  void update(const DeploymentServer& server, const std::optional<QString>& busy, bool expanded,
              bool recordChanged = true) {
    const DeploymentScreen& p = m_page;
    // idle is about the whole service, mine about this card. With server a busy, card a has idle
    // false and mine true, while card b has both false: its buttons are disabled too, but it shows
    // no progress of its own. With nothing running the optional is empty and equals no id.
    const bool idle = !busy.has_value();
    const bool mine = busy == server.id;
    m_toggle->setText((expanded ? QStringLiteral("▾ ") : QStringLiteral("▸ ")) + server.name);
    setPlainToolTip(m_toggle, server.name + QLatin1Char('\n') + server.host + QStringLiteral(" · SSH ") +
                                  QString::number(server.sshPort));
    if (m_toggle->accessibleName() != server.name) m_toggle->setAccessibleName(server.name);
    m_count->setText(QStringLiteral("(") + QString::number(server.links.size()) + QLatin1Char(')'));
    setToolTipOf(m_count, pickCount(server.links.size(), QStringLiteral("{count} link"),
                                    QStringLiteral("{count} links"), DesktopLocaleScope::of(&p),
                                    QStringLiteral("{count} 个链接")));
    m_badge->setText(statusLabel(this, server.status));
    m_host->setText(server.host + QStringLiteral(" · SSH ") + QString::number(server.sshPort));
    placeHost();

    // A deletion still pending blocks deploying and generating, but not testing, editing, removing
    // or reading the log.
    const bool noDeletion = server.pendingDeletionId.isEmpty();
    const bool canRetry = server.canRetryGeneration();
    setAction(m_test, p.text("Test SSH", "检测连接"), idle);
    setAction(m_deploy, server.isReady() ? p.text("Redeploy", "重新部署") : p.text("Deploy", "部署"),
              idle && noDeletion);
    // One button has two roles. The icon and tooltip follow canRetryGeneration, and the page's
    // generate asks the same question again at the click, so what runs depends on the record at
    // that time and not on the icon last drawn.
    m_generate->setText(canRetry ? QString(QChar(0xe5d5)) : QString(QChar(0xe157)));
    // A retry needs neither a ready server nor a link dialog, since its request is already stored;
    // a new link needs both. So a server that is not ready but can retry has the button enabled
    // when idle, while a ready one without chooseLink has it disabled.
    setAction(
        m_generate,
        canRetry ? p.text("Retry link generation", "重试生成链接") : p.text("Generate link", "生成链接"),
        idle && noDeletion && (server.isReady() || canRetry) && (canRetry || bool(p.m_actions.chooseLink)));
    // The log can be opened during an operation as well, and its dialog then follows the new
    // lines.
    setAction(m_logs, p.text("Logs", "日志"), true);
    setAction(m_edit, p.text("Edit", "编辑"), idle && bool(p.m_actions.editServer));
    setAction(m_remove, p.text("Remove", "移除"), idle);

    // The control gets the record only when it may have changed, but its visibility is set each
    // time, because expanding is page state and not part of the record.
    if (m_sharing) {
      if (recordChanged) m_sharing->setServer(server);
      m_sharing->setVisible(expanded);
    }
    m_error->setText(server.lastError);
    m_error->setVisible(!server.lastError.isEmpty());
    m_unsupported->setText(
        p.text("Some remote configurations cannot be exported; their settings are preserved",
               "部分远端配置暂不支持生成链接，已保留原配置"));
    m_unsupported->setVisible(server.unsupportedInbounds > 0);
    // Both conditions are needed for the progress text. A record can still say generating when no
    // operation runs for this server, and then the user must be told to retry instead of to wait.
    m_pending->setText(
        mine && server.generationStatus == QLatin1String("generating")
            ? p.text("Generating link", "正在生成链接")
            : p.text("Link generation is incomplete. Please retry.", "链接生成未完成，请重试"));
    m_pending->setVisible(server.pendingLink.has_value());
    showLogLine(server, busy);
    QString links;
    // There are three outcomes: no links at all, links that wait for a new deployment, or an empty
    // text that hides the label. A server that can retry gets no advice to redeploy here.
    if (server.links.empty()) {
      links = p.text("No generated links", "暂无生成链接");
    } else if (!server.isReady() && !canRetry) {
      links = p.text("Redeploy to activate and verify these links", "请重新部署以确认链接已生效");
    }
    m_links->setText(links);
    m_links->setVisible(expanded && !links.isEmpty());
    m_table->setVisible(expanded && !server.links.empty());
    // A collapsed card's table is not updated and keeps its old rows, so whoever expands a card
    // must follow with recordChanged true. The toggle, test and generate paths of the page do
    // this. With recordChanged false only the enabled state of the rows changes, which avoids
    // rebuilding a long list at each start and end of an operation.
    if (expanded && !server.links.empty()) {
      if (recordChanged) {
        m_table->update(server, idle);
      } else {
        m_table->setIdle(idle);
      }
    }
  }

  // The host column shows only on a card at least 800 pixels wide times the
  // text scale; the card follows its own width, not the last update.
  void placeHost() {
    // The multiplication comes first because this is integer arithmetic. With a card font 18
    // pixels high and an application font of 15, 800 * 18 / 15 gives 960; dividing first would
    // give 1 and leave the limit at 800.
    m_host->setVisible(width() >=
                       800 * fontMetrics().height() / QFontMetrics(QGuiApplication::font()).height());
  }

  // A log line touches only this label.
  void showLogLine(const DeploymentServer& server, const std::optional<QString>& busy) {
    // A view: the log holds up to 16,000 characters and this runs for every line.
    const QStringView log = QStringView(server.log).trimmed();
    // Trimming first keeps a trailing line break from yielding an empty line. For "a\nbc\n" the
    // trimmed text is "a\nbc", the last break is at 1, and the text from 2 on is "bc". Without a
    // break lastIndexOf gives -1, so the text is taken from 0, which is the whole of it.
    m_lastLine->setText(log.mid(log.lastIndexOf(QLatin1Char('\n')) + 1).toString());
    // This matters when a log line arrives alone. Inside a refresh the card's layout is already
    // held, and this hold then does nothing.
    const DeploymentLayoutHold hold{layout()};
    m_lastLine->setVisible(busy == server.id && !log.isEmpty());
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QFrame::resizeEvent(event);
    placeHost();
  }

 private:
  QToolButton* action(QHBoxLayout* row, const QString& key, QChar icon, const QColor& color,
                      std::function<void()> onPressed) {
    QToolButton* button = deploymentActionButton(this, QStringLiteral("deployment-") + key + m_id, icon,
                                                 color, std::move(onPressed));
    row->addWidget(button);
    return button;
  }

  static void setAction(QToolButton* button, const QString& tooltip, bool enabled) {
    setDeploymentAction(button, tooltip, enabled);
  }

  DeploymentScreen& m_page;
  // The id is what the card keeps of its record. Each click hands it to the page, which looks the
  // record up again, so no pointer into the service's list can go stale here.
  QString m_id;
  QToolButton* m_toggle;
  QLabel* m_count;
  QLabel* m_badge;
  OverflowTooltipText* m_host;
  QToolButton* m_test;
  QToolButton* m_deploy;
  QToolButton* m_generate;
  QToolButton* m_logs;
  QToolButton* m_edit;
  QToolButton* m_remove;
  SharingNodeControl* m_sharing = nullptr;
  QLabel* m_error;
  QLabel* m_unsupported;
  QLabel* m_pending;
  DeploymentOneLineNote* m_lastLine;
  QLabel* m_links;
  DeploymentLinkTable* m_table;
};

DeploymentScreen::DeploymentScreen(DeploymentService& service, DeploymentScreenActions actions,
                                   QWidget* parent)
    : QWidget(parent), m_service(&service), m_actions(std::move(actions)) {
  setObjectName(QStringLiteral("deployment-screen"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 16, 24, 16);

  auto* header = new QHBoxLayout();
  auto* title = new QLabel(text("Deployment", "部署"), this);
  title->setObjectName(QStringLiteral("deployment-title"));
  title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 600;"));
  header->addWidget(title);
  header->addWidget(new FeatureHelpButton(FeatureHelpTopic::deployment, this));
  header->addStretch(1);
  m_add = new QPushButton(text("Add server", "添加服务器"), this);
  m_add->setObjectName(QStringLiteral("deployment-add"));
  m_add->setAccessibleName(m_add->text());
  // No record means a new server; the edit button of a card calls the same dialog with one.
  connect(m_add, &QPushButton::clicked, this, [this] {
    if (m_actions.editServer) m_actions.editServer(this, std::nullopt);
  });
  header->addWidget(m_add);
  auto* nodes = new QPushButton(text("Nodes", "节点列表"), this);
  nodes->setObjectName(QStringLiteral("deployment-nodes"));
  nodes->setAccessibleName(nodes->text());
  connect(nodes, &QPushButton::clicked, this, [this] {
    if (m_actions.navigate) m_actions.navigate(QStringLiteral("/nodes"));
  });
  header->addWidget(nodes);
  column->addLayout(header);

  auto* description = smallNote(this, QStringLiteral("deployment-description"));
  description->setText(
      text("Deploy Xray on your Linux server over SSH, then generate and import links. Requires "
           "systemd and apt / dnf / yum.",
           "通过 SSH 在自己的 Linux 服务器部署 Xray，生成链接后即可导入使用。支持 systemd 和 apt / dnf / "
           "yum。") +
      QLatin1Char('\n') +
      QStringLiteral("VLESS Reality / TLS · VMess / TLS · Trojan · Shadowsocks · SOCKS5 · HTTP / HTTPS · "
                     "Hysteria2 · WireGuard"));
  column->addWidget(description);

  m_progress = new QWidget(this);
  m_progress->setObjectName(QStringLiteral("deployment-progress"));
  auto* progressColumn = new QVBoxLayout(m_progress);
  progressColumn->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QProgressBar(m_progress);
  // An empty range makes Qt draw a moving busy bar, as there is no percentage to show.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setMaximumHeight(4);
  bar->setAccessibleName(text("Working in the background. You can switch pages; keep the app running.",
                              "操作进行中，切换页面后会继续；请保持应用运行。"));
  progressColumn->addWidget(bar);
  auto* working = smallNote(m_progress, QStringLiteral("deployment-progress-text"));
  working->setText(bar->accessibleName());
  progressColumn->addWidget(working);
  column->addWidget(m_progress);

  auto* body = new QWidget(this);
  // The views are added below in a fixed order: loading 0, error 1, empty 2, list 3. The list's
  // scroll area has no member of its own and refresh selects it by index, so a view added before
  // it must change that index too.
  m_body = new QStackedLayout(body);
  column->addWidget(body, 1);

  m_loadingView = new QWidget(body);
  m_loadingView->setObjectName(QStringLiteral("deployment-loading"));
  auto* loadingColumn = new QVBoxLayout(m_loadingView);
  auto* spinner = new QProgressBar(m_loadingView);
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setMaximumWidth(120);
  spinner->setAccessibleName(text("Loading", "加载中"));
  loadingColumn->addWidget(spinner, 0, Qt::AlignCenter);
  m_body->addWidget(m_loadingView);

  connect(&service, &DeploymentService::hostKeyChangeFound, this, &DeploymentScreen::confirmHostKey);

  m_errorView = new QWidget(body);
  m_errorView->setObjectName(QStringLiteral("deployment-load-error"));
  auto* errorColumn = new QVBoxLayout(m_errorView);
  errorColumn->addStretch(1);
  errorColumn->addWidget(new QLabel(text("Unable to load deployments", "读取部署数据失败"), m_errorView), 0,
                         Qt::AlignCenter);
  m_errorText = new QLabel(m_errorView);
  m_errorText->setObjectName(QStringLiteral("deployment-load-error-text"));
  m_errorText->setTextFormat(Qt::PlainText);
  m_errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_errorText->setWordWrap(true);
  errorColumn->addWidget(m_errorText, 0, Qt::AlignCenter);
  auto* retry = new QPushButton(text("Retry", "重试"), m_errorView);
  retry->setObjectName(QStringLiteral("deployment-retry-load"));
  retry->setAccessibleName(retry->text());
  // A retry reports a failure through run like other operations, in addition to the error view
  // that refresh shows from the service's state.
  connect(retry, &QPushButton::clicked, this, [this] {
    if (m_service) run(m_service->load());
  });
  errorColumn->addWidget(retry, 0, Qt::AlignCenter);
  errorColumn->addStretch(1);
  m_body->addWidget(m_errorView);

  m_emptyView = new QWidget(body);
  m_emptyView->setObjectName(QStringLiteral("deployment-empty"));
  auto* emptyColumn = new QVBoxLayout(m_emptyView);
  emptyColumn->addStretch(1);
  auto* icon = new QLabel(QString(QChar(0xe875)), m_emptyView);
  if (AppTheme::iconFontAvailable()) icon->setFont(AppTheme::iconFont(40));
  emptyColumn->addWidget(icon, 0, Qt::AlignCenter);
  emptyColumn->addWidget(
      new QLabel(text("Add your server to deploy your first node", "添加自己的服务器，开始部署节点"),
                 m_emptyView),
      0, Qt::AlignCenter);
  emptyColumn->addStretch(1);
  m_body->addWidget(m_emptyView);

  auto* scroll = new QScrollArea(body);
  scroll->setObjectName(QStringLiteral("deployment-list"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  m_listView = new QWidget(scroll);
  m_cards = new QVBoxLayout(m_listView);
  m_cards->setSpacing(16);
  // The stretch takes up the spare height below the cards. Cards are inserted from index 0 up,
  // ahead of it.
  m_cards->addStretch(1);
  scroll->setWidget(m_listView);
  m_body->addWidget(scroll);

  // The three signals go from wide to narrow: the whole page, one card, one line of one card. With
  // the page as receiver, Qt ends the connections when the page is destroyed.
  connect(&service, &DeploymentService::changed, this, &DeploymentScreen::serviceChanged);
  connect(&service, &DeploymentService::serverChanged, this, &DeploymentScreen::refreshServer);
  connect(&service, &DeploymentService::logAppended, this, &DeploymentScreen::showLogLine);
  // Link rows whose exit is this computer show its tunnel's state.
  if (m_actions.sharing.watch) m_actions.sharing.watch(this, [this] { refresh(); });
  // The first drawing needs a direct call, because no signal comes for a state the service already
  // had before the page existed. The sharing callback above also asks for a full refresh: a
  // sharing change does not have to move the records version, and an operation-only update would
  // leave the link rows as they were.
  refresh();
}

DeploymentScreen::~DeploymentScreen() = default;

QString DeploymentScreen::text(const char* english, const char* chinese) const {
  return deploymentText(this, english, chinese);
}

void DeploymentScreen::toggle(const QString& serverId) {
  // QSet::remove returns false when the id was not in the set, which is the case where the card
  // has to be opened.
  if (!m_expanded.remove(serverId)) m_expanded.insert(serverId);
  // Only this card changes while the cards show the current records.
  const auto [card, server] = shownCard(serverId);
  // With the list hidden or newer records waiting, updating one card is not enough, so the whole
  // page is brought up to date with the expansion already stored.
  if (!card || m_service->recordsVersion() != m_shownVersion) return refresh();
  // The record counts as changed here although it is the same, because a card that was collapsed
  // has not had its table filled.
  card->update(*server, m_service->busyServerId(), m_expanded.contains(serverId));
}

void DeploymentScreen::serviceChanged() {
  // An equal version means that no record moved since the last drawing, so only the running
  // operation or the loading state can differ and the link rows can stay.
  if (m_service) refresh(m_service->recordsVersion() == m_shownVersion);
}

void DeploymentScreen::refresh(bool operationOnly) {
  if (!m_service) return;
  const DeploymentService& service = *m_service;
  const bool idle = !service.busyServerId().has_value();
  // The hold lasts until the function returns, the early returns included, so switching the view
  // and updating the cards lead to one layout pass.
  const DeploymentLayoutHold hold{layout(), m_cards};
  m_add->setEnabled(!service.loading() && !service.loadError() && idle && bool(m_actions.editServer));
  m_progress->setVisible(!idle);
  // Loading is tested before the error, so a retry shows the spinner even if an earlier error is
  // still set. Both branches return without touching the cards or the shown version; records that
  // changed in the meantime are therefore still noticed as new once the list comes back.
  if (service.loading()) {
    m_body->setCurrentWidget(m_loadingView);
    return;
  }
  if (service.loadError()) {
    m_errorText->setText(*service.loadError());
    m_body->setCurrentWidget(m_errorView);
    return;
  }
  if (service.servers().empty()) {
    m_body->setCurrentWidget(m_emptyView);
  } else {
    // The index of the scroll area, the fourth view added in the constructor.
    m_body->setCurrentIndex(3);
  }
  // The cards stay while the list keeps its servers in order, so a log line
  // or a status change only updates the labels of one card.
  QStringList order;
  for (const DeploymentServer& server : service.servers()) order << server.id;
  // The comparison covers both membership and order. Going from a, b to b, a or to a, b, c
  // rebuilds every card, while new values in the same servers keep the widgets. Expansion survives
  // a rebuild because the page holds it by id.
  const bool reordered = order != m_cardOrder;
  if (reordered) {
    for (auto& [id, card] : m_cardById) delete card.data();
    m_cardById.clear();
    for (int i = 0; i < order.size(); ++i) {
      auto* card = new DeploymentServerCard(*this, order[i]);
      m_cards->insertWidget(i, card);
      m_cardById[order[i]] = card;
    }
    m_cardOrder = order;
  }
  // New cards have empty tables, so they need the full update even if the caller saw only an
  // operation change.
  if (reordered) operationOnly = false;
  for (const DeploymentServer& server : service.servers()) {
    if (auto card = m_cardById[server.id]) {
      // Each card's own layout is held just for its update, so the many label changes inside it
      // cost one later pass.
      const DeploymentLayoutHold cardHold{card->layout()};
      card->update(server, service.busyServerId(), m_expanded.contains(server.id), !operationOnly);
    }
  }
  // This marks all cards as current. A caller may pass operationOnly only after comparing the
  // versions, as serviceChanged does, or changed records would be recorded as drawn without having
  // been.
  m_shownVersion = service.recordsVersion();
}

std::pair<DeploymentServerCard*, const DeploymentServer*> DeploymentScreen::shownCard(
    const QString& serverId) const {
  // While loading or after a load error another view is on top, so callers get nulls and fall back
  // to refresh, which handles those states.
  if (!m_service || m_service->loading() || m_service->loadError()) return {};
  const auto card = m_cardById.find(serverId);
  if (card == m_cardById.end() || !card->second) return {};
  // The record pointer leads into the service's list and the card may be deleted by the next
  // refresh. Callers use both at once and store neither.
  for (const DeploymentServer& server : m_service->servers()) {
    if (server.id == serverId) return {card->second.data(), &server};
  }
  return {};
}

// The version moves on only by a single step. With 7 shown and 8 in the service, this server was
// the one change and the page becomes current at 8. At 9 some other change is still undrawn, so
// the page stays at 7 and the next general signal does a full refresh.
void DeploymentScreen::refreshServer(const QString& serverId) {
  const auto [card, server] = shownCard(serverId);
  if (!card) return refresh();
  const DeploymentLayoutHold hold{layout(), m_cards, card->layout()};
  card->update(*server, m_service->busyServerId(), m_expanded.contains(serverId));
  // This one change since the cards were last drawn was this server's.
  if (m_service->recordsVersion() == m_shownVersion + 1) m_shownVersion = m_service->recordsVersion();
}

void DeploymentScreen::showLogLine(const QString& serverId) {
  const auto [card, server] = shownCard(serverId);
  if (!card) return refresh();
  // The card's own layout is not in this list because the card's showLogLine holds it itself. The
  // shown version is left alone, since a log line redraws only one label.
  const DeploymentLayoutHold hold{layout(), m_cards};
  card->showLogLine(*server, m_service->busyServerId());
}

void DeploymentScreen::message(const QString& text) { NoticeHost::showNotice(this, text); }

// Common ending of the operations the page starts. A failure shows its text and skips the rest; a
// success runs the follow-up first and then shows the message, if there is one. Progress is not
// handled here, as it comes through the service's signals.
void DeploymentScreen::run(SharedResult<> action, const QString& success, std::function<void()> after) {
  QPointer<DeploymentScreen> self(this);
  // The callback takes no arguments, so it carries its own copy of the action to read the outcome
  // from. The guarded pointer is needed because an operation can outlast the page.
  action.onDone([self, action, success, after = std::move(after)]() {
    if (!self) return;  // the page was left: the operation's outcome stays in the service
    if (action.isFailed()) {
      self->message(deploymentErrorText(action.error()));
      return;
    }
    if (after) after();
    if (!success.isEmpty()) self->message(success);
  });
}

void DeploymentScreen::test(const QString& serverId) {
  if (!m_service) return;
  QPointer<DeploymentScreen> self(this);
  // No success text is passed, because the right message depends on what the check found and is
  // chosen from the updated record below.
  run(m_service->test(serverId), {}, [self, serverId] {
    if (!self || !self->m_service) return;
    DeploymentServer server;
    // The server may have been removed by the time the check ends; if the lookup throws, there is
    // nothing left to show and the follow-up stops quietly.
    try {
      server = self->m_service->server(serverId);
    } catch (const std::exception&) {
      return;
    }
    // The expansion is stored before the full refresh, so that this one drawing both opens the
    // card and fills its links.
    self->m_expanded.insert(serverId);
    self->refresh();
    // The order separates the cases: a ready server first, then one with a configuration but no
    // working service, and last a server where only the connection was proven.
    if (server.isReady()) {
      self->message(pickCount(server.links.size(), QStringLiteral("Deployment detected; loaded {count} link"),
                              QStringLiteral("Deployment detected; loaded {count} links"),
                              DesktopLocaleScope::of(self),
                              QStringLiteral("已识别部署，读取到 {count} 个链接")));
    } else if (server.remoteDetected) {
      self->message(self->text("Configuration loaded; the service is stopped or its configuration is invalid",
                               "已读取配置，服务未运行或配置无效"));
    } else {
      self->message(self->text("SSH check passed; no deployment found", "SSH 检测通过，未发现部署"));
    }
  });
}

void DeploymentScreen::deploy(const QString& serverId) {
  if (!m_service) return;
  // This copy only fills in the host in the question. The answer's callback keeps just the id, so
  // the deployment runs on the record as it is after the user confirms.
  const DeploymentServer server = m_service->server(serverId);
  ConfirmationTexts texts{
      text("Deploy node", "部署节点"),
      text("Install Xray on {host} and replace its configuration, keeping a backup. Existing "
           "generated links are retained. The SSH account must have root privileges.",
           "将在 {host} 安装 Xray 并接管其配置，原有配置会备份。已有自建链接会保留。请确保 SSH "
           "账号具有 root 权限。")
          .replace(QStringLiteral("{host}"), server.host),
      text("Deploy", "开始部署")};
  QPointer<DeploymentScreen> self(this);
  SharedResult<bool> answer = showConfirmation(this, texts);
  answer.onDone([self, answer, serverId] {
    // The page or service may be gone while the question is open. Those cases, a failed dialog and
    // a refusal all end here without a message.
    if (!self || !self->m_service || answer.isFailed() || !answer.get()) return;
    self->run(self->m_service->deploy(serverId));
  });
}

void DeploymentScreen::generate(const QString& serverId) {
  if (!m_service) return;
  const DeploymentServer server = m_service->server(serverId);
  QPointer<DeploymentScreen> self(this);
  const QString success =
      text("Link generated. Copy it or add it to your nodes.", "链接已生成，可复制或加入节点列表");
  // A retry goes straight to the service with only the id, as the choices were made in the earlier
  // attempt. The card is opened first so that the user sees the progress.
  if (server.canRetryGeneration()) {
    m_expanded.insert(serverId);
    refresh();
    run(m_service->retryGeneration(serverId), success);
    return;
  }
  if (!m_actions.chooseLink) return;
  SharedResult<std::optional<DeploymentLinkChoice>> choosing = m_actions.chooseLink(this, server);
  choosing.onDone([self, choosing, serverId, success] {
    // A cancelled dialog succeeds with an empty optional, so it has to be tested apart from a
    // failed one.
    if (!self || !self->m_service || choosing.isFailed() || !choosing.get()) return;
    const DeploymentLinkChoice choice = *choosing.get();
    // The device id and name stay empty unless the choice uses the local network, and generate
    // receives them either way.
    std::pair<QString, QString> device;
    if (choice.usesLocalNetwork && self->m_actions.sharingDevice) device = self->m_actions.sharingDevice();
    self->m_expanded.insert(serverId);
    self->refresh();
    self->run(self->m_service->generate(serverId, choice.name, choice.protocol, choice.port, device.first,
                                        device.second),
              success);
  });
}

void DeploymentScreen::logs(const QString& serverId) {
  if (!m_service) return;
  auto* dialog = new QDialog(this);
  dialog->setObjectName(QStringLiteral("deployment-log-dialog"));
  // Closing deletes the dialog, and with it the connections below, so each opening starts with a
  // new dialog and no old ones keep reading logs.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(dialog);
  auto* view = new QPlainTextEdit(dialog);
  view->setObjectName(QStringLiteral("deployment-log-text"));
  view->setReadOnly(true);
  view->setFixedSize(700, 380);
  QFont mono(QStringLiteral("JetBrains Mono"));
  mono.setPointSize(12);
  view->setFont(mono);
  view->setAccessibleName(text("Deployment log", "部署日志"));
  column->addWidget(view);
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* close = buttons->addButton(text("Close", "关闭"), QDialogButtonBox::RejectRole);
  close->setObjectName(QStringLiteral("deployment-log-close"));
  close->setAccessibleName(close->text());
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  column->addWidget(buttons);
  // The dialog follows the service, so a running operation's lines appear as they come.
  auto fill = [this, dialog, view, serverId] {
    // The record is looked up by id at each call instead of being captured, because the service's
    // list can change while the dialog is open. If the server has been removed, the last text
    // stays on screen.
    if (!m_service) return;
    const DeploymentServer* server = nullptr;
    for (const DeploymentServer& entry : m_service->servers()) {
      if (entry.id == serverId) server = &entry;
    }
    if (!server) return;
    dialog->setWindowTitle(server->name + QStringLiteral(" · ") + text("Deployment log", "部署日志"));
    const QString shown = server->log.isEmpty() ? text("No deployment log", "暂无部署日志") : server->log;
    // Setting the text resets the scroll position and the selection, so it is skipped when nothing
    // changed, for example when a general signal came from another server.
    if (view->toPlainText() != shown) view->setPlainText(shown);
  };
  auto fillFor = [fill, serverId](const QString& changedId) {
    if (changedId == serverId) fill();
  };
  // The general signal names no server and always refills; the other two carry an id and are
  // filtered by it. The dialog is the receiver, which ends the connections with it.
  connect(m_service.data(), &DeploymentService::changed, dialog, fill);
  connect(m_service.data(), &DeploymentService::serverChanged, dialog, fillFor);
  connect(m_service.data(), &DeploymentService::logAppended, dialog, fillFor);
  fill();
  // open returns at once and leaves the normal event loop running, so the service's signals go on
  // filling the log.
  dialog->open();
}

void DeploymentScreen::confirmHostKey(const QString& serverId) {
  // The signal can come again for a server whose question is still open; the set allows one
  // question per server at a time, while different servers can each have one.
  if (!m_service || m_askingHostKey.contains(serverId)) return;
  // The signal carries only the id, so both keys are read from the service. If the change is
  // already settled, there is nothing to ask.
  const std::optional<DeploymentHostKeyChange> change = m_service->hostKeyChange(serverId);
  if (!change) return;
  QString name;
  try {
    name = m_service->server(serverId).name;
  } catch (const std::exception&) {
    return;
  }
  // Both keys in full: the user compares them with what the server's
  // provider shows before trusting anything.
  ConfirmationTexts texts{
      text("SSH host key changed", "SSH 主机密钥已变化"),
      text("{name} presented another SSH host key than the one recorded for it. Unless you reinstalled the "
           "server or changed its keys, someone may be intercepting the connection: do not trust the new "
           "key.\n\nRecorded key: {old}\nKey presented now: {new}",
           "{name} 出示的 SSH 主机密钥与已记录的不同。若你没有重装服务器或更换其密钥，连接可能正被他人截取，"
           "请勿信任新密钥。\n\n已记录的密钥：{old}\n当前出示的密钥：{new}")
          .replace(QStringLiteral("{name}"), name)
          .replace(QStringLiteral("{old}"), change->recorded)
          .replace(QStringLiteral("{new}"), change->presented),
      text("Trust the new key", "信任新密钥")};
  // The id is noted before the dialog is shown, so that a signal arriving during the call already
  // finds it.
  m_askingHostKey.insert(serverId);
  QPointer<DeploymentScreen> self(this);
  SharedResult<bool> answer = showConfirmation(this, texts);
  // The presented key is captured by value, so the answer applies to exactly the key the user
  // read, even if the service has seen another one since.
  answer.onDone([self, answer, serverId, presented = change->presented] {
    if (!self) return;
    // Cleared ahead of the other exits: after a refusal or a failed dialog the question can be
    // asked again the next time the key is found changed.
    self->m_askingHostKey.remove(serverId);
    if (!self->m_service || answer.isFailed() || !answer.get()) return;
    // Accepting only stores the key. The operation that met the changed key is not repeated, which
    // is why the message asks the user to run it again.
    self->run(self->m_service->acceptHostKey(serverId, presented),
              self->text("New SSH host key saved. Run the operation again.",
                         "已保存新的 SSH 主机密钥，请重新操作。"));
  });
}

void DeploymentScreen::remove(const QString& serverId) {
  if (!m_service) return;
  ConfirmationTexts texts{
      text("Remove server", "移除服务器"),
      text("Remove the saved server and deployment credentials from this device. The remote "
           "service and imported nodes will remain.",
           "仅移除本机保存的服务器和部署凭据，远端服务及已导入的节点仍会保留。"),
      text("Remove", "移除")};
  QPointer<DeploymentScreen> self(this);
  SharedResult<bool> answer = showConfirmation(this, texts);
  answer.onDone([self, answer, serverId] {
    if (!self || !self->m_service || answer.isFailed() || !answer.get()) return;
    // The card is not taken away here. It goes when the service's list no longer holds the id and
    // refresh finds a different order.
    self->run(self->m_service->remove(serverId));
  });
}

}  // namespace zelk
