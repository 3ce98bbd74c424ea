/*
 * Shows the saved node groups as a page: a toolbar above a stack of four views, for loading,
 * failure, no groups and the table of cards. The constructor builds the widgets once and without
 * texts; retranslate() fills the texts in and ends in refresh(). A change of the groups, of the
 * current group id or of the nodes runs refresh() again, which picks the view and brings the cards
 * in line with the data. A card's buttons lead to useGroup(), the group dialog or confirmDelete().
 * Using and deleting run as coroutines that may outlast the page, so they hold it by QPointer and
 * test it after waiting.
 */
#include "features/node_groups/screens/node_groups_screen.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/base/error_text.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/mihomo/user_error_text.h"
#include "features/node_groups/views/node_group_card.h"
#include "features/nodes/views/nodes_page_parts.h"
#include "ui/theme/theme.h"
#include "ui/widgets/confirmation_dialog.h"
#include "ui/widgets/desktop_toolbar.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/toolbar_button.h"

namespace zelk {

namespace {

// Private Use Area code points: they have a shape only in the icon font, so a widget that shows
// one must also set AppTheme::iconFont.
constexpr char32_t kGroupsRefreshGlyph = 0xE5D5;
constexpr char32_t kGroupsNewGlyph = 0xE145;
constexpr char32_t kGroupsEmptyGlyph = 0xE53B;  // layers-ish
constexpr char32_t kGroupsErrorGlyph = 0xE000;

QLabel* groupsGlyph(QWidget* parent, char32_t glyph, const char* color) {
  auto* label = new QLabel(AppTheme::icon(glyph), parent);
  label->setFont(AppTheme::iconFont(40));
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(color)));
  return label;
}

}  // namespace

// The order matters at the end: retranslate() looks up children by object name and goes on into
// refresh(), so it has to come after all the widgets exist.
NodeGroupsScreen::NodeGroupsScreen(NodeGroupsScreenInputs inputs, QWidget* parent)
    : QWidget(parent), m_in(std::move(inputs)) {
  setObjectName(QStringLiteral("node-groups-page"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  m_counts = new QLabel(this);
  m_counts->setObjectName(QStringLiteral("node-groups-count"));
  m_counts->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
  m_refresh = new ToolbarButton(QString(), kGroupsRefreshGlyph, [this] { m_in.groups.refresh(); });
  m_refresh->setObjectName(QStringLiteral("node-groups-refresh"));
  // Shared by the toolbar button and the button of the empty view. nullopt asks for a new group;
  // without a showGroupDialog function a press does nothing.
  const auto openNew = [this] {
    if (m_in.showGroupDialog) m_in.showGroupDialog(this, std::nullopt);
  };
  m_new = new ToolbarButton(QString(), kGroupsNewGlyph, openNew);
  m_new->setObjectName(QStringLiteral("node-groups-new"));
  m_toolbar = new DesktopToolbar(QString(), FeatureHelpTopic::nodeGroups, {m_counts, m_refresh, m_new}, this);
  m_toolbar->setObjectName(QStringLiteral("pageToolbar"));
  column->addWidget(m_toolbar);

  m_body = new QStackedWidget(this);
  m_loading = new QWidget(m_body);
  m_loading->setObjectName(QStringLiteral("node-groups-loading"));
  auto* loadingColumn = new QVBoxLayout(m_loading);
  loadingColumn->addStretch(1);
  loadingColumn->addWidget(new BusySpinner(22, m_loading), 0, Qt::AlignCenter);
  loadingColumn->addStretch(1);

  m_error = new QWidget(m_body);
  m_error->setObjectName(QStringLiteral("node-groups-error"));
  auto* errorColumn = new QVBoxLayout(m_error);
  errorColumn->addStretch(1);
  errorColumn->addWidget(groupsGlyph(m_error, kGroupsErrorGlyph, "#EF4444"));
  m_errorText = new QLabel(m_error);
  m_errorText->setObjectName(QStringLiteral("node-groups-error-text"));
  // Error texts may contain angle brackets; plain text keeps QLabel from reading them as markup.
  m_errorText->setTextFormat(Qt::PlainText);
  m_errorText->setWordWrap(true);
  m_errorText->setAlignment(Qt::AlignCenter);
  m_errorText->setMaximumWidth(480);
  // Centred by stretches, not by an alignment: an aligned item gets the
  // height of its one-line size, and a long error was cut off above and below.
  auto* errorRow = new QHBoxLayout;
  errorRow->addStretch(1);
  // The large stretch gives the label nearly the whole row until its 480 px cap. In a row of 800
  // px it takes 480 and the two outer stretches share the other 320; in one of 400 px it takes
  // about 392 and wraps.
  errorRow->addWidget(m_errorText, 100);
  errorRow->addStretch(1);
  errorColumn->addLayout(errorRow);
  auto* retry = new QPushButton(m_error);
  retry->setObjectName(QStringLiteral("node-groups-retry"));
  connect(retry, &QPushButton::clicked, this, [this] { m_in.groups.refresh(); });
  errorColumn->addWidget(retry, 0, Qt::AlignHCenter);
  errorColumn->addStretch(1);

  m_empty = new QWidget(m_body);
  m_empty->setObjectName(QStringLiteral("node-groups-empty"));
  auto* emptyColumn = new QVBoxLayout(m_empty);
  emptyColumn->addStretch(1);
  emptyColumn->addWidget(groupsGlyph(m_empty, kGroupsEmptyGlyph, "#5A6478"));
  auto* emptyTitle = new QLabel(m_empty);
  emptyTitle->setObjectName(QStringLiteral("node-groups-empty-title"));
  emptyTitle->setAlignment(Qt::AlignCenter);
  emptyTitle->setStyleSheet(QStringLiteral("color: #E5E7EB; font-size: 15px; font-weight: 600;"));
  auto* emptyText = new QLabel(m_empty);
  emptyText->setObjectName(QStringLiteral("node-groups-empty-text"));
  emptyText->setAlignment(Qt::AlignCenter);
  emptyText->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
  auto* emptyNew = new QPushButton(m_empty);
  emptyNew->setObjectName(QStringLiteral("node-groups-empty-new"));
  connect(emptyNew, &QPushButton::clicked, this, openNew);
  emptyColumn->addWidget(emptyTitle);
  emptyColumn->addWidget(emptyText);
  emptyColumn->addWidget(emptyNew, 0, Qt::AlignHCenter);
  emptyColumn->addStretch(1);

  m_list = new QScrollArea(m_body);
  m_list->setObjectName(QStringLiteral("node-group-list-frame"));
  m_list->setWidgetResizable(true);
  m_list->setFrameShape(QFrame::NoFrame);
  m_rows = new QWidget(m_list);
  // The table follows the width of the view, but no further down than this minimum; below it the
  // area scrolls sideways instead of squeezing the columns.
  m_rows->setMinimumWidth(NodeGroupColumns::kMinTableWidth);
  auto* table = new QVBoxLayout(m_rows);
  table->setContentsMargins(16, 12, 16, 12);
  table->setSpacing(0);
  auto* header = new QWidget(m_rows);
  header->setObjectName(QStringLiteral("node-group-list-header"));
  auto* headerRow = new QHBoxLayout(header);
  // The same left and right margins and zero spacing as the row inside NodeGroupCard, so that the
  // headings stand over their columns.
  headerRow->setContentsMargins(16, 8, 12, 8);
  headerRow->setSpacing(0);
  // In the column order of the card's row and of the texts in retranslate(); change all three
  // together. -1 marks the countries column, which has no fixed width and takes what the others
  // leave.
  const int widths[] = {NodeGroupColumns::kName, NodeGroupColumns::kNodes, NodeGroupColumns::kStrategy, -1,
                        NodeGroupColumns::kActions};
  for (int i = 0; i < 5; ++i) {
    auto* label = new QLabel(header);
    label->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px; font-weight: 600;"));
    if (widths[i] > 0) {
      label->setFixedWidth(widths[i]);
    } else {
      label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    if (i == 4) label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    headerRow->addWidget(label);
    m_headerLabels.push_back(label);
  }
  table->addWidget(header);
  auto* divider = new QFrame(m_rows);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: #262C3A; border: none;"));
  table->addWidget(divider);
  // The cards get a layout of their own, apart from header and divider, because refresh() compares
  // that layout item by item with m_cards.
  auto* cards = new QWidget(m_rows);
  m_rowLayout = new QVBoxLayout(cards);
  m_rowLayout->setContentsMargins(0, 0, 0, 0);
  m_rowLayout->setSpacing(0);
  table->addWidget(cards);
  table->addStretch(1);
  m_list->setWidget(m_rows);

  m_body->addWidget(m_loading);
  m_body->addWidget(m_error);
  m_body->addWidget(m_empty);
  m_body->addWidget(m_list);
  column->addWidget(m_body, 1);

  // Three sources feed one table: the groups give the rows, the current id the highlight, the
  // nodes the member counts and flags. With `this` as receiver, Qt drops the connections when the
  // page is destroyed.
  connect(&m_in.groups.groups(), &StateNotifier::changed, this, &NodeGroupsScreen::refresh);
  connect(&m_in.groups.currentGroupId(), &StateNotifier::changed, this, &NodeGroupsScreen::refresh);
  connect(&m_in.nodes.nodes(), &StateNotifier::changed, this, &NodeGroupsScreen::refresh);
  retranslate();
}

QString NodeGroupsScreen::text(const char* english, const char* chinese) const {
  return DesktopI18nContext::tr(this, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

void NodeGroupsScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retranslate();
}

// The findChild results are used unchecked, so the object names here must stay equal to those set
// in the constructor.
void NodeGroupsScreen::retranslate() {
  m_toolbar->setTitle(DesktopI18nContext::trKey(this, QStringLiteral("nav.nodeGroups")));
  m_refresh->setLabel(text("Refresh", "刷新"));
  m_new->setLabel(text("New group", "新建节点组"));
  m_refresh->setAccessibleName(m_refresh->text());
  m_new->setAccessibleName(m_new->text());
  auto* retry = m_error->findChild<QPushButton*>(QStringLiteral("node-groups-retry"));
  retry->setText(text("Retry", "重试"));
  retry->setAccessibleName(retry->text());
  m_empty->findChild<QLabel*>(QStringLiteral("node-groups-empty-title"))
      ->setText(text("No node groups", "暂无节点组"));
  m_empty->findChild<QLabel*>(QStringLiteral("node-groups-empty-text"))
      ->setText(text("Group nodes for automatic selection or failover.",
                     "把多个节点编组，根据策略自动选择 / 主备切换"));
  auto* emptyNew = m_empty->findChild<QPushButton*>(QStringLiteral("node-groups-empty-new"));
  emptyNew->setText(text("New group", "新建节点组"));
  emptyNew->setAccessibleName(emptyNew->text());
  const QString headers[] = {text("Group name", "组名称"), text("Nodes", "节点数"),
                             text("Distribution strategy", "分发策略"), text("Countries", "节点国家"),
                             text("Actions", "操作")};
  for (std::size_t i = 0; i < m_headerLabels.size(); ++i) m_headerLabels[i]->setText(headers[i]);
  // The count and the error message mix translated words with data, so they are composed in
  // refresh() and need another run after a language change.
  refresh();
}

// Null when no card shows `id`. A card whose group has no id never matches, since an empty
// optional is unequal to any number.
NodeGroupCard* NodeGroupsScreen::card(std::int64_t id) const {
  for (NodeGroupCard* card : m_cards) {
    if (card->group().id == id) return card;
  }
  return nullptr;
}

// The checks run in a fixed order: loading, then error, then the list itself, so value.value() is
// read for the rows only once both are ruled out. Returning early while loading or on an error
// leaves m_cards and their layout alone, and the next good value finds the same cards to reuse.
void NodeGroupsScreen::refresh() {
  const NodeGroupsValue& value = m_in.groups.groups().value();
  const int count = value.hasData() ? int(value.value().size()) : 0;
  m_counts->setText(text("Total", "共") + QLatin1Char(' ') + QString::number(count));
  m_counts->setAccessibleName(m_counts->text());
  if (value.isLoading()) {
    m_body->setCurrentWidget(m_loading);
    return;
  }
  if (value.hasError()) {
    m_errorText->setText(text("Failed to load", "加载失败") + QStringLiteral(": ") + value.errorText());
    m_body->setCurrentWidget(m_error);
    return;
  }
  if (value.value().empty()) {
    m_body->setCurrentWidget(m_empty);
    return;
  }
  m_body->setCurrentWidget(m_list);
  // Cards are kept by group id and changed in place, so that a change of the
  // nodes, the groups or the current group leaves the keyboard focus where it
  // was; only cards of groups gone leave, and the order is redone only when
  // it changed.
  std::vector<NodeGroupCard*> old = std::move(m_cards);
  // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly
  // before being filled again.
  m_cards.clear();
  const std::vector<Node> nodes = m_in.nodes.list();
  const std::optional<std::int64_t> currentId = m_in.groups.currentGroupId().value();
  // With cards 1, 2, 3 and new groups 3, 1, 4: cards 3 and 1 are updated and cleared from `old`, 4
  // is made, and 2 is left in `old` to be removed below. The layout then holds 1, 3 against 3, 1,
  // 4 and is filled anew.
  for (const NodeGroup& group : value.value()) {
    // Two empty optionals compare equal, so without the has_value() test an unsaved group would
    // count as current whenever no group is.
    const bool current = group.id.has_value() && group.id == currentId;
    NodeGroupCard* card = nullptr;
    if (group.id) {
      // Entries already taken are null, so a card is reused at most once even if an id came up
      // twice.
      const auto kept = std::find_if(old.begin(), old.end(), [&group](const NodeGroupCard* c) {
        return c != nullptr && c->group().id == group.id;
      });
      if (kept != old.end()) {
        card = *kept;
        *kept = nullptr;
        card->setGroup(group, current, nodes);
      }
    }
    if (card == nullptr) {
      // The actions read the group the card shows when pressed, not the one it was made with.
      auto* made = new NodeGroupCard(group, current, nodes, {}, {}, {}, m_rows);
      QPointer<NodeGroupCard> self(made);
      // Set after construction because the actions need a pointer to the finished card.
      made->setActions(
          [this, self] {
            if (self) useGroup(self->group());
          },
          [this, self] {
            if (self && m_in.showGroupDialog) m_in.showGroupDialog(this, self->group());
          },
          [this, self] {
            if (self) confirmDelete(self->group());
          });
      card = made;
    }
    m_cards.push_back(card);
  }
  for (NodeGroupCard* gone : old) {
    if (gone == nullptr) continue;
    m_rowLayout->removeWidget(gone);
    // Leaving the layout does not hide a widget, and deleteLater() keeps it alive until the event
    // loop runs, so that a call still active in the card can finish. Clearing the object name
    // keeps a lookup by id from finding the outgoing card meanwhile.
    gone->hide();
    gone->setObjectName(QString());
    gone->deleteLater();
  }
  bool sameOrder = m_rowLayout->count() == int(m_cards.size());
  for (int i = 0; sameOrder && i < m_rowLayout->count(); ++i)
    sameOrder = m_rowLayout->itemAt(i)->widget() == m_cards[std::size_t(i)];
  // Deleting the layout items frees only the items; the cards stay alive with their parent and are
  // added again in the new order.
  if (!sameOrder) {
    while (QLayoutItem* item = m_rowLayout->takeAt(0)) delete item;
    for (NodeGroupCard* card : m_cards) m_rowLayout->addWidget(card);
  }
}

// The task is not awaited: a QCoro task starts at once and carries on after its handle is dropped.
void NodeGroupsScreen::useGroup(const NodeGroup& group) {
  useRun(QPointer<NodeGroupsScreen>(this), m_in, group);
}

// Static, with parameters by value, so that they live in the coroutine's frame and not in a page
// or card that may go during the wait. Exceptions end here, since nobody awaits the task to
// receive them.
QCoro::Task<> NodeGroupsScreen::useRun(QPointer<NodeGroupsScreen> self, NodeGroupsScreenInputs in,
                                       NodeGroup group) {
  try {
    auto selecting = in.selectGroup(group);
    co_await selecting;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (self) {
      NoticeHost::showNotice(self, self->text("Unable to use group", "选择节点组失败") +
                                       QStringLiteral(": ") + userErrorText(error));
    }
    co_return;
  }
  // Navigates only after a successful selection and while the page still exists; a user who has
  // left it meanwhile is not pulled to another page.
  if (self && in.navigate) in.navigate(QStringLiteral("/home"));
}

void NodeGroupsScreen::confirmDelete(const NodeGroup& group) {
  deleteRun(QPointer<NodeGroupsScreen>(this), &m_in.groups, group);
}

// Uses the page up to the confirmation and not after it: from then on it needs only `groups`,
// which must outlive the deletion, and what was taken beforehand.
QCoro::Task<> NodeGroupsScreen::deleteRun(QPointer<NodeGroupsScreen> self, NodeGroupsNotifier* groups,
                                          NodeGroup group) {
  // The window's notice area, taken now: a failure shows even after the page was left.
  QPointer<NoticeHost> notices = NoticeHost::of(self);
  // Translated before the first wait, because text() needs the page and the failure may come after
  // it is gone.
  const QString failed = self->text("Delete failed", "删除失败");
  auto asking = showConfirmation(self, {self->text("Delete node group", "删除节点组"),
                                        self->text("Delete", "确定要删除") + QString::fromUtf8(" 「") +
                                            group.name + QString::fromUtf8("」?"),
                                        self->text("Delete", "删除")});
  const bool yes = co_await asking;
  // Nothing is deleted when the user declines, when the group was never given an id, or when the
  // page went away while the question was open.
  if (!yes || !group.id || !self) co_return;
  try {
    auto removing = groups->deleteGroup(*group.id);
    co_await removing;
  } catch (...) {
    if (notices) notices->show(failed + QStringLiteral(": ") + userErrorText(std::current_exception()));
  }
}

}  // namespace zelk
