/*
 * Builds the parts that surround the node lists: the filter row, the progress of a running test,
 * the count line and the failed-load panel. The filter row runs in a circle: typing or choosing a
 * chip writes a new filter into the shared state, and the state's change signal brings the field
 * and the chips into line, so a filter set elsewhere shows up as well. Guards on both sides keep
 * that circle from feeding itself. The other widgets only display what their owner hands them,
 * apart from the retry button, which calls back.
 */
#include "features/nodes/views/nodes_page_parts.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "ui/widgets/search_field.h"
#include "ui/widgets/plain_tooltip.h"
#include "core/i18n/desktop_locale_scope.h"

namespace zelk {

namespace {

constexpr char32_t kSearchGlyphParts = 0xE8B6;
constexpr char32_t kTestGlyphParts = 0xE9E4;   // speed
constexpr char32_t kAlertGlyphParts = 0xE000;  // error

QString partsText(const QObject* context, const char* en, const char* zh) {
  return DesktopI18nContext::tr(context, QString::fromUtf8(en), QString::fromUtf8(zh));
}

// Both looks share the border width, radius, padding and height, so a chip does not change its
// size when it is selected.
QString chipSheet(bool selected) {
  return selected ? QStringLiteral(
                        "QPushButton { color: #3B82F6; border: 1px solid rgba(59,130,246,0.5); "
                        "border-radius: 14px;"
                        " background: rgba(59,130,246,0.14); padding: 0 12px; font-size: 12px; min-height: "
                        "28px; }")
                  : QStringLiteral(
                        "QPushButton { color: #8A94A8; border: 1px solid #262C3A; border-radius: 14px;"
                        " background: rgba(255,255,255,0.03); padding: 0 12px; font-size: 12px; min-height: "
                        "28px; }");
}

}  // namespace

// 0.125 gives 12.5 and so 13; 1.2 is held at 100 and -0.1 at 0. NaN and infinity are caught first,
// because lround has no defined result for them.
int nodeTestProgressPercent(double fraction) {
  if (!std::isfinite(fraction)) return 0;
  return int(std::clamp<long>(std::lround(fraction * 100.0), 0L, 100L));
}

// The mode decides which counts appear. With 20 nodes, 5 pinged and 3 connected, the mode `both`
// reads "Total 20 · Ping 5/20 · Connection 3/20 · " and then the percentage.
QString nodeTestProgressText(const QObject* context, const NodeTestProgress& progress) {
  const auto tr = [context](const char* en, const char* zh) { return partsText(context, en, zh); };
  const QString total = QString::number(progress.total);
  const QString ping =
      QStringLiteral("Ping ") + QString::number(progress.pingCompleted) + QLatin1Char('/') + total;
  const QString connection = tr("Connection", "真连接") + QLatin1Char(' ') +
                             QString::number(progress.connectionCompleted) + QLatin1Char('/') + total;
  QString detail;
  switch (progress.mode) {
    case NodeTestMode::both:
      detail = ping + QStringLiteral(" · ") + connection;
      break;
    case NodeTestMode::ping:
      detail = ping;
      break;
    case NodeTestMode::connection:
      detail = connection;
      break;
  }
  return tr("Total", "共") + QLatin1Char(' ') + total + QStringLiteral(" · ") + detail +
         QStringLiteral(" · ") + QString::number(nodeTestProgressPercent(progress.fraction())) +
         QLatin1Char('%');
}

NodesFilterChip::NodesFilterChip(const QString& label, std::function<void()> onClick, QWidget* parent)
    : QPushButton(label, parent) {
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(label);
  setStyleSheet(chipSheet(false));
  // One chip of the row is in use: to a screen reader the chips are radio
  // buttons, the one in use checked. A click and a screen reader's toggle
  // both hand the choice to the owner, whose filter then sets the mark
  // (setSelected).
  setCheckable(true);
  // Checking one chip makes Qt uncheck its checked sibling, which then emits toggled(false). This
  // relies on the chips sharing one parent.
  setAutoExclusive(true);
  connect(this, &QPushButton::toggled, this, [this, onClick = std::move(onClick)](bool on) {
    // m_marking stops setSelected from reporting a choice the user did not make, and `!on` drops
    // the signal of the chip that has just lost its mark.
    if (m_marking || !on) return;
    onClick();
  });
}

// Qt refuses to uncheck the checked button of an exclusive group, so setChecked(false) may have no
// effect here; the mark then moves when another chip is checked. The look therefore follows
// m_selected and not the check mark. After a click the chip is already checked, and just the look
// is left to update.
void NodesFilterChip::setSelected(bool selected) {
  if (isChecked() != selected) {
    m_marking = true;
    setChecked(selected);
    m_marking = false;
  }
  // Setting a style sheet makes Qt style the widget anew, so an unchanged look is skipped. The
  // empty test lets the first sheet through.
  if (m_selected == selected && !styleSheet().isEmpty()) return;
  m_selected = selected;
  setStyleSheet(chipSheet(selected));
}

// Keeps a reference to the filter state, which must outlive the row. The chips are made in a fixed
// order that retranslate and refreshChips repeat by index.
NodesFilterRow::NodesFilterRow(State<NodesFilter>& filter, QWidget* parent)
    : QWidget(parent), m_filter(filter) {
  setObjectName(QStringLiteral("nodes-filter-row"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  m_search = new QLineEdit(this);
  m_search->setObjectName(QStringLiteral("nodes-search"));
  enableClearButton(m_search);
  m_search->setMinimumHeight(32);
  addSearchGlyph(m_search, [] {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setPen(QColor(0x8A94A8));
    painter.setFont(AppTheme::iconFont(14));
    painter.drawText(pixmap.rect(), Qt::AlignCenter, AppTheme::icon(kSearchGlyphParts));
    return QIcon(pixmap);
  }());
  row->addWidget(m_search, 1);
  connect(m_search, &QLineEdit::textChanged, this, [this](const QString& text) {
    // Changes a copy of the current filter, so that typing keeps the chosen IP type or protocol.
    NodesFilter next = m_filter.value();
    next.query = text;
    m_filter.set(next);
  });

  // A chip stands for an IP type, a protocol or, with both empty, no restriction. Adding or moving
  // an entry means changing the label array in retranslate and the indexes in refreshChips too.
  struct ChipChoice {
    const char* key;
    std::optional<NodeIpType> ipType;
    std::optional<NodeProtocol> protocol;
  };
  const ChipChoice choices[] = {
      {"nodes-filter-all", std::nullopt, std::nullopt},
      {"nodes-filter-idc", NodeIpType::idc, std::nullopt},
      {"nodes-filter-home", NodeIpType::home, std::nullopt},
      {"nodes-filter-vless", std::nullopt, NodeProtocol::vlessVision},
      {"nodes-filter-trojan", std::nullopt, NodeProtocol::trojan},
      {"nodes-filter-hy2", std::nullopt, NodeProtocol::hysteria2},
  };
  for (const ChipChoice& choice : choices) {
    auto* chip = new NodesFilterChip(
        QString(),
        [this, choice] {
          // Starts from an empty filter and takes over just the query, so choosing a protocol
          // drops an earlier IP type and the reverse.
          NodesFilter next;
          next.query = m_filter.value().query;
          next.ipType = choice.ipType;
          next.protocol = choice.protocol;
          m_filter.set(next);
        },
        this);
    chip->setObjectName(QString::fromUtf8(choice.key));
    m_chips.push_back(chip);
    row->addWidget(chip);
  }
  connect(&m_filter, &StateNotifier::changed, this, [this] {
    // setText on equal text would move the cursor to the end while the user types in the middle,
    // so the field is written just when the filter differs from it.
    if (m_search->text() != m_filter.value().query) m_search->setText(m_filter.value().query);
    refreshChips();
  });
  // Comes after the chips are made: a non-empty query fires textChanged, which sets the filter,
  // and a change signal from that would reach refreshChips, which reads six chips by index.
  m_search->setText(m_filter.value().query);
  retranslate();
  refreshChips();
}

// The labels stand in the order of the constructor's choices and are matched to the chips by
// index.
void NodesFilterRow::retranslate() {
  const auto tr = [this](const char* en, const char* zh) { return partsText(this, en, zh); };
  m_search->setPlaceholderText(tr("Search name, IP, or protocol...", "搜索节点名称、IP、协议..."));
  m_search->setAccessibleName(m_search->placeholderText());
  const QString labels[] = {tr("All", "全部"),       QStringLiteral("IDC"),    tr("RES", "住宅"),
                            QStringLiteral("VLESS"), QStringLiteral("Trojan"), QStringLiteral("HY2")};
  for (std::size_t i = 0; i < m_chips.size(); ++i) {
    m_chips[i]->setText(labels[i]);
    m_chips[i]->setAccessibleName(labels[i]);
  }
}

// An empty optional compares unequal to every value, so the chips for a type or protocol stay off
// without one, and the first chip is on just when both are empty. Marking the chips does not write
// the filter back, because setSelected sets m_marking.
void NodesFilterRow::refreshChips() {
  const NodesFilter& f = m_filter.value();
  m_chips[0]->setSelected(!f.ipType && !f.protocol);
  m_chips[1]->setSelected(f.ipType == NodeIpType::idc);
  m_chips[2]->setSelected(f.ipType == NodeIpType::home);
  m_chips[3]->setSelected(f.protocol == NodeProtocol::vlessVision);
  m_chips[4]->setSelected(f.protocol == NodeProtocol::trojan);
  m_chips[5]->setSelected(f.protocol == NodeProtocol::hysteria2);
}

NodeTestProgressBar::NodeTestProgressBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("nodes-test-progress"));
  setAccessibleName(QStringLiteral("progress"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 16, 8);
  row->setSpacing(10);
  auto* icon = new QLabel(AppTheme::icon(kTestGlyphParts), this);
  icon->setFont(AppTheme::iconFont(16));
  icon->setStyleSheet(QStringLiteral("color: #3B82F6;"));
  m_caption = new QLabel(this);
  m_caption->setStyleSheet(QStringLiteral("color: #E5E7EB; font-size: 12px;"));
  // An empty widget that merely reserves the space. The layout places it, and paintEvent reads its
  // geometry and paints the bar on this widget at that spot.
  m_track = new QWidget(this);
  m_track->setObjectName(QStringLiteral("nodes-test-progress-track"));
  m_track->setMinimumWidth(120);
  m_track->setFixedHeight(6);
  m_counts = new QLabel(this);
  m_counts->setObjectName(QStringLiteral("nodes-test-progress-text"));
  m_counts->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
  m_counts->setTextFormat(Qt::PlainText);
  row->addWidget(icon);
  row->addWidget(m_caption);
  row->addWidget(m_track, 1);
  row->addWidget(m_counts);
  refresh();
}

void NodeTestProgressBar::setProgress(const NodeTestProgress& progress) {
  m_progress = progress;
  refresh();
}

QString NodeTestProgressBar::text() const { return m_counts->text(); }

// Rebuilds both texts from m_progress, so it serves a new progress and a change of language alike.
// update() is needed for the bar, which is painted and not a label.
void NodeTestProgressBar::refresh() {
  m_caption->setText(partsText(this, "Test progress", "检测进度"));
  m_counts->setText(nodeTestProgressText(this, m_progress));
  setAccessibleDescription(m_counts->text());
  update();
}

void NodeTestProgressBar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) refresh();
}

void NodeTestProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(rect(), QColor(59, 130, 246, 18));
  const QRect track = m_track->geometry();
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x262C3A));
  painter.drawRoundedRect(track, 3, 3);
  // Held within 0 and 1 so the filled part cannot leave the track. A track of 200 px at 0.25 is
  // filled for 50 px, from the right edge in a right-to-left layout.
  const double fraction = std::clamp(m_progress.fraction(), 0.0, 1.0);
  const int filled = int(std::lround(track.width() * fraction));
  if (filled > 0) {
    QRect bar = track;
    bar.setWidth(filled);
    if (layoutDirection() == Qt::RightToLeft) bar.moveRight(track.right());
    painter.setBrush(QColor(0x3B82F6));
    painter.drawRoundedRect(bar, 3, 3);
  }
}

NodesFooterRow::NodesFooterRow(QWidget* parent) : QLabel(parent) {
  setObjectName(QStringLiteral("nodes-footer"));
  setTextFormat(Qt::PlainText);
  setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px; padding: 6px 4px;"));
}

void NodesFooterRow::setCounts(int shown, int total) {
  setText(partsText(this, "Showing", "显示") + QLatin1Char(' ') + QString::number(shown) +
          QStringLiteral(" / ") + partsText(this, "Total", "共") + QLatin1Char(' ') + QString::number(total));
  setAccessibleName(text());
}

// Lays the text out line by line until `lines` are used or the text ends, and compares the
// characters consumed with the length. A message that fits comes back unchanged, which lets
// setMessage tell a cut one by comparing.
QString elideToLines(const QString& message, const QFont& font, int width, int lines) {
  QString flat = message;
  // QTextLayout breaks at a line separator and not at a newline. One character replaces one, so
  // the positions stay valid.
  flat.replace(QLatin1Char('\n'), QChar(QChar::LineSeparator));
  QTextLayout layout(flat, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  QStringList shown;
  int consumed = 0;
  while (shown.size() < lines) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    shown << flat.mid(line.textStart(), line.textLength());
    consumed = line.textStart() + line.textLength();
  }
  layout.endLayout();
  if (consumed >= flat.size()) return message;
  QString last = shown.isEmpty() ? QString() : shown.takeLast();
  // What follows the shown lines is cut: the last line ends in an ellipsis.
  last = last.trimmed();
  // Characters are dropped from the end until the text and the ellipsis fit the width together; if
  // none fits, the ellipsis stands alone.
  const QFontMetrics metrics(font);
  const QString ellipsis(QChar(0x2026));
  while (!last.isEmpty() && metrics.horizontalAdvance(last + ellipsis) > width) last.chop(1);
  shown << last + ellipsis;
  for (QString& line : shown) {
    while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QChar(0x2028))) line.chop(1);
  }
  // The soft wraps the layout found become real line breaks in the result.
  return shown.join(QLatin1Char('\n'));
}

// `retry` may be empty; the button then does nothing.
NodesErrorState::NodesErrorState(std::function<void()> retry, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("nodes-error"));
  auto* column = new QVBoxLayout(this);
  column->addStretch(1);
  auto* icon = new QLabel(AppTheme::icon(kAlertGlyphParts), this);
  icon->setFont(AppTheme::iconFont(40));
  icon->setStyleSheet(QStringLiteral("color: #EF4444;"));
  icon->setAlignment(Qt::AlignCenter);
  m_title = new QLabel(partsText(this, "Failed to load", "加载失败"), this);
  m_title->setAlignment(Qt::AlignCenter);
  m_title->setStyleSheet(QStringLiteral("color: #E5E7EB; font-size: 15px; font-weight: 600;"));
  m_message = new QLabel(this);
  m_message->setObjectName(QStringLiteral("nodes-error-message"));
  m_message->setTextFormat(Qt::PlainText);
  m_message->setAlignment(Qt::AlignCenter);
  m_message->setFixedWidth(kMessageWidth);
  m_message->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
  m_retry = new QPushButton(partsText(this, "Retry", "重试"), this);
  m_retry->setObjectName(QStringLiteral("nodes-error-retry"));
  m_retry->setAccessibleName(m_retry->text());
  m_retry->setCursor(Qt::PointingHandCursor);
  connect(m_retry, &QPushButton::clicked, this, [retry = std::move(retry)] {
    if (retry) retry();
  });
  column->addWidget(icon, 0, Qt::AlignHCenter);
  column->addWidget(m_title, 0, Qt::AlignHCenter);
  column->addWidget(m_message, 0, Qt::AlignHCenter);
  column->addSpacing(8);
  column->addWidget(m_retry, 0, Qt::AlignHCenter);
  column->addStretch(1);
}

// The label's text is set first, since the tooltip is chosen by comparing it with the message: a
// cut message is offered whole on hover, an uncut one gets no tooltip. The accessible name carries
// at most 500 characters.
void NodesErrorState::setMessage(const QString& message) {
  m_full = message;
  m_message->setText(elideToLines(message, m_message->font(), kMessageWidth, kMessageLines));
  setPlainToolTip(m_message, m_message->text() == message ? QString() : message);
  m_message->setAccessibleName(message.left(500));
}

QString NodesErrorState::shownMessage() const { return m_message->text(); }

}  // namespace zelk
