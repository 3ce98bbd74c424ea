/*
 * Draws one node group as a table row: name, member count, strategy, country flags and three
 * action buttons. NodeGroupCard::setGroup() is the path the data takes: it resolves the group's
 * members among the given nodes, counts them, ranks their countries and hands the ranking to the
 * CountryFlagStrip, or shows a text when there is none. The strip paints its flags itself, and its
 * painting, height and tooltips share one geometry function. A card can be given another group or
 * other actions at any time without being rebuilt.
 */
#include "features/node_groups/views/node_group_card.h"

#include <algorithm>
#include <map>

#include <QEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include "core/i18n/desktop_locale_scope.h"
#include "features/nodes/views/node_cells.h"
#include "features/nodes/views/node_group_strategy_texts.h"
#include "ui/theme/theme.h"
#include "ui/widgets/plain_tooltip.h"

namespace zelk {

namespace {

constexpr char32_t kUseGroupGlyph = 0xE1A3;      // play_circle-ish
constexpr char32_t kCurrentGroupGlyph = 0xE86C;  // check_circle
constexpr char32_t kEditGroupGlyph = 0xE3C9;
constexpr char32_t kDeleteGroupGlyph = 0xE92E;

QString cardText(const QObject* context, const char* en, const char* zh) {
  return DesktopI18nContext::tr(context, QString::fromUtf8(en), QString::fromUtf8(zh));
}

// The button belongs to `parent`, and `key` becomes its object name. Its text is an icon font
// glyph that means nothing when read aloud, so the tip serves as accessible name too. An empty
// action makes a click do nothing.
QToolButton* groupActionButton(QWidget* parent, char32_t glyph, const QString& key, const QString& tip,
                               const QString& color, std::function<void()> action) {
  auto* button = new QToolButton(parent);
  button->setObjectName(key);
  button->setText(AppTheme::icon(glyph));
  button->setFont(AppTheme::iconFont(18));
  button->setFixedSize(30, 30);
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setToolTip(tip);
  button->setAccessibleName(tip);
  button->setStyleSheet(QStringLiteral("QToolButton { color: %1; }").arg(color));
  QObject::connect(button, &QToolButton::clicked, button, [action = std::move(action)] {
    if (action) action();
  });
  return button;
}

// One line, cut with an ellipsis, the whole text as tooltip when cut.
void setElided(QLabel* label, const QString& text, int width) {
  // The floor of 20 px keeps a very small or negative width from reaching the font metrics.
  const QString shown = QFontMetrics(label->font()).elidedText(text, Qt::ElideRight, std::max(20, width));
  label->setText(shown);
  // An empty tooltip removes an earlier one once the text fits again; the accessible name keeps
  // the full text either way.
  setPlainToolTip(label, shown == text ? QString() : text);
  label->setAccessibleName(text);
}

}  // namespace

// Counts members by country code, most frequent first. "us", "UK", "gb ", "US", "JP" and an empty
// country give GB 2, US 2, JP 1: codes are trimmed and upper-cased, UK counts as GB, and whatever
// is not two letters A to Z is left out.
std::vector<std::pair<QString, int>> rankNodeGroupCountries(const std::vector<Node>& members) {
  std::map<QString, int> counts;
  for (const Node& node : members) {
    QString code = node.country.trimmed().toUpper();
    if (code == QStringLiteral("UK")) code = QStringLiteral("GB");
    // The size is tested first, which makes reading code[0] and code[1] valid for short and empty
    // codes.
    if (code.size() != 2 || code[0] < u'A' || code[0] > u'Z' || code[1] < u'A' || code[1] > u'Z') continue;
    ++counts[code];
  }
  std::vector<std::pair<QString, int>> ranking(counts.begin(), counts.end());
  // The map yields the codes in alphabetical order and a stable sort keeps it among equal counts,
  // so ties do not change places between updates.
  std::stable_sort(ranking.begin(), ranking.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return ranking;
}

CountryFlagStrip::CountryFlagStrip(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("node-group-country-flags"));
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Lets the layout ask heightForWidth(), since a narrower strip wraps its flags onto more lines.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// The flags are only painted, so the ranking is also spelled out as accessible name.
// updateGeometry() is needed besides update() because another number of flags can change the
// height.
void CountryFlagStrip::setRanking(std::vector<std::pair<QString, int>> ranking) {
  m_ranking = std::move(ranking);
  QStringList described;
  for (const auto& [code, count] : m_ranking)
    described << code + QStringLiteral(" · ") + QString::number(count);
  setAccessibleName(described.join(QStringLiteral(", ")));
  updateGeometry();
  update();
}

QRect CountryFlagStrip::flagRect(int index, int width) const {
  const int perLine = std::max(1, (width + kGap) / (kFlagWidth + kGap));
  const int line = index / perLine;
  const int column = index % perLine;
  int x = column * (kFlagWidth + kGap);
  // Mirrors the column, so that the first flag stands at the right edge in right-to-left layouts.
  if (layoutDirection() == Qt::RightToLeft) x = width - x - kFlagWidth;
  return {x, 2 + line * (kFlagHeight + kGap), kFlagWidth, kFlagHeight};
}

int CountryFlagStrip::heightForWidth(int width) const {
  if (m_ranking.empty()) return 0;
  // QRect::bottom() is the last row inside the rectangle, one less than top plus height, so adding
  // 3 leaves 2 px below the last line, as many as above the first.
  return flagRect(int(m_ranking.size()) - 1, width).bottom() + 3;
}

QSize CountryFlagStrip::sizeHint() const { return {200, heightForWidth(200)}; }

// Uses the rectangles that paintEvent() draws in, so the tip matches the flag under the pointer; a
// gap gives an empty string.
QString CountryFlagStrip::tooltipAt(QPoint point) const {
  for (int i = 0; i < int(m_ranking.size()); ++i) {
    if (flagRect(i, width()).contains(point)) {
      return m_ranking[std::size_t(i)].first + QStringLiteral(" · ") +
             QString::number(m_ranking[std::size_t(i)].second);
    }
  }
  return {};
}

bool CountryFlagStrip::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const QString tip = tooltipAt(help->pos());
    if (tip.isEmpty()) {
      // Moving from a flag into a gap takes the old tip away.
      QToolTip::hideText();
    } else {
      showPlainToolTip(help->globalPos(), tip, this);
    }
    return true;
  }
  return QWidget::event(event);
}

void CountryFlagStrip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  for (int i = 0; i < int(m_ranking.size()); ++i)
    paintCountryFlag(painter, flagRect(i, width()), m_ranking[std::size_t(i)].first);
}

// setGroup() comes last because it writes to the labels, the strip and the use button. Object
// names carry the id of the first group and are not changed later, so a card should be kept for
// the same id.
NodeGroupCard::NodeGroupCard(const NodeGroup& group, bool current, const std::vector<Node>& nodes,
                             std::function<void()> use, std::function<void()> edit,
                             std::function<void()> remove, QWidget* parent)
    : QFrame(parent) {
  setObjectName(group.id ? QString::number(*group.id) : QStringLiteral("node-group-unsaved"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 10, 12, 10);
  row->setSpacing(0);
  m_name = new QLabel(this);
  m_name->setTextFormat(Qt::PlainText);
  m_name->setFixedWidth(NodeGroupColumns::kName);
  m_name->setStyleSheet(QStringLiteral("color: #E5E7EB; font-size: 13px; font-weight: 600;"));
  m_count = new QLabel(this);
  m_count->setFixedWidth(NodeGroupColumns::kNodes);
  m_count->setStyleSheet(QStringLiteral("color: #E5E7EB; font-size: 13px;"));
  m_strategy = new QLabel(this);
  m_strategy->setTextFormat(Qt::PlainText);
  m_strategy->setFixedWidth(NodeGroupColumns::kStrategy);
  m_strategy->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
  m_flags = new CountryFlagStrip(this);
  m_noCountries = new QLabel(cardText(this, "No country data", "暂无国家信息"), this);
  m_noCountries->setStyleSheet(QStringLiteral("color: #5A6478; font-size: 12px;"));
  m_noCountries->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  const QString id = group.id ? QString::number(*group.id) : QString();
  m_use =
      groupActionButton(this, kUseGroupGlyph, QStringLiteral("node-group-use-") + id,
                        cardText(this, "Use this group", "使用此节点组"), QStringLiteral("#8A94A8"), [this] {
                          if (m_onUse) m_onUse();
                        });
  m_edit = groupActionButton(this, kEditGroupGlyph, QStringLiteral("node-group-edit-") + id,
                             cardText(this, "Edit", "编辑"), QStringLiteral("#8A94A8"), [this] {
                               if (m_onEdit) m_onEdit();
                             });
  m_delete = groupActionButton(this, kDeleteGroupGlyph, QStringLiteral("node-group-delete-") + id,
                               cardText(this, "Delete", "删除"), QStringLiteral("#EF4444"), [this] {
                                 if (m_onRemove) m_onRemove();
                               });
  auto* actions = new QWidget(this);
  actions->setFixedWidth(NodeGroupColumns::kActions);
  auto* actionRow = new QHBoxLayout(actions);
  actionRow->setContentsMargins(0, 0, 0, 0);
  actionRow->setSpacing(4);
  actionRow->addStretch(1);
  actionRow->addWidget(m_use);
  actionRow->addWidget(m_edit);
  actionRow->addWidget(m_delete);
  row->addWidget(m_name);
  row->addWidget(m_count);
  row->addWidget(m_strategy);
  // The strip and the text for no countries share one column: setGroup() shows exactly one of
  // them, and it takes the free width.
  row->addWidget(m_flags, 1);
  row->addWidget(m_noCountries, 1);
  row->addWidget(actions);
  setActions(std::move(use), std::move(edit), std::move(remove));
  setGroup(group, current, nodes);
}

void NodeGroupCard::setActions(std::function<void()> use, std::function<void()> edit,
                               std::function<void()> remove) {
  m_onUse = std::move(use);
  m_onEdit = std::move(edit);
  m_onRemove = std::move(remove);
}

void NodeGroupCard::setGroup(const NodeGroup& group, bool current, const std::vector<Node>& nodes) {
  m_group = group;
  m_current = current;
  setAccessibleName(group.name);
  const std::vector<Node> members = group.resolveMembers(nodes);
  m_count->setText(QString::number(members.size()));
  m_count->setAccessibleName(m_count->text());
  std::vector<std::pair<QString, int>> ranking = rankNodeGroupCountries(members);
  // An unchanged ranking is not set again, which saves a new layout and repaint on updates that do
  // not touch the countries.
  if (ranking != m_flags->ranking()) m_flags->setRanking(std::move(ranking));
  const bool none = m_flags->ranking().empty();
  m_flags->setVisible(!none);
  m_noCountries->setVisible(none);
  // A style sheet change makes Qt restyle the button, so it is done only when the current state
  // flips.
  if (m_shownCurrent != current) {
    m_shownCurrent = current;
    m_use->setText(AppTheme::icon(current ? kCurrentGroupGlyph : kUseGroupGlyph));
    m_use->setStyleSheet(QStringLiteral("QToolButton { color: %1; }")
                             .arg(current ? QStringLiteral("#60A5FA") : QStringLiteral("#8A94A8")));
  }
  // The row has no spacing, so the 12 px held back keep a cut text clear of the next column.
  setElided(m_name, group.name, NodeGroupColumns::kName - 12);
  setElided(m_strategy, nodeGroupStrategyLabel(this, group.strategy), NodeGroupColumns::kStrategy - 12);
  update();
}

// The column width is fixed, so this only measures the name again with the label's present font.
void NodeGroupCard::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  setElided(m_name, m_group.name, NodeGroupColumns::kName - 12);
}

void NodeGroupCard::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  QPainter painter(this);
  // An alpha of 20 out of 255 tints the current row by about 8 percent and lets the background
  // show through.
  if (m_current) painter.fillRect(rect(), QColor(59, 130, 246, 20));
  // The separator is drawn inside the card's last pixel row, as the list puts no space between
  // cards. QColor ignores the alpha bits of a plain QRgb value, so the line is opaque.
  painter.fillRect(QRect(0, height() - 1, width(), 1), QColor(0x262C3A));
}

}  // namespace zelk
