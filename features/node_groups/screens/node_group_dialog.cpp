/*
 * Lets the user name a node group, choose its strategy and members, and save it. NodeGroupDialog
 * holds the selection as an ordered list of ids; its toggles edit that list and call rebuild(),
 * which passes the sections and the picked ids down to NodeGroupMemberList. The list reports ticks
 * and clicks back through its Actions and decides nothing itself. To stay quick with thousands of
 * nodes it works out a Slot for each row but, in long lists, makes widgets only near the view and
 * recycles them while scrolling. submit() checks the input and starts saveRun(), which waits for
 * the groups notifier.
 */
#include "features/node_groups/screens/node_group_dialog.h"

#include <algorithm>
#include <limits>

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/base/error_text.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/nodes/models/node_probe_url.h"
#include "features/nodes/views/node_cells.h"
#include "features/nodes/views/node_group_strategy_texts.h"
#include "features/nodes/views/nodes_page_parts.h"
#include "ui/theme/text_scale.h"
#include "ui/theme/theme.h"
#include "ui/widgets/desktop_toolbar.h"
#include "ui/widgets/dialog_buttons.h"
#include "ui/widgets/feature_help_button.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/plain_tooltip.h"
#include "ui/widgets/busy_spinner.h"

namespace zelk {

namespace {

constexpr char32_t kGroupDialogGlyph = 0xE53B;
constexpr char32_t kGroupDialogClose = 0xE5CD;
constexpr char32_t kAdvancedOpenGlyph = 0xE5CE;    // expand_less
constexpr char32_t kAdvancedClosedGlyph = 0xE5CF;  // expand_more

QString groupText(const QObject* context, const char* en, const char* zh) {
  return DesktopI18nContext::tr(context, QString::fromUtf8(en), QString::fromUtf8(zh));
}

// A flat button whose words wrap within its width: the long hint of a
// subscription not yet tested never widens the member list past its view
// (which hid every section's counter and each member's address).
class WrappingTextButton final : public QPushButton {
 public:
  using QPushButton::QPushButton;
  // The width is the same whatever the text says, and the height is the minimum set by the owner.
  // memberRowHeightFor() takes its value from here, since the button has no height that depends on
  // width.
  QSize sizeHint() const override { return {kNarrowest, minimumHeight()}; }
  QSize minimumSizeHint() const override { return {kNarrowest, minimumHeight()}; }

 protected:
  // The base class is not called, because QPushButton draws its text without wrapping. This also
  // means that no frame or focus mark is painted.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(isEnabled() ? QColor(0x8A94A8) : QColor(0x5A6478));
    painter.setFont(font());
    painter.drawText(rect().adjusted(kPadding, kPadding, -kPadding, -kPadding),
                     Qt::AlignCenter | Qt::TextWordWrap, text());
  }

 private:
  static constexpr int kNarrowest = 120;
  static constexpr int kPadding = 12;
};

QLabel* smallLabel(QWidget* parent, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
  return label;
}

// The ids come out in display order: section by section, and within a section in member order.
std::vector<std::int64_t> memberIdsOf(const std::vector<NodeGroupMemberSection>& sections) {
  std::vector<std::int64_t> ids;
  for (const NodeGroupMemberSection& section : sections) {
    for (const Node& node : section.members) ids.push_back(node.id);
  }
  return ids;
}

QString elide(const QLabel* label, const QString& text, int width) {
  // The floor of 20 pixels leaves room for some text even if a caller passes a tiny or negative
  // width.
  return QFontMetrics(label->font()).elidedText(text, Qt::ElideRight, std::max(20, width));
}

}  // namespace

// Reads an optional sign and plain digits that fit 32 bits, and gives the fallback for everything
// else. " 300 " yields 300 and "-5" yields -5, while "", "+", "3e2" and "3000000000" yield the
// fallback.
std::int64_t nodeGroupWholeNumber(const QString& text, std::int64_t fallback) {
  const QString t = text.trimmed();
  // At most twelve characters remain after this check, far within what toLongLong() can hold, so
  // the 32-bit range below is the limit that decides.
  if (t.isEmpty() || t.size() > 12) return fallback;
  int start = (t[0] == u'+' || t[0] == u'-') ? 1 : 0;
  if (start == t.size()) return fallback;
  for (int i = start; i < t.size(); ++i) {
    // Compared with the ASCII digits directly, because QChar::isDigit() would also accept the
    // digits of other scripts.
    if (t[i] < u'0' || t[i] > u'9') return fallback;
  }
  bool ok = false;
  const qlonglong value = t.toLongLong(&ok);
  if (!ok || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return fallback;
  }
  return value;
}

// ---- member list ----

namespace {

// The rows' thin dividers, painted between them rather than made widgets.
class NodeGroupMemberCanvas final : public QWidget {
 public:
  using QWidget::QWidget;
  // Positions in canvas pixels, filled by placeRows(). The binary search in paintEvent() relies on
  // their ascending order.
  std::vector<int> dividers;  // ascending

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    const QRect area = event->rect();
    // Paints just the lines inside the exposed area, which matters for a canvas thousands of rows
    // tall. With dividers at 40, 81 and 122 and an area from 50 to 100, the search starts at 81
    // and the loop stops before 122.
    for (auto it = std::lower_bound(dividers.begin(), dividers.end(), area.top());
         it != dividers.end() && *it <= area.bottom(); ++it) {
      painter.fillRect(0, *it, width(), 1, QColor(0x262C3A));
    }
  }
};

// The flag emoji drawn once per country and then shown as a picture: laying
// out a colour emoji decodes its bitmap from the font every time, which was
// most of the cost of making a row.
QPixmap memberFlagPicture(const QString& country, const QFont& font, qreal ratio) {
  static QHash<QString, QPixmap> pictures;
  // The picture is exact to the pixel, so the font and the screen's scale are part of the key. A
  // window moved to a screen with another scale gets a picture of its own.
  const QString key = country + QLatin1Char('|') + font.key() + QLatin1Char('|') + QString::number(ratio);
  if (const auto it = pictures.constFind(key); it != pictures.constEnd()) return *it;
  const QString emoji = flagEmoji(country);
  QPixmap picture;
  if (!emoji.isEmpty()) {
    const QFontMetrics metrics(font);
    // A font may report no width for the emoji. At least one pixel keeps the pixmap valid, since
    // QPainter cannot draw on an empty one.
    const QSize size(std::max(1, metrics.horizontalAdvance(emoji)), metrics.height());
    // The pixmap is sized in device pixels while the drawing below stays in logical ones: a flag
    // of 20 by 16 at a ratio of 2 gets a pixmap of 40 by 32.
    picture = QPixmap(size * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setFont(font);
    painter.drawText(QRect(QPoint(0, 0), size), Qt::AlignCenter, emoji);
  }
  // A few hundred countries at most; the bound only guards against fonts
  // and scales changing without end.
  if (pictures.size() > 1024) pictures.clear();
  // An empty picture is stored too, so a country that yields no emoji is looked up once and then
  // answered from the cache.
  pictures.insert(key, picture);
  return picture;
}

// Identifies a source from one update to the next and also ends up in object names. The word
// cannot collide with a subscription, whose key is a number.
QString memberSectionKey(const NodeGroupMemberSection& section) {
  return section.subscription ? QString::number(section.subscription->id) : QStringLiteral("mine");
}

int memberRowHeightFor(const QWidget* widget, int width) {
  return widget->hasHeightForWidth() ? widget->heightForWidth(width) : widget->sizeHint().height();
}

// Out of sight and unnamed at once, deleted later: it may be the sender of
// the signal being handled right now.
void retireMemberWidget(QWidget* widget) {
  if (widget == nullptr) return;
  widget->hide();
  widget->setObjectName(QString());
  // The children lose their names as well. Until the deferred deletion happens, a search by object
  // name could otherwise return a retired tick box instead of its replacement.
  for (QObject* child : widget->findChildren<QObject*>()) child->setObjectName(QString());
  widget->deleteLater();
}

}  // namespace

// The pointers do not own their widgets, which are children of the canvas. Dropping this struct
// alone would leave them on screen, so keepSectionRows() retires the header and the test button
// first; the tick, title and counter go with the header.
struct NodeGroupMemberList::SectionRow {
  QString key;
  QWidget* header = nullptr;
  QCheckBox* tick = nullptr;
  QLabel* title = nullptr;
  QLabel* counter = nullptr;
  QString shownTitle;
  QPushButton* test = nullptr;  // a subscription without members
};

// One reusable row. Its widgets are children of the canvas and serve one node after another. The
// shown values record what the labels hold now, so that fillMember() can skip elision, tooltips
// and pictures that have not changed.
struct NodeGroupMemberList::MemberRow {
  QWidget* row = nullptr;
  QCheckBox* box = nullptr;
  QLabel* flag = nullptr;
  QLabel* name = nullptr;
  QLabel* host = nullptr;
  NodeGroupLatencies* latencies = nullptr;
  // Optional so that a row never filled differs from one showing a node with an empty name.
  // fillMember() also takes the missing value as the sign that the flag has to be set for the
  // first time.
  std::optional<QString> shownName;
  QString shownCountry;
  QString shownHost;
};

NodeGroupMemberList::NodeGroupMemberList(Actions actions, QWidget* parent)
    : QFrame(parent), m_actions(std::move(actions)) {
  setObjectName(QStringLiteral("node-group-member-list"));
  // The member rows' looks live here, once, rather than in a style sheet of each row.
  setStyleSheet(
      QStringLiteral("QFrame#node-group-member-list { border: 1px solid #262C3A; border-radius: 8px; }"
                     " QLabel[memberText=\"name\"] { color: #E5E7EB; font-size: 13px; }"
                     " QLabel[memberText=\"host\"] { color: #5A6478; }"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(1, 1, 1, 1);
  m_hint = new QLabel(this);
  m_hint->setAlignment(Qt::AlignCenter);
  m_hint->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px; padding: 24px;"));
  column->addWidget(m_hint);
  m_scroll = new QScrollArea(this);
  m_scroll->setObjectName(QStringLiteral("node-group-member-scroll"));
  m_scroll->setWidgetResizable(true);
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_rows = new NodeGroupMemberCanvas(m_scroll);
  // Watched for changes of width, which alter every row's geometry; the viewport is watched below
  // because its height decides how many rows are needed.
  m_rows->installEventFilter(this);
  m_scroll->setWidget(m_rows);
  m_scroll->viewport()->installEventFilter(this);
  connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { materialize(false); });
  column->addWidget(m_scroll);
}

NodeGroupMemberList::~NodeGroupMemberList() = default;

void NodeGroupMemberList::update(std::vector<NodeGroupMemberSection> sections,
                                 std::vector<std::int64_t> chosen, bool enabled) {
  // Wrapping the sections in a new pointer makes them count as changed, so this overload goes
  // through the full update even if the contents are equal.
  update(std::make_shared<const std::vector<NodeGroupMemberSection>>(std::move(sections)), std::move(chosen),
         enabled);
}

void NodeGroupMemberList::update(std::shared_ptr<const std::vector<NodeGroupMemberSection>> sections,
                                 std::vector<std::int64_t> chosen, bool enabled) {
  // The same sections as last time (a tick): only the states change, the
  // rows stay where they are.
  const bool sameSections = sections == m_sections;
  m_sections = sections ? std::move(sections) : std::make_shared<const std::vector<NodeGroupMemberSection>>();
  m_enabled = enabled;
  m_picked = std::unordered_set<std::int64_t>(chosen.begin(), chosen.end());
  m_hint->setText(groupText(this, "Add nodes on the Nodes page first", "请先在「节点」页添加节点"));
  m_hint->setVisible((*m_sections).empty());
  m_scroll->setVisible(!(*m_sections).empty());

  // Section rows are kept by their source; those of sources gone leave.
  if (!sameSections) keepSectionRows();
  std::unordered_set<std::int64_t> offered;
  for (std::size_t s = 0; s < (*m_sections).size(); ++s) {
    int count = 0;
    for (const Node& node : (*m_sections)[s].members) {
      if (!sameSections) offered.insert(node.id);
      count += m_picked.count(node.id) ? 1 : 0;
    }
    // This creates the headers and test buttons and sets their texts, so it must run before
    // placeRows() measures them.
    updateSection(*m_sectionRows[s], s, count);
  }
  if (!sameSections) {
    // The ids are gathered first because dropMember() erases from the map being walked here.
    std::vector<std::int64_t> gone;
    for (const auto& [id, row] : m_liveMembers) {
      if (!offered.count(id)) gone.push_back(id);
    }
    for (const std::int64_t id : gone) dropMember(id);
  }
  if (!sameSections) placeRows();
  // Needed even after a plain tick, since it refills the visible rows with the new checked and
  // enabled states. New sections also force the tab order to be rebuilt.
  materialize(!sameSections);
}

// Matches rows to sections by key, so a header keeps its widgets when sources are added, removed
// or reordered. The new list follows the order of the sections; whatever is left in the old one
// belongs to sources that are gone.
void NodeGroupMemberList::keepSectionRows() {
  std::vector<std::unique_ptr<SectionRow>> kept;
  kept.reserve((*m_sections).size());
  for (const NodeGroupMemberSection& section : (*m_sections)) {
    const QString key = memberSectionKey(section);
    std::unique_ptr<SectionRow> row;
    for (auto& old : m_sectionRows) {
      if (old && old->key == key) {
        row = std::move(old);
        break;
      }
    }
    if (!row) {
      row = std::make_unique<SectionRow>();
      row->key = key;
    }
    kept.push_back(std::move(row));
  }
  for (auto& old : m_sectionRows) {
    // Rows carried over were moved out and left null entries behind. Retiring those as well would
    // dereference a null pointer.
    if (!old) continue;
    retireMemberWidget(old->header);
    retireMemberWidget(old->test);
  }
  m_sectionRows = std::move(kept);
}

// Creates the header on the first call and just refreshes it on later ones. The section at the
// index must be the one this row was matched to in keepSectionRows().
void NodeGroupMemberList::updateSection(SectionRow& row, std::size_t index, int chosenCount) {
  const NodeGroupMemberSection& section = (*m_sections)[index];
  if (row.header == nullptr) {
    row.header = new QWidget(m_rows);
    row.header->setObjectName(QStringLiteral("node-group-source-") + row.key);
    row.header->setStyleSheet(QStringLiteral("background: rgba(255,255,255,0.03);"));
    auto* headerRow = new QHBoxLayout(row.header);
    headerRow->setContentsMargins(10, 6, 12, 6);
    row.tick = new QCheckBox(row.header);
    row.tick->setObjectName(QStringLiteral("node-group-source-select-") + row.key);
    // Qt's own click cycle can pass through the partial state. The dialog answers a toggle with a
    // rebuild that sets the box from the counts again, so the state left by the click is not what
    // decides.
    row.tick->setTristate(true);
    // Every change of state, not only a click: a screen reader's toggle
    // action changes the box without clicking it. The updates set its state
    // with its signals blocked.
    connect(row.tick, &QCheckBox::stateChanged, this, [this, key = row.key] {
      if (!m_enabled || !m_actions.toggleSection) return;
      for (std::size_t i = 0; i < m_sectionRows.size() && i < (*m_sections).size(); ++i) {
        if (m_sectionRows[i]->key != key) continue;
        // Copied, because the callback can lead back into update(), which may release the sections
        // that a reference would point into.
        const NodeGroupMemberSection picked = (*m_sections)[i];
        m_actions.toggleSection(picked);
        return;
      }
    });
    row.title = new QLabel(row.header);
    row.title->setTextFormat(Qt::PlainText);
    row.title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row.title->setStyleSheet(QStringLiteral("color: #E5E7EB; font-size: 13px; font-weight: 600;"));
    row.counter = smallLabel(row.header, QString());
    row.counter->setObjectName(QStringLiteral("node-group-source-count-") + row.key);
    headerRow->addWidget(row.tick);
    headerRow->addWidget(row.title, 1);
    headerRow->addWidget(row.counter);
    row.header->show();
  }
  const int members = int(section.members.size());
  {
    // Without the blocker, setting the state here would emit stateChanged and toggle the whole
    // section from inside an update.
    const QSignalBlocker quiet(row.tick);
    // Testing for zero first makes an empty section, 0 of 0, show as unchecked rather than
    // checked. Two of five gives the partial state.
    row.tick->setCheckState(chosenCount == 0         ? Qt::Unchecked
                            : chosenCount == members ? Qt::Checked
                                                     : Qt::PartiallyChecked);
  }
  row.tick->setEnabled(m_enabled && members > 0);
  const QString title = section.subscription ? groupText(this, "Subscriptions", "订阅节点") +
                                                   QStringLiteral(" · ") + section.subscription->name
                                             : groupText(this, "My nodes", "我的节点");
  if (title != row.shownTitle) {
    row.shownTitle = title;
    row.tick->setAccessibleName(title);
    // Cut to a fixed 360 pixels, not to the label's current width. The full title goes into the
    // tooltip only when something was cut off.
    row.title->setText(elide(row.title, title, 360));
    setPlainToolTip(row.title, row.title->text() == title ? QString() : title);
  }
  row.counter->setText(QString::number(chosenCount) + QStringLiteral(" / ") + QString::number(members));

  // Membership can change only with a new sections object, so a test button appears or goes in an
  // update that also places the rows again.
  if (section.subscription && section.members.empty()) {
    if (row.test == nullptr) {
      const std::int64_t id = section.subscription->id;
      row.test = new WrappingTextButton(m_rows);
      row.test->setObjectName(QStringLiteral("node-group-subscription-test-") + QString::number(id));
      row.test->setMinimumHeight(120);
      row.test->setCursor(Qt::PointingHandCursor);
      connect(row.test, &QPushButton::clicked, this, [this, id] {
        if (m_enabled && m_actions.testSubscription) m_actions.testSubscription(id);
      });
      row.test->show();
    }
    row.test->setText(DesktopI18nContext::trKey(
        this, section.anyTested ? QStringLiteral("nodeGroups.subscriptionNoAvailable")
                                : QStringLiteral("nodeGroups.subscriptionNeedsTest")));
    row.test->setAccessibleName(row.test->text());
    row.test->setEnabled(m_enabled);
  } else if (row.test != nullptr) {
    retireMemberWidget(row.test);
    row.test = nullptr;
  }
}

// Builds the widgets of one row and returns it unfilled, hidden and owned by the caller, who puts
// it in a unique_ptr. fillMember() has to run before it is shown, as the name, address, flag and
// tick are still blank.
NodeGroupMemberList::MemberRow* NodeGroupMemberList::makeMember(const Node& node) {
  auto* made = new MemberRow;
  made->row = new QWidget(m_rows);
  made->row->setObjectName(QStringLiteral("node-group-member-") + QString::number(node.id));
  // The link from the widget back to its node. takeMember() rewrites it when the row is reused,
  // and both the tick box and the click handler read it at the moment of use.
  made->row->setProperty("nodeId", QVariant::fromValue<qint64>(node.id));
  made->row->installEventFilter(this);
  auto* line = new QHBoxLayout(made->row);
  line->setContentsMargins(10, 6, 12, 6);
  made->box = new QCheckBox(made->row);
  // As the source's tick box: a screen reader toggles without a click. The
  // node is read from the row, which serves other nodes as the list scrolls.
  connect(made->box, &QCheckBox::toggled, this, [this, row = made->row] {
    if (m_enabled && m_actions.toggleNode) m_actions.toggleNode(row->property("nodeId").toLongLong());
  });
  made->flag = new QLabel(made->row);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  auto* nameLine = new QHBoxLayout;
  // A Latin name in a right-to-left window is drawn at its label's left
  // edge, next to the address: the gap keeps the two apart.
  nameLine->setSpacing(8);
  made->name = new QLabel(made->row);
  made->name->setProperty("memberText", QStringLiteral("name"));
  made->name->setTextFormat(Qt::PlainText);
  made->name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  made->host = new QLabel(made->row);
  made->host->setProperty("memberText", QStringLiteral("host"));
  made->host->setTextFormat(Qt::PlainText);
  made->host->setFont(AppTheme::monoFont(11));
  nameLine->addWidget(made->name, 1);
  nameLine->addWidget(made->host);
  texts->addLayout(nameLine);
  made->latencies = new NodeGroupLatencies(node, made->row);
  texts->addWidget(made->latencies);
  line->addWidget(made->box);
  line->addWidget(made->flag);
  line->addLayout(texts, 1);
  return made;
}

// Brings a row in line with a node, whether it is new, reused or already showing that node.
// Materializing calls this for every row in reach on each scroll step, so costly changes are
// skipped when the value shown is the same.
void NodeGroupMemberList::fillMember(MemberRow& row, const Node& node) {
  const bool checked = m_picked.count(node.id) != 0;
  if (row.box->isChecked() != checked) {
    // The box's toggled signal asks the dialog to toggle the node. Blocking it keeps an update, or
    // the reuse of a row for another node, from changing the selection.
    const QSignalBlocker quiet(row.box);
    row.box->setChecked(checked);
  }
  row.box->setEnabled(m_enabled);
  row.row->setCursor(m_enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  if (!row.shownName.has_value() || row.shownCountry != node.country) {
    row.shownCountry = node.country;
    row.flag->setPixmap(memberFlagPicture(node.country, row.flag->font(), row.flag->devicePixelRatioF()));
    row.flag->setAccessibleName(node.country.trimmed().toUpper());
  }
  if (row.shownName != node.name) {
    row.shownName = node.name;
    row.box->setAccessibleName(node.name);
    row.name->setText(elide(row.name, node.name, 260));
    setPlainToolTip(row.name, row.name->text() == node.name ? QString() : node.name);
  }
  const QString host = node.hostPort();
  if (row.shownHost != host) {
    row.shownHost = host;
    row.host->setText(host);
  }
  row.latencies->setLatencies(node.pingLatencyMs, node.latencyMs);
  // The row's figures with its tick box, which is what a screen reader lands on.
  const QString spoken = host + QStringLiteral(", ") + row.latencies->spokenText();
  if (row.box->accessibleDescription() != spoken) row.box->setAccessibleDescription(spoken);
}

// Rows scrolled out of reach wait, hidden and unnamed, for rows scrolled
// into it: making a row costs far more than filling one.
void NodeGroupMemberList::dropMember(std::int64_t id) {
  const auto it = m_liveMembers.find(id);
  if (it == m_liveMembers.end()) return;
  std::unique_ptr<MemberRow> row = std::move(it->second);
  m_liveMembers.erase(it);
  // The pool of spares is capped at the same number up to which a list gets all its rows. Beyond
  // that, the row is deleted.
  if (m_spareMembers.size() >= std::size_t(kAllRowsUpTo)) {
    retireMemberWidget(row->row);
    return;
  }
  row->row->hide();
  row->row->setObjectName(QString());
  // An invalid id marks the row as serving no node, and eventFilter() ignores clicks on rows
  // without one.
  row->row->setProperty("nodeId", QVariant());
  m_spareMembers.push_back(std::move(row));
}

// Prefers a spare row to a new one and passes ownership to the caller. A spare still shows the
// texts of its previous node, so fillMember() must follow.
NodeGroupMemberList::MemberRow* NodeGroupMemberList::takeMember(const Node& node) {
  if (m_spareMembers.empty()) return makeMember(node);
  MemberRow* row = m_spareMembers.back().release();
  m_spareMembers.pop_back();
  row->row->setObjectName(QStringLiteral("node-group-member-") + QString::number(node.id));
  row->row->setProperty("nodeId", QVariant::fromValue<qint64>(node.id));
  return row;
}

// Every member row has one height: that of a row with the longest latency
// texts at this width, so that the rows out of view need no widget to be
// placed.
int NodeGroupMemberList::memberHeight(int width) {
  // The result is kept for one width. Measuring lays out a real row twice, and placeRows() can ask
  // repeatedly while a window is being resized.
  if (width == m_memberHeightWidth && m_memberHeight > 0) return m_memberHeight;
  if (!m_prototype) {
    Node sample;
    sample.name = QStringLiteral("Ag");
    sample.server = QStringLiteral("255.255.255.255");
    sample.port = 65535;
    m_prototype.reset(makeMember(sample));
    m_prototype->row->setObjectName(QString());
    m_prototype->row->hide();
    fillMember(*m_prototype, sample);
    // Applies the style sheet's fonts at once. A hidden widget would otherwise be polished only
    // when first shown, and the height would be measured with the wrong font size.
    m_prototype->row->ensurePolished();
  }
  int height = 0;
  // Measures with both latencies at 0 and again at 9999, and keeps the taller result, so that a
  // row whose latency texts wrap at this width still fits.
  for (const auto& [ping, connection] : {std::pair{0, 0}, std::pair{9999, 9999}}) {
    m_prototype->latencies->setLatencies(ping, connection);
    height = std::max(height, memberRowHeightFor(m_prototype->row, width));
  }
  m_memberHeight = height;
  m_memberHeightWidth = width;
  return height;
}

// Lays the list out from top to bottom as slots and positions the headers and test buttons;
// materialize() must follow to place the member rows. With a header of 32 and two members of 40,
// the tops are 0, 33 and 74, and the canvas becomes 115 tall, one pixel after each slot being its
// divider.
void NodeGroupMemberList::placeRows() {
  auto* canvas = static_cast<NodeGroupMemberCanvas*>(m_rows);
  const int width = m_rows->width();
  // Recorded before the height is set below. That call resizes the canvas, and eventFilter()
  // compares this width to tell a change of height, which needs no new placement, from a change of
  // width.
  m_placedWidth = width;
  m_slots.clear();
  canvas->dividers.clear();
  const bool anyMember = std::any_of((*m_sections).begin(), (*m_sections).end(),
                                     [](const NodeGroupMemberSection& s) { return !s.members.empty(); });
  // Without members there is nothing to measure, so the prototype row is not built.
  const int memberRowHeight = anyMember ? memberHeight(width) : 0;
  int y = 0;
  const auto add = [&](int section, int member, int height) {
    m_slots.push_back(Slot{section, member, y, height});
    y += height;
    canvas->dividers.push_back(y);
    y += 1;
  };
  for (std::size_t s = 0; s < (*m_sections).size() && s < m_sectionRows.size(); ++s) {
    SectionRow& row = *m_sectionRows[s];
    const int headerHeight = memberRowHeightFor(row.header, width);
    row.header->setGeometry(0, y, width, headerHeight);
    // Member -1 stands for the section's header and -2 for its test button; from 0 up the value is
    // an index into the section's members. Code that looks for nodes skips the negative ones.
    add(int(s), -1, headerHeight);
    if (row.test != nullptr) {
      const int testHeight = std::max(120, memberRowHeightFor(row.test, width));
      row.test->setGeometry(0, y, width, testHeight);
      add(int(s), -2, testHeight);
    }
    for (std::size_t m = 0; m < (*m_sections)[s].members.size(); ++m) add(int(s), int(m), memberRowHeight);
  }
  // The slots are complete by now. A taller canvas can bring up the scroll bar, which narrows the
  // canvas and may run this method again from eventFilter().
  m_rows->setFixedHeight(y);
  m_rows->update();
}

// Gives a widget to each member row in reach and takes it from the others. The order matters: rows
// leaving are dropped first so that takeMember() can hand them out again, then a focused row left
// out of reach is moved, then the range is filled from top to bottom.
void NodeGroupMemberList::materialize(bool forceOrder) {
  const int width = m_rows->width();
  std::size_t memberCount = 0;
  for (const NodeGroupMemberSection& section : (*m_sections)) memberCount += section.members.size();
  int low = std::numeric_limits<int>::min();
  int high = std::numeric_limits<int>::max();
  // A list of up to kAllRowsUpTo members keeps the open limits set above, so all its rows exist
  // and scrolling creates none.
  if (memberCount > std::size_t(kAllRowsUpTo)) {
    // The view and one view's height on either side, so that a scroll by a
    // page shows rows that are already there.
    const int view = std::max(m_scroll->viewport()->height(), 200);
    const int top = m_scroll->verticalScrollBar()->value();
    low = top - view;
    high = top + 2 * view;
  }
  // Slots are sorted by position, so a binary search finds the first one whose lower edge reaches
  // the range, without walking the thousands above it.
  auto first = std::lower_bound(m_slots.begin(), m_slots.end(), low,
                                [](const Slot& slot, int value) { return slot.top + slot.height < value; });
  std::unordered_map<std::int64_t, const Slot*> wanted;
  std::vector<QWidget*> order;
  bool made = false;
  for (auto it = first; it != m_slots.end() && it->top <= high; ++it) {
    const Slot& slot = *it;
    if (slot.member < 0) continue;
    const Node& node = (*m_sections)[std::size_t(slot.section)].members[std::size_t(slot.member)];
    wanted.emplace(node.id, &slot);
  }
  // A row that holds the keyboard focus stays, wherever it is scrolled to.
  QWidget* focus = QApplication::focusWidget();
  // Collected first and dropped afterwards, since dropMember() changes the map this loop walks.
  std::vector<std::int64_t> leaving;
  for (const auto& [id, row] : m_liveMembers) {
    if (wanted.count(id)) continue;
    if (focus != nullptr && row->row->isAncestorOf(focus)) continue;
    leaving.push_back(id);
  }
  for (const std::int64_t id : leaving) dropMember(id);
  for (const auto& [id, row] : m_liveMembers) {
    // What remains outside the range is the row holding the focus. Its slot may have moved with a
    // new order, and its tick may have changed, so it is filled and placed here although the main
    // loop below does not reach it.
    if (wanted.count(id)) continue;
    for (const Slot& slot : m_slots) {
      if (slot.member < 0) continue;
      const Node& node = (*m_sections)[std::size_t(slot.section)].members[std::size_t(slot.member)];
      if (node.id != id) continue;
      fillMember(*row, node);
      row->row->setGeometry(0, slot.top, width, slot.height);
      break;
    }
  }
  for (auto it = first; it != m_slots.end() && it->top <= high; ++it) {
    const Slot& slot = *it;
    if (slot.member < 0) {
      const SectionRow& section = *m_sectionRows[std::size_t(slot.section)];
      order.push_back(slot.member == -1 ? static_cast<QWidget*>(section.tick) : section.test);
      continue;
    }
    const Node& node = (*m_sections)[std::size_t(slot.section)].members[std::size_t(slot.member)];
    // Adds an empty entry for a node without a row, and the empty pointer is then the sign that a
    // row has to be taken or made.
    std::unique_ptr<MemberRow>& row = m_liveMembers[node.id];
    const bool fresh = !row;
    if (fresh) row.reset(takeMember(node));
    fillMember(*row, node);
    row->row->setGeometry(0, slot.top, width, slot.height);
    // Shown after it has been filled and placed, so a reused row does not flash up with its old
    // node or at its old position.
    if (fresh) {
      row->row->show();
      made = true;
    }
    order.push_back(row->box);
  }
  // The keyboard goes through the rows in the order they are shown, also
  // for rows made after others.
  if (made || forceOrder) {
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (order[i - 1] != nullptr && order[i] != nullptr) QWidget::setTabOrder(order[i - 1], order[i]);
    }
  }
}

// Returns the widget for a node, scrolling the list to it if it has none yet, and null for an id
// that is not listed.
QWidget* NodeGroupMemberList::memberRow(std::int64_t id) {
  if (const auto it = m_liveMembers.find(id); it != m_liveMembers.end()) return it->second->row;
  for (const Slot& slot : m_slots) {
    if (slot.member < 0) continue;
    if ((*m_sections)[std::size_t(slot.section)].members[std::size_t(slot.member)].id != id) continue;
    m_scroll->verticalScrollBar()->setValue(slot.top);
    // Setting the scroll bar materializes through its signal only if the value changes. If the bar
    // already stood there, or was held back at its end, this call does the work.
    materialize(false);
    const auto it = m_liveMembers.find(id);
    return it == m_liveMembers.end() ? nullptr : it->second->row;
  }
  return nullptr;
}

void NodeGroupMemberList::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  // The latency texts the row height is measured with are in the new language.
  if (event->type() == QEvent::LanguageChange) m_memberHeightWidth = -1;
}

bool NodeGroupMemberList::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    // The placement depends on the width alone. Without this test, the height that placeRows()
    // itself sets would start another placement.
    if (watched == m_rows && m_rows->width() != m_placedWidth) {
      placeRows();
      materialize(false);
    } else if (watched == m_scroll->viewport()) {
      materialize(false);
    }
    return QFrame::eventFilter(watched, event);
  }
  if (event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    auto* row = qobject_cast<QWidget*>(watched);
    // The canvas and the viewport send their events here too, and spare rows have no valid id, so
    // the property singles out rows that stand for a node. A click on the tick box goes to the box
    // itself and does not toggle twice.
    if (row != nullptr && row->property("nodeId").isValid() && mouse->button() == Qt::LeftButton &&
        m_enabled && m_actions.toggleNode && row->rect().contains(mouse->position().toPoint())) {
      const std::int64_t id = row->property("nodeId").toLongLong();
      // The id and the callback are both copied before the call, as toggling runs a full update
      // that may give this row to another node. Nothing of the row is read afterwards.
      const auto toggle = m_actions.toggleNode;
      toggle(id);
      return true;
    }
  }
  return QFrame::eventFilter(watched, event);
}

// ---- dialog ----

NodeGroupDialog::NodeGroupDialog(NodeGroupDialogInputs inputs, std::optional<NodeGroup> edit, QWidget* parent)
    : QFrame(parent), m_in(std::move(inputs)), m_edit(std::move(edit)) {
  setObjectName(QStringLiteral("node-group-dialog"));
  setStyleSheet(modalDialogStyleSheet(objectName()));
  const qreal scale = appTextScale();
  setFixedSize(int(kWidth * scale), int(kHeight * scale));
  if (m_edit) {
    m_strategy = m_edit->strategy;
    for (const std::int64_t id : m_edit->nodeIds) {
      // Repeated ids in the stored group are dropped and the first position is kept: 3, 7, 3
      // becomes 3, 7. The removal of a single entry in toggleNode() relies on there being no
      // duplicates.
      if (std::find(m_selected.begin(), m_selected.end(), id) == m_selected.end()) m_selected.push_back(id);
    }
  }
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(8);

  auto* titleRow = new QHBoxLayout;
  auto* icon = new QLabel(AppTheme::icon(kGroupDialogGlyph), this);
  icon->setFont(AppTheme::iconFont(20));
  icon->setStyleSheet(QStringLiteral("color: #3B82F6;"));
  auto* title =
      new QLabel(m_edit ? text("Edit node group", "编辑节点组") : text("New node group", "新建节点组"), this);
  title->setStyleSheet(QStringLiteral("color: #E5E7EB; font-size: 16px; font-weight: 600;"));
  auto* close = new QToolButton(this);
  close->setObjectName(QStringLiteral("node-group-close"));
  close->setText(AppTheme::icon(kGroupDialogClose));
  close->setFont(AppTheme::iconFont(18));
  close->setAutoRaise(true);
  close->setAccessibleName(text("Close", "关闭"));
  connect(close, &QToolButton::clicked, this, [this] { this->close(); });
  titleRow->addWidget(icon);
  titleRow->addWidget(title);
  titleRow->addWidget(new FeatureHelpButton(FeatureHelpTopic::nodeGroups, this));
  titleRow->addStretch(1);
  titleRow->addWidget(close);
  column->addLayout(titleRow);

  auto* fields = new QHBoxLayout;
  auto* nameBox = new QVBoxLayout;
  nameBox->addWidget(smallLabel(this, text("Name", "名称")));
  m_name = new QLineEdit(m_edit ? m_edit->name : QString(), this);
  m_name->setObjectName(QStringLiteral("node-group-name"));
  m_name->setPlaceholderText(text("e.g. Gaming route", "例如：游戏专线"));
  m_name->setAccessibleName(text("Name", "名称"));
  nameBox->addWidget(m_name);
  auto* strategyBox = new QVBoxLayout;
  strategyBox->addWidget(smallLabel(this, text("Distribution strategy", "分发策略")));
  // Created without options or a callback; rebuild() supplies them along with the current
  // strategy.
  m_strategyField = new DesktopDropdown<NodeGroupStrategy>(m_strategy, {}, {}, {}, std::nullopt, 288, this);
  m_strategyField->setObjectName(QStringLiteral("node-group-strategy"));
  m_strategyField->setAccessibleName(text("Distribution strategy", "分发策略"));
  strategyBox->addWidget(m_strategyField);
  fields->addLayout(nameBox, 1);
  fields->addLayout(strategyBox, 1);
  column->addLayout(fields);
  m_description = smallLabel(this, QString());
  m_description->setWordWrap(true);
  column->addWidget(m_description);

  auto* memberLine = new QHBoxLayout;
  memberLine->addWidget(smallLabel(this, text("Member nodes", "成员节点")));
  memberLine->addStretch(1);
  m_counter = smallLabel(this, QString());
  m_counter->setObjectName(QStringLiteral("node-group-counter"));
  memberLine->addWidget(m_counter);
  column->addLayout(memberLine);
  auto* orderLine = new QHBoxLayout;
  m_sortField = new DesktopDropdown<NodeGroupMemberSort>(m_sort, {}, {}, {}, std::nullopt, 288, this);
  m_sortField->setObjectName(QStringLiteral("node-group-member-sort"));
  m_sortField->setAccessibleName(text("Member order", "成员顺序"));
  m_selectAll = new QPushButton(this);
  m_selectAll->setObjectName(QStringLiteral("node-group-select-all"));
  connect(m_selectAll, &QPushButton::clicked, this, [this] { selectAll(); });
  orderLine->addWidget(m_sortField, 1);
  orderLine->addWidget(m_selectAll);
  column->addLayout(orderLine);

  m_memberState = smallLabel(this, QString());
  m_memberState->setAlignment(Qt::AlignCenter);
  column->addWidget(m_memberState);
  NodeGroupMemberList::Actions actions;
  actions.toggleNode = [this](std::int64_t id) { toggleNode(id); };
  actions.toggleSection = [this](const NodeGroupMemberSection& section) { toggleSection(section); };
  actions.testSubscription = [this](std::int64_t id) { testSubscription(id); };
  m_members = new NodeGroupMemberList(std::move(actions), this);
  column->addWidget(m_members, 1);

  m_advancedToggle = new QPushButton(this);
  m_advancedToggle->setObjectName(QStringLiteral("node-group-advanced"));
  m_advancedToggle->setFlat(true);
  m_advancedToggle->setStyleSheet(
      QStringLiteral("QPushButton { color: #8A94A8; background: transparent; text-align: left; border: none;"
                     " padding: 6px 0; }"));
  connect(m_advancedToggle, &QPushButton::clicked, this, [this] { setAdvancedOpen(!m_advanced); });
  column->addWidget(m_advancedToggle);
  m_advancedRow = new QWidget(this);
  auto* advanced = new QHBoxLayout(m_advancedRow);
  advanced->setContentsMargins(0, 0, 0, 0);
  // Makes a labelled input and returns it with its surrounding box. Only the tolerance needs the
  // box later, to be hidden together with its label, so the other two keep just the input.
  const auto field = [this, advanced](const QString& label, const QString& value, const char* key,
                                      int stretch, Qt::InputMethodHints hints) {
    auto* box = new QWidget(m_advancedRow);
    auto* boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(0, 0, 0, 0);
    boxColumn->addWidget(smallLabel(box, label));
    auto* edit = new QLineEdit(value, box);
    edit->setObjectName(QString::fromUtf8(key));
    edit->setFont(AppTheme::monoFont(12));
    edit->setInputMethodHints(hints);
    edit->setAccessibleName(label);
    boxColumn->addWidget(edit);
    advanced->addWidget(box, stretch);
    return std::pair{box, edit};
  };
  m_url =
      field(text("Health check URL", "健康检查 URL"), m_edit ? m_edit->healthCheckUrl : defaultNodeProbeUrl(),
            "node-group-health-url", 2, Qt::ImhUrlCharactersOnly)
          .second;
  m_interval = field(text("Check interval (seconds)", "检查间隔（秒）"),
                     m_edit ? QString::number(m_edit->interval) : QStringLiteral("300"),
                     "node-group-interval", 1, Qt::ImhDigitsOnly)
                   .second;
  auto [toleranceBox, tolerance] = field(text("Latency tolerance (ms)", "容忍延迟（ms）"),
                                         m_edit ? QString::number(m_edit->tolerance) : QStringLiteral("50"),
                                         "node-group-tolerance", 1, Qt::ImhDigitsOnly);
  m_toleranceBox = toleranceBox;
  m_tolerance = tolerance;
  column->addWidget(m_advancedRow);

  m_errorLabel = new QLabel(this);
  m_errorLabel->setObjectName(QStringLiteral("node-group-error"));
  m_errorLabel->setTextFormat(Qt::PlainText);
  m_errorLabel->setWordWrap(true);
  m_errorLabel->setStyleSheet(QStringLiteral("color: #EF4444; font-size: 12px;"));
  column->addWidget(m_errorLabel);
  const DialogButtons buttons =
      makeDialogButtons(this, QStringLiteral("node-group-cancel"), QStringLiteral("node-group-submit"));
  m_cancel = buttons.cancel;
  m_submit = buttons.confirm;
  connect(m_cancel, &QPushButton::clicked, this, [this] { this->close(); });
  connect(m_submit, &QPushButton::clicked, this, [this] { submit(); });
  column->addLayout(buttons.row);

  const auto dataChanged = [this] {
    // Forgetting the cached sections gives the member list a new pointer in the rebuild. With the
    // old pointer it would take the change for a mere tick and keep showing the earlier nodes.
    m_shownSections.reset();
    rebuild();
  };
  connect(&m_in.nodes.nodes(), &StateNotifier::changed, this, dataChanged);
  connect(&m_in.subscriptions.subscriptions(), &StateNotifier::changed, this, dataChanged);
  rebuild();
}

QString NodeGroupDialog::text(const char* english, const char* chinese) const {
  return DesktopI18nContext::tr(this, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

// False until the nodes have data. Selecting all and saving both depend on it, so a group cannot
// be stored from a list not yet loaded.
bool NodeGroupDialog::nodesReady() const { return m_in.nodes.nodes().value().hasData(); }

std::vector<NodeGroupMemberSection> NodeGroupDialog::sections() const {
  const NodesValue& value = m_in.nodes.nodes().value();
  // A static empty list gives both branches of the expression below the same type and lifetime, so
  // the nodes are passed on without a copy.
  static const std::vector<Node> none;
  return nodeGroupMemberSections(value.hasData() ? value.value() : none,
                                 m_in.subscriptions.subscriptions().value(), m_sort, true);
}

// Builds the sections on demand and then returns the same object until a change of the data or the
// sort order resets it. Besides saving work, this sameness tells the member list that its layout
// still holds.
std::shared_ptr<const std::vector<NodeGroupMemberSection>> NodeGroupDialog::shownSections() const {
  if (!m_shownSections)
    m_shownSections = std::make_shared<const std::vector<NodeGroupMemberSection>>(sections());
  return m_shownSections;
}

std::vector<std::int64_t> NodeGroupDialog::available() const { return memberIdsOf(*shownSections()); }

std::vector<std::int64_t> NodeGroupDialog::chosen() const { return chosenAmong(available()); }

// Keeps the order in which the nodes were picked, which is also the order saved in the group. With
// 5, 2, 9 selected and 2, 5 offered, the result is 5, 2; the 9 stays in the selection and returns
// if its node is offered again.
std::vector<std::int64_t> NodeGroupDialog::chosenAmong(const std::vector<std::int64_t>& offered) const {
  const std::unordered_set<std::int64_t> offeredSet(offered.begin(), offered.end());
  std::vector<std::int64_t> out;
  for (const std::int64_t id : m_selected) {
    if (offeredSet.count(id)) out.push_back(id);
  }
  return out;
}

void NodeGroupDialog::toggleNode(std::int64_t id) {
  const auto it = std::find(m_selected.begin(), m_selected.end(), id);
  if (it != m_selected.end()) {
    m_selected.erase(it);
  } else {
    m_selected.push_back(id);
  }
  rebuild();
}

// Clears a section whose members are all selected, and otherwise adds the missing ones. For
// members 1, 2, 3 with only 2 selected, the list becomes 2, 1, 3, and a second call removes all
// three. An empty section changes nothing.
void NodeGroupDialog::toggleSection(const NodeGroupMemberSection& section) {
  std::unordered_set<std::int64_t> selected(m_selected.begin(), m_selected.end());
  bool all = true;
  for (const Node& node : section.members) all = all && selected.count(node.id) != 0;
  if (all) {
    std::unordered_set<std::int64_t> leaving;
    for (const Node& node : section.members) leaving.insert(node.id);
    m_selected.erase(std::remove_if(m_selected.begin(), m_selected.end(),
                                    [&leaving](std::int64_t id) { return leaving.count(id) != 0; }),
                     m_selected.end());
  } else {
    for (const Node& node : section.members) {
      // Adds an id only if it was not selected, which keeps the list free of duplicates and leaves
      // earlier picks in their place.
      if (selected.insert(node.id).second) m_selected.push_back(node.id);
    }
  }
  rebuild();
}

void NodeGroupDialog::selectAll() {
  const std::vector<std::int64_t> offered = available();
  // An empty offer would make 0 equal 0, so it is ruled out explicitly.
  const bool allChosen = !offered.empty() && chosenAmong(offered).size() == offered.size();
  if (allChosen) {
    const std::unordered_set<std::int64_t> leaving(offered.begin(), offered.end());
    // Removes just the nodes on offer. Selected ids that are not offered at present remain in the
    // list.
    m_selected.erase(std::remove_if(m_selected.begin(), m_selected.end(),
                                    [&leaving](std::int64_t id) { return leaving.count(id) != 0; }),
                     m_selected.end());
  } else {
    std::unordered_set<std::int64_t> selected(m_selected.begin(), m_selected.end());
    for (const std::int64_t id : offered) {
      if (selected.insert(id).second) m_selected.push_back(id);
    }
  }
  rebuild();
}

// Sends the user to the subscriptions tab to test there. The id is stored before the navigation,
// so it is already set when the page is reached.
void NodeGroupDialog::testSubscription(std::int64_t subscriptionId) {
  m_in.testNavigation.set(subscriptionId);
  // Copied before closing, because the host may destroy the dialog and its inputs with it.
  const auto navigate = m_in.navigate;
  close();
  if (navigate) navigate(QStringLiteral("/nodes?tab=subscriptions"));
}

void NodeGroupDialog::setStrategy(NodeGroupStrategy strategy) {
  m_strategy = strategy;
  rebuild();
}

void NodeGroupDialog::setAdvancedOpen(bool open) {
  m_advanced = open;
  rebuild();
}

// Asks the enclosing host to close, in place of QWidget::close(). Without a host this does
// nothing.
void NodeGroupDialog::close() {
  if (ModalDialogHost* host = ModalDialogHost::enclosing(this)) host->close();
}

// Writes the whole dialog from its state after each change. The name and the three advanced inputs
// are left alone, so typed text survives a tick, a data change or a failed save.
void NodeGroupDialog::rebuild() {
  QList<DesktopDropdownOption<NodeGroupStrategy>> strategies;
  for (const NodeGroupStrategy s :
       {NodeGroupStrategy::leastPing, NodeGroupStrategy::fallback, NodeGroupStrategy::loadBalance}) {
    strategies.append({s, nodeGroupStrategyLabel(this, s)});
  }
  m_strategyField->setState(
      m_strategy, strategies,
      m_saving ? DesktopDropdown<NodeGroupStrategy>::OnChanged()
               : [this](const NodeGroupStrategy& s) { setStrategy(s); });
  m_description->setText(nodeGroupStrategyDescription(this, m_strategy));
  m_sortField->setState(
      m_sort,
      {{NodeGroupMemberSort::original, text("Original order", "默认顺序")},
       {NodeGroupMemberSort::ping, text("PING: low to high", "PING 延迟从低到高")},
       {NodeGroupMemberSort::proxy, text("Proxy latency: low to high", "真延迟从低到高")}},
      m_saving ? DesktopDropdown<NodeGroupMemberSort>::OnChanged() : [this](const NodeGroupMemberSort& s) {
        m_sort = s;
        // The order is part of the cached sections, so they must be built anew. The selection
        // itself keeps its own order.
        m_shownSections.reset();
        rebuild();
      });
  // Worked out once per update: at thousands of nodes each pass counts.
  std::shared_ptr<const std::vector<NodeGroupMemberSection>> shown = shownSections();
  const std::vector<std::int64_t> offered = memberIdsOf(*shown);
  const std::vector<std::int64_t> picked = chosenAmong(offered);
  const bool allChosen = !offered.empty() && picked.size() == offered.size();
  m_counter->setText(QString::number(picked.size()) + QStringLiteral(" / ") +
                     QString::number(offered.size()) + QLatin1Char(' ') + text("selected", "已选"));
  m_selectAll->setText(allChosen ? text("Deselect all", "取消全选") : text("Select all", "全选"));
  m_selectAll->setAccessibleName(m_selectAll->text());
  m_selectAll->setEnabled(!offered.empty() && nodesReady() && !m_saving);

  const NodesValue& value = m_in.nodes.nodes().value();
  // While loading or after an error the list is hidden but not emptied, and the selection is
  // untouched, so the picks are there again once data arrives.
  if (value.isLoading()) {
    m_memberState->setText(QString());
    m_memberState->setVisible(true);
    m_members->setVisible(false);
  } else if (value.hasError()) {
    m_memberState->setText(text("Failed to load", "加载失败"));
    m_memberState->setVisible(true);
    m_members->setVisible(false);
  } else {
    m_memberState->setVisible(false);
    m_members->setVisible(true);
    // The picked ids are handed over as well as the sections, so the list can mark its rows
    // without knowing the dialog's selection. During a save it is passed as disabled.
    m_members->update(std::move(shown), picked, !m_saving);
  }
  m_advancedToggle->setText(text("Advanced settings", "高级设置") + QLatin1Char(' ') +
                            AppTheme::icon(m_advanced ? kAdvancedOpenGlyph : kAdvancedClosedGlyph));
  m_advancedToggle->setAccessibleName(text("Advanced settings", "高级设置"));
  m_advancedRow->setVisible(m_advanced);
  // Hides the input but does not clear it; submit() reads the tolerance whatever the strategy is.
  m_toleranceBox->setVisible(m_strategy == NodeGroupStrategy::leastPing);
  m_errorLabel->setVisible(m_error.has_value());
  m_errorLabel->setText(m_error.value_or(QString()));
  m_cancel->setText(text("Cancel", "取消"));
  m_cancel->setEnabled(!m_saving);
  const QString submitText = m_edit ? text("Save", "保存") : text("Create", "创建");
  setButtonBusy(m_submit, m_saving, submitText);
  m_submit->setEnabled(nodesReady() && !m_saving);
  m_name->setEnabled(true);
}

// Checks the name, then that the nodes have loaded, then the picks, and stops at the first that
// fails. A missing name or selection sets the error text, while missing data ends the attempt
// silently.
void NodeGroupDialog::submit() {
  if (m_saving) return;
  const QString name = m_name->text().trimmed();
  if (name.isEmpty()) {
    m_error = text("Enter a name", "请输入名称");
    rebuild();
    return;
  }
  if (!nodesReady()) return;
  // Taken from the selection limited to the nodes on offer, so ids of nodes that no longer exist
  // are not written back when a group is edited.
  const std::vector<std::int64_t> picked = chosen();
  if (picked.empty()) {
    m_error = text("Select at least one node", "至少选择一个节点");
    rebuild();
    return;
  }
  // Set before the rebuild below, which uses it to disable the buttons and the list. A second
  // submission is stopped by the check at the top.
  m_saving = true;
  m_error.reset();
  NodeGroup group;
  // A new group carries no id, while an edited one keeps its own.
  group.id = m_edit ? m_edit->id : std::nullopt;
  group.name = name;
  group.strategy = m_strategy;
  group.nodeIds = picked;
  group.healthCheckUrl = m_url->text().trimmed();
  // An unreadable interval or tolerance falls back to the 300 and 50 that a new group starts with,
  // and does not block saving.
  group.interval = nodeGroupWholeNumber(m_interval->text(), 300);
  group.tolerance = nodeGroupWholeNumber(m_tolerance->text(), 50);
  rebuild();
  saveRun(QPointer<NodeGroupDialog>(this), &m_in.groups, std::move(group), !m_edit.has_value());
}

// The group is taken by value, so the coroutine holds its own copy after submit() has returned.
// The dialog comes as a guarded pointer because it can be destroyed while the save is under way;
// the notifier must outlive the wait.
QCoro::Task<> NodeGroupDialog::saveRun(QPointer<NodeGroupDialog> self, NodeGroupsNotifier* groups,
                                       NodeGroup group, bool create) {
  try {
    if (create) {
      auto saving = groups->create(group);
      co_await saving;
    } else {
      auto saving = groups->updateGroup(group);
      co_await saving;
    }
  } catch (...) {
    // The dialog may have gone during the wait. The failure is then dropped, as there is nowhere
    // left to show it.
    if (!self) co_return;
    self->m_error =
        self->text("Save failed", "保存失败") + QStringLiteral(": ") + errorText(std::current_exception());
    // Makes the dialog usable again with the input intact, so the user can retry. After a success
    // the flag stays set, which rules out a second save while the dialog closes.
    self->m_saving = false;
    self->rebuild();
    co_return;
  }
  if (!self) co_return;
  // Both the notice host and the text are obtained before closing, since the dialog may not be
  // usable afterwards. The host is guarded too, in case closing takes it along.
  QPointer<NoticeHost> notices = NoticeHost::of(self);
  const QString notice =
      self->text("Saved", "已保存") + QString::fromUtf8(" 「") + group.name + QString::fromUtf8("」");
  self->close();
  if (notices) notices->show(notice);
}

// Opens the dialog for a new group, or for editing when one is given. The result finishes when the
// dialog closes and does not say whether anything was saved.
SharedResult<> showNodeGroupDialog(const QWidget* context, NodeGroupDialogInputs inputs,
                                   std::optional<NodeGroup> edit) {
  // Made under the opener, so that its texts come in the opener's language
  // from the start; the host then takes it into the window's dialog layer.
  auto* dialog = new NodeGroupDialog(std::move(inputs), std::move(edit), const_cast<QWidget*>(context));
  ModalDialogHost* host = ModalDialogHost::open(context, dialog);
  // Without a host there is nothing to wait for, so callers receive a finished result instead of
  // one that would never complete.
  if (host == nullptr) return SharedResult<>::completed();
  return host->closed();
}

}  // namespace zelk
