// Names from subscriptions, servers, files and other programs are shown as
// they are: every page and the dialogs that carry such names, filled with
// hostile ones, must show no label as rich text and every tooltip literally.
#include <algorithm>

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QLabel>
#include <QPointer>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolTip>

#include "app/shell/desktop_shell.h"
#include "app/shell/router.h"
#include "core/storage/box_store.h"
#include "features/node_groups/screens/node_group_dialog.h"
#include "features/nodes/models/node.h"
#include "features/nodes/screens/node_parameter_dialog.h"
#include "features/nodes/state/nodes_providers.h"
#include "features/nodes/views/node_link_actions.h"
#include "features/policy/models/policy.h"
#include "features/policy/views/rule_editor.h"
#include "tests/app/shell/filled_shell_fixture.h"
#include "ui/widgets/confirmation_dialog.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/plain_tooltip.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;

// The images and links point nowhere readable: a fault shows as a finding,
// not as a test that reads a device until it dies.
struct Hostile {
  const char* name;
  QString text;
};
const Hostile kHostile[] = {
    {"image", QStringLiteral("<img src=\"file:///nonexistent/zelk-walk.png\">img-node")},
    {"bold", QStringLiteral("<b>bold-node</b>")},
    {"link", QStringLiteral("<a href=\"file:///etc/passwd\">link-node</a>")},
    {"long", QStringLiteral("long-node ") + QString(5000, QLatin1Char('W'))},
    {"right-to-left override", QStringLiteral("\u202Ertl-node")},
    {"NUL", QStringLiteral("nul") + QChar(0) + QStringLiteral("-node")},
};

// What Qt makes of `text` where it decides by the text's look (tooltips,
// labels in their default format): markup that took effect, or nothing.
QString markupTakenFrom(const QString& text) {
  if (!Qt::mightBeRichText(text)) return {};
  QTextDocument document;
  document.setHtml(text);
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (fragment.charFormat().isImageFormat()) return QStringLiteral("an image");
      if (fragment.charFormat().isAnchor()) return QStringLiteral("a link");
      if (fragment.text().contains(QLatin1String("bold-node")) &&
          fragment.charFormat().fontWeight() > QFont::Normal &&
          !fragment.text().contains(QLatin1String("<b>")))
        return QStringLiteral("bold text from a name");
    }
  }
  const QString shown = document.toPlainText();
  for (const char* word : {"img-node", "link-node", "bold-node"}) {
    if (text.contains(QLatin1String(word)) && !shown.contains(QLatin1String(word)))
      return QStringLiteral("a name swallowed as markup");
  }
  return {};
}

QString describe(const QObject* object) {
  QString path;
  for (const QObject* o = object; o != nullptr; o = o->parent()) {
    if (!o->objectName().isEmpty()) {
      path = o->objectName() + (path.isEmpty() ? QString() : QStringLiteral("/") + path);
      break;
    }
  }
  return QString::fromLatin1(object->metaObject()->className()) + QStringLiteral(" in ") + path;
}

// Labels, tooltips, item tooltips and what a hover shows, under `root`.
struct Walk {
  QStringList faults;
  int namesSeen = 0;  // proof that the walk met the hostile names at all
  // Where the names must be met: a page, not the sidebar around it.
  const QWidget* scope = nullptr;

  void seen(const QWidget* widget, const QString& text) {
    if (text.contains(QLatin1String("-node")) &&
        (scope == nullptr || scope == widget || scope->isAncestorOf(widget)))
      ++namesSeen;
  }

  void check(const QWidget* widget, const QString& where, const QString& text) {
    seen(widget, text);
    const QString taken = markupTakenFrom(text);
    if (!taken.isEmpty())
      faults << where + QStringLiteral(": ") + taken + QStringLiteral(" in ") + text.left(120);
  }

  void hoverAt(QWidget* widget, QPoint at) {
    QToolTip::hideText();
    QHelpEvent event(QEvent::ToolTip, at, widget->mapToGlobal(at));
    QCoreApplication::sendEvent(widget, &event);
    if (QToolTip::isVisible()) check(widget, describe(widget) + QStringLiteral(" (hover)"), QToolTip::text());
  }

  void walk(QWidget* root) {
    // A hover can make or drop widgets (a row's buttons appear under the
    // pointer): each is held weakly and skipped once it is gone.
    QList<QPointer<QWidget>> widgets{root};
    for (QWidget* child : root->findChildren<QWidget*>()) widgets << child;
    for (const QPointer<QWidget>& held : widgets) {
      QWidget* widget = held.data();
      if (widget == nullptr) continue;
      if (auto* label = qobject_cast<QLabel*>(widget)) {
        const bool rich = label->textFormat() == Qt::RichText ||
                          (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
        if (rich)
          check(label, describe(label), label->text());
        else
          seen(label, label->text());
      }
      if (hasPlainToolTip(widget)) {
        seen(widget, widget->toolTip());
      } else {
        check(widget, describe(widget) + QStringLiteral(" (tooltip)"), widget->toolTip());
      }
      if (auto* view = qobject_cast<QAbstractItemView*>(widget); view && view->model()) {
        QAbstractItemModel* model = view->model();
        for (int row = 0; held && row < std::min(model->rowCount(), 200); ++row) {
          for (int column = 0; held && column < model->columnCount(); ++column) {
            const QModelIndex index = model->index(row, column);
            check(view, describe(view) + QStringLiteral(" (item tooltip)"),
                  index.data(Qt::ToolTipRole).toString());
            const QRect rect = view->visualRect(index);
            if (rect.isValid() && view->viewport()->rect().contains(rect.center()))
              hoverAt(view->viewport(), rect.center());
          }
        }
      }
      if (!held || !widget->isVisible() || widget->width() <= 0 || widget->height() <= 0) continue;
      // Painted rows (tables, cards) answer a hover by where it is: try along
      // the widget's height, at its left, middle and a quarter in.
      const int step = widget->height() > 64 ? 12 : std::max(1, widget->height() / 2);
      for (int y = step / 2; held && y < widget->height(); y += step) {
        for (int x : {widget->width() / 4, widget->width() / 2, 24}) {
          if (held && x < widget->width()) hoverAt(widget, {x, y});
        }
      }
    }
    QToolTip::hideText();
  }
};

class MarkupWalk : public test::FilledShellFixture {
 protected:
  void SetUp() override {
    FilledShellFixture::SetUp();
    seed();
    // The sidebar's card names the exit only while connected: a stand-in shows one.
    vm = &static_cast<test::FakeStatusCardVm&>(
        services.set<app::StatusCardVmSource>(std::make_unique<test::FakeStatusCardVm>()));
    app::StatusCardVm dashboard = vm->vm;
    dashboard.exitName = kHostile[0].text;
    vm->set(dashboard);
  }

  static Node hostileNode(std::int64_t id, const QString& name) {
    Node node;
    node.id = id;
    node.name = name;
    node.server = QStringLiteral("<b>bold-node</b>.example");
    node.port = 1080;
    node.protocol = NodeProtocol::socks5;
    node.link = QStringLiteral("socks5://10.1.0.%1:1080#n%1").arg(id);
    node.country = QStringLiteral("<img src=\"file:///nonexistent/zelk-walk.png\">");
    node.latencyMs = 80;
    return node;
  }

  // Every store the pages read, with the hostile names where outside text
  // goes: own nodes, a subscription's nodes, groups, a policy, per-application
  // rules and self-hosted servers.
  void seed() {
    std::vector<Node> all;
    std::vector<std::int64_t> subscribed;
    std::int64_t id = 1;
    for (const Hostile& h : kHostile) {
      nodes.push_back(hostileNode(id++, h.text));
      all.push_back(nodes.back());
    }
    for (const Hostile& h : kHostile) {
      all.push_back(hostileNode(id, h.text));
      subscribed.push_back(id++);
    }
    Json subscription = {{"id", 1},
                         {"name", kHostile[0].text.toStdString()},
                         {"url", "http://127.0.0.1:9/<b>bold-node</b>"},
                         {"auto_update_interval", 21600},
                         {"node_ids", subscribed},
                         {"updated_at", "2026-03-07T01:05:00Z"}};
    storeNodes(all, {subscription});

    std::vector<NodeGroup> groups;
    for (const Hostile& h : kHostile) {
      NodeGroup group;
      group.id = static_cast<std::int64_t>(groups.size()) + 1;
      group.name = h.text;
      group.nodeIds = {1, 2, 3, 7, 8};
      groups.push_back(group);
    }
    storeGroups(groups);

    policy.id = 1001;
    policy.name = kHostile[1].text;
    policy.description = kHostile[2].text;
    policy.emoji = QStringLiteral("<b>");
    for (const Hostile& h : kHostile)
      policy.rules.push_back(Rule(RuleType::domain, h.text, RuleAction::proxy));
    storePolicies({policy});

    std::vector<ProcessRule> rules;
    for (const Hostile& h : kHostile) {
      rules.emplace_back(h.text, RuleMatchType::processName, h.text, process_rules::RuleAction::proxy, h.text,
                         std::nullopt, std::nullopt, true, QStringLiteral("r%1").arg(rules.size()),
                         static_cast<std::int64_t>(rules.size()));
    }
    storeProcessRules(rules);

    std::vector<DeploymentServer> servers;
    for (const Hostile& h : kHostile) {
      DeploymentServer server;
      server.id = QStringLiteral("s%1").arg(servers.size());
      server.name = h.text;
      server.host = QStringLiteral("<b>bold-node</b>.example");
      server.username = h.text;
      server.password = QStringLiteral("secret");
      server.lastError = h.text;
      servers.push_back(server);
    }
    storeDeploymentServers(servers);
  }

  // The dialogs open over the shell's window.
  void walkDialogs(Walk& walk) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top->isVisible()) walk.walk(top);
    }
  }

  std::vector<Node> nodes;  // the own ones
  Policy policy;
};

TEST_F(MarkupWalk, EveryPageShowsHostileNamesAsPlainText) {
  Router& router = routerProvider(services);
  DesktopShell shell(services, router);
  showAndSettle(shell, {1280, 800});
  // The pages whose lists carry the seeded names.
  const QStringList listing = {"/nodes",  "/nodes?tab=subscriptions", "/node-groups",
                               "/policy", "/process-rules",           "/deployment"};
  for (const QString& location : walkLocations(router)) {
    SCOPED_TRACE(location.toStdString());
    ASSERT_TRUE(test::settle(router.go(location)));
    test::drainEvents();
    Walk walk;
    walk.scope = shell.currentPage();
    walk.walk(&shell);
    EXPECT_TRUE(walk.faults.isEmpty()) << walk.faults.join(QLatin1Char('\n')).toStdString();
    if (listing.contains(location)) {
      EXPECT_GT(walk.namesSeen, 0) << "the page showed none of the names";
    }
  }
}

TEST_F(MarkupWalk, DialogsShowHostileNamesAsPlainText) {
  Router& router = routerProvider(services);
  DesktopShell shell(services, router);
  showAndSettle(shell, {1280, 800});
  ASSERT_TRUE(test::settle(router.go(QStringLiteral("/nodes"))));
  test::drainEvents();
  QWidget* page = shell.currentPage();
  ASSERT_NE(page, nullptr);
  SubscriptionTestNavigation navigation;
  // Each dialog's answer is not waited for: the walk closes it.
  const std::function<void(QWidget*)> dialogs[] = {
      [&](QWidget* context) { const SharedResult<> shown = showNodeLinkQr(context, nodes[0]); },
      [&](QWidget* context) { const SharedResult<> shown = showNodeLinkQr(context, nodes[2]); },
      [&](QWidget* context) { const auto shown = showEditPolicyDialog(context, policy); },
      [&](QWidget* context) {
        const SharedResult<> shown =
            showEditNodeDialog(context, NodeStore::of(nodesProvider(services)), nodes[1]);
      },
      [&](QWidget* context) {
        const std::vector<NodeGroup> groups = nodeGroupsProvider(services).list();
        ASSERT_FALSE(groups.empty());
        const SharedResult<> shown =
            showNodeGroupDialog(context,
                                {nodeGroupsProvider(services), nodesProvider(services),
                                 subscriptionsProvider(services), navigation, [](const QString&) {}},
                                groups.front());
      },
      [&](QWidget* context) {
        const SharedResult<bool> shown = showConfirmation(
            context,
            {.title = kHostile[1].text, .message = kHostile[0].text, .confirmLabel = kHostile[2].text});
      },
  };
  int shown = 0;
  for (const auto& open : dialogs) {
    SCOPED_TRACE(shown++);
    open(page);
    test::drainEvents();
    Walk walk;
    walkDialogs(walk);
    EXPECT_TRUE(walk.faults.isEmpty()) << walk.faults.join(QLatin1Char('\n')).toStdString();
    EXPECT_GT(walk.namesSeen, 0) << "the dialog showed none of the names";
    for (ModalDialogHost* host : ModalDialogHost::openIn(page->window())) host->close();
    test::drainEvents();
  }
}

}  // namespace
}  // namespace zelk
