/*
 * Builds the connections page and keeps it in step with the state holders it is given. User
 * actions write to those holders or call the service, and the widgets change only when a holder's
 * change signal reaches one of the refresh methods. The constructor first builds all widgets, then
 * connects the signals, fills in the texts and at last starts the poller. Each refresh method
 * reads the current values afresh, so it can run at any time after construction and in any order.
 * Closing connections is asynchronous, and its callbacks check that the page still exists before
 * they touch it.
 */
#include "features/connections/screens/connections_screen.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/base/error_text.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/i18n/figure_text.h"
#include "core/i18n/plural_text.h"
#include "features/connections/services/connections_csv.h"
#include "features/connections/views/connections_table.h"
#include "ui/theme/theme.h"
#include "ui/widgets/confirmation_dialog.h"
#include "ui/widgets/dashboard_icons.h"
#include "ui/widgets/desktop_toolbar.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/search_field.h"
#include "ui/widgets/toolbar_button.h"
namespace zelk {

namespace {

constexpr char32_t kPauseGlyph = 0xE034;
constexpr char32_t kResumeGlyph = 0xE037;
constexpr char32_t kCloseAllGlyph = 0xE16C;
constexpr char32_t kExportGlyph = 0xE14D;
constexpr char32_t kSearchGlyph = 0xE8B6;

QString chipStyle(bool selected) {
  return selected ? QStringLiteral(
                        "QPushButton { color: #3B82F6; border: 1px solid #3B82F6; border-radius: 14px;"
                        " background: rgba(59,130,246,0.12); padding: 0 12px; font-size: 12px; }")
                  : QStringLiteral(
                        "QPushButton { color: #8A94A8; border: 1px solid #262C3A; border-radius: 14px;"
                        " background: transparent; padding: 0 12px; font-size: 12px; }");
}

}  // namespace

// The result arrives later, once the dialog is answered. The context widget supplies the language
// for the texts as well as being handed to the dialog.
SharedResult<bool> showCloseAllConnectionsConfirmation(const QWidget* context, int count) {
  const auto tr = [context](const char* en, const char* zh) {
    return DesktopI18nContext::tr(context, QString::fromUtf8(en), QString::fromUtf8(zh));
  };
  // English needs a singular and a plural form, while the one Chinese form serves every count. The
  // {count} mark has to stay in each of them.
  const QString message = pickCount(
      count, QStringLiteral("Close all current {count} connection? Active apps may need to reconnect."),
      QStringLiteral("Close all current {count} connections? Active apps may need to reconnect."),
      DesktopLocaleScope::of(context),
      QStringLiteral("确定要关闭当前所有 {count} 个连接？正在使用的应用可能需要重新连接。"));
  return showConfirmation(
      context, {tr("Close all connections", "关闭所有连接"), message, tr("Close all", "关闭所有")});
}

ConnectionsScreen::ConnectionsScreen(ConnectionsScreenInputs inputs, QWidget* parent)
    : QWidget(parent), m_in(inputs) {
  setObjectName(QStringLiteral("connections-page"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // The label has no text yet; refreshSummary writes it and runs again whenever the snapshot, the
  // counts or the language change.
  m_summary = new QLabel(this);
  m_summary->setObjectName(QStringLiteral("connections-summary"));
  m_summary->setTextFormat(Qt::PlainText);
  m_summary->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
  // The click only flips the shared state. Label, glyph and status dot follow through
  // refreshPaused, so they also stay right when something else changes the state.
  m_pause = new ToolbarButton(QString(), kPauseGlyph, [this] { m_in.paused.set(!m_in.paused.value()); });
  m_pause->setObjectName(QStringLiteral("connections-pause"));
  // The total is read at the click, not when the button is made, so the question names the number
  // of connections known at that moment.
  m_closeAll = new ToolbarButton(
      QString(), kCloseAllGlyph, [this] { confirmCloseAll(m_in.counts.value().total); }, true);
  m_closeAll->setObjectName(QStringLiteral("connections-close-all"));
  m_export = new ToolbarButton(QString(), kExportGlyph, [this] { exportCsv(); });
  m_export->setObjectName(QStringLiteral("connections-export-csv"));
  m_toolbar = new DesktopToolbar(QString(), std::nullopt, {m_summary, m_pause, m_closeAll, m_export}, this);
  m_toolbar->setObjectName(QStringLiteral("pageToolbar"));
  column->addWidget(m_toolbar);

  auto* filterRow = new QWidget(this);
  filterRow->setObjectName(QStringLiteral("connections-filter-row"));
  auto* filterLayout = new QHBoxLayout(filterRow);
  filterLayout->setContentsMargins(16, 12, 16, 4);
  filterLayout->setSpacing(8);
  m_search = new QLineEdit(filterRow);
  m_search->setObjectName(QStringLiteral("connections-search"));
  enableClearButton(m_search);
  m_search->setMinimumHeight(32);
  // A leading action, not a label placed at the left: in a right-to-left
  // window the field puts it on the right and its clear button on the left.
  addSearchGlyph(m_search, glyphIcon(kSearchGlyph, QColor(0xFF5A6478), 16));
  // The stored query survives leaving the page; the field shows it again.
  m_search->setText(m_in.filter.value().query);
  // Connected after the stored query is put into the field, so that restoring it does not write
  // the filter back. The copy changes the query alone and keeps the chosen route.
  connect(m_search, &QLineEdit::textChanged, this,
          [this](const QString& text) { m_in.filter.set(m_in.filter.value().copyWith(text)); });
  filterLayout->addWidget(m_search, 1);
  // The order of the routes fixes the order of the chips. refreshCounts has its own arrays of
  // labels, counts and routes and reaches the chips by index, so a change of order or number has
  // to be made there too.
  const ConnectionFilter routes[] = {ConnectionFilter::all, ConnectionFilter::proxy, ConnectionFilter::direct,
                                     ConnectionFilter::reject};
  const char* chipKeys[] = {"connections-chip-all", "connections-chip-proxy", "connections-chip-direct",
                            "connections-chip-blocked"};
  for (int i = 0; i < 4; ++i) {
    auto* chip = new QPushButton(filterRow);
    chip->setObjectName(QString::fromLatin1(chipKeys[i]));
    chip->setCheckable(true);
    chip->setCursor(Qt::PointingHandCursor);
    chip->setMinimumHeight(28);
    const ConnectionFilter route = routes[i];
    // Passing no query keeps the typed search when the route changes. The route is captured by
    // value because the array ends with the constructor.
    connect(chip, &QPushButton::clicked, this,
            [this, route] { m_in.filter.set(m_in.filter.value().copyWith(std::nullopt, route)); });
    filterLayout->addWidget(chip);
    m_chips.push_back(chip);
  }
  column->addWidget(filterRow);

  // The order in which the pages are added matters: refreshBody picks them by index, 0 for the
  // loading text and 1 for the table.
  m_body = new QStackedWidget(this);
  auto* loading = new QLabel(m_body);
  loading->setObjectName(QStringLiteral("connections-loading"));
  loading->setAlignment(Qt::AlignCenter);
  loading->setStyleSheet(QStringLiteral("color: #8A94A8;"));
  loading->setText(QStringLiteral("\u2026"));
  m_body->addWidget(loading);
  auto* tableHolder = new QWidget(m_body);
  auto* tableLayout = new QVBoxLayout(tableHolder);
  tableLayout->setContentsMargins(16, 8, 16, 8);
  // The table does not close anything itself; it calls back with the connection and closeOne does
  // the rest.
  m_table = new ConnectionsTable(
      m_in.clock, [this](const Connection& c) { closeOne(c); }, tableHolder);
  tableLayout->addWidget(m_table);
  m_body->addWidget(tableHolder);
  column->addWidget(m_body, 1);

  auto* status = new QWidget(this);
  status->setObjectName(QStringLiteral("connections-status"));
  status->setStyleSheet(QStringLiteral("#connections-status { border-top: 1px solid #262C3A; }"));
  auto* statusLayout = new QHBoxLayout(status);
  statusLayout->setContentsMargins(16, 8, 16, 8);
  statusLayout->setSpacing(8);
  m_dot = new QLabel(status);
  m_dot->setFixedSize(6, 6);
  statusLayout->addWidget(m_dot);
  m_statusText = new QLabel(status);
  m_statusText->setObjectName(QStringLiteral("connections-status-text"));
  m_statusText->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
  statusLayout->addWidget(m_statusText);
  statusLayout->addStretch(1);
  m_rates = new QLabel(status);
  m_rates->setObjectName(QStringLiteral("connections-rates"));
  m_rates->setTextFormat(Qt::RichText);
  m_rates->setStyleSheet(QStringLiteral("font-size: 12px;"));
  statusLayout->addWidget(m_rates);
  column->addWidget(status);

  // The table follows the filtered list alone: it changes with every snapshot
  // that changes what the table shows.
  connect(&m_in.poller, &StateNotifier::changed, this, &ConnectionsScreen::refreshBody);
  // The table takes its rows from the filtered list, so a new search or route reaches it through
  // this signal even when no new snapshot arrives.
  connect(&m_in.filtered, &StateNotifier::changed, this, &ConnectionsScreen::refreshSnapshot);
  connect(&m_in.counts, &StateNotifier::changed, this, &ConnectionsScreen::refreshCounts);
  // A filter change leaves the counts as they are, but the chips must show which route is now
  // selected.
  connect(&m_in.filter, &StateNotifier::changed, this, &ConnectionsScreen::refreshCounts);
  connect(&m_in.paused, &StateNotifier::changed, this, &ConnectionsScreen::refreshPaused);
  connect(&m_in.traffic, &StateNotifier::changed, this, &ConnectionsScreen::refreshRates);
  // The list of installed apps is optional; without it there is nothing to follow, and
  // refreshInstalledApps returns early for the same reason.
  if (m_in.installedApps != nullptr) {
    connect(m_in.installedApps, &StateNotifier::changed, this, &ConnectionsScreen::refreshInstalledApps);
  }
  // Has to come after all widgets are made, since the refreshes it calls write to the chips, the
  // table, the status row and the toolbar without checking for null.
  retranslate();
  refreshInstalledApps();
  refreshSnapshot();
  // Watching starts the poller; it then runs until shut-down.
  m_in.poller.watch();
}

// Looks the language up through this widget at each call, so a text is only as current as its last
// refresh.
QString ConnectionsScreen::text(const char* english, const char* chinese) const {
  return DesktopI18nContext::tr(this, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

// Sets the fixed texts, then runs the refreshes that build their texts from translations, because
// those would otherwise keep the old language until their holder next changed.
void ConnectionsScreen::retranslate() {
  const auto tr = [this](const char* en, const char* zh) { return text(en, zh); };
  m_toolbar->setTitle(DesktopI18nContext::trKey(this, QStringLiteral("nav.connections")));
  m_closeAll->setLabel(tr("Close all", "关闭所有"));
  m_export->setLabel(tr("Export CSV", "导出 CSV"));
  m_search->setPlaceholderText(tr("Search domain, IP, process, or PID...", "搜索域名 / IP / 进程 / PID..."));
  // Taken from the placeholder just set, so the two cannot differ; the order of these lines
  // matters.
  m_search->setAccessibleName(m_search->placeholderText());
  refreshCounts();
  refreshPaused();
  refreshRates();
  refreshSnapshot();
}

void ConnectionsScreen::changeEvent(QEvent* event) {
  // Qt sends this event when the application's language changes. The base class still gets every
  // event, this one included.
  if (event->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(event);
}

// Switches the page before filling the table. refreshBody alone is enough for a poller change, as
// the rows come from the filtered list.
void ConnectionsScreen::refreshSnapshot() {
  refreshBody();
  m_table->setConnections(m_in.filtered.value());
}

void ConnectionsScreen::refreshBody() {
  // The poller has no value until it is watched, which shows the loading page. Its start sets an
  // empty snapshot, so from then on the table is shown, even with no rows.
  m_body->setCurrentIndex(m_in.poller.value() ? 1 : 0);
  refreshSummary();
}

// Writes each chip as its label and count, for example "Direct (3)". The counts cover all
// connections of the snapshot, so typing a search does not change them.
void ConnectionsScreen::refreshCounts() {
  const auto tr = [this](const char* en, const char* zh) { return text(en, zh); };
  const ConnectionCounts& counts = m_in.counts.value();
  const QString labels[] = {tr("All", "全部"), tr("Proxy", "代理"), tr("Direct", "直连"),
                            tr("Blocked", "屏蔽")};
  // Labels, values and routes are parallel arrays in the order of the chips; index 2, say, is
  // direct in all three.
  const int values[] = {counts.total, counts.proxied, counts.direct, counts.rejected};
  const ConnectionFilter routes[] = {ConnectionFilter::all, ConnectionFilter::proxy, ConnectionFilter::direct,
                                     ConnectionFilter::reject};
  for (int i = 0; i < 4; ++i) {
    QPushButton* chip = m_chips[static_cast<std::size_t>(i)];
    chip->setText(labels[i] + QStringLiteral(" (") + QString::number(values[i]) + QLatin1Char(')'));
    const bool selected = m_in.filter.value().routeFilter == routes[i];
    // The checked state is set from the filter for all four chips, which is what makes them
    // exclusive: choosing one route unchecks the chip of the previous one.
    chip->setChecked(selected);
    // Setting a style sheet polishes the chip again, even an unchanged one.
    if (const QString style = chipStyle(selected); chip->styleSheet() != style) chip->setStyleSheet(style);
  }
  // The summary shows the total count too, so it is rewritten together with the chips.
  refreshSummary();
}

// Combines two sources: the number of active connections comes from the counts, the traffic from
// the poller's snapshot. Both lead here, through refreshCounts and refreshBody, so neither half
// stays behind for long. While there is no snapshot the traffic reads as 0.
void ConnectionsScreen::refreshSummary() {
  const auto tr = [this](const char* en, const char* zh) { return text(en, zh); };
  const LatestSnapshot& snapshot = m_in.poller.value();
  // Kept in a variable because its writing direction also decides how the figure is set into the
  // sentence.
  const QString total = tr("Total traffic", "总流量");
  m_summary->setText(tr("Active", "活跃") + QStringLiteral(": ") +
                     QString::number(m_in.counts.value().total) + QStringLiteral(" \u00b7 ") + total +
                     QStringLiteral(": ") +
                     figureInSentence(TrafficStats::formatTotal(snapshot ? snapshot->downloadTotal : 0),
                                      total.isRightToLeft()));
}

void ConnectionsScreen::refreshPaused() {
  const auto tr = [this](const char* en, const char* zh) { return text(en, zh); };
  // One value drives the button and the status row. The button names what a click will do, the
  // status text what is going on now: while paused they read "Resume" and "Paused".
  const bool paused = m_in.paused.value();
  m_pause->setLabel(paused ? tr("Resume", "继续") : tr("Pause", "暂停刷新"));
  m_pause->setGlyph(paused ? kResumeGlyph : kPauseGlyph);
  m_dot->setStyleSheet(paused ? QStringLiteral("background: #8A94A8; border-radius: 3px;")
                              : QStringLiteral("background: #22C55E; border-radius: 3px;"));
  m_statusText->setText(paused ? tr("Paused", "已暂停") : tr("Refreshes every second", "自动刷新 · 每 1 秒"));
}

void ConnectionsScreen::refreshRates() {
  const auto tr = [this](const char* en, const char* zh) { return text(en, zh); };
  const TrafficStats& rates = m_in.traffic.value();
  const QString download = tr("Download", "下行");
  // The direction of the translated word stands for the whole line, so both figures are placed to
  // suit the language shown.
  const bool rightToLeft = download.isRightToLeft();
  // The label renders rich text, so the translated words are escaped before they go in. All four
  // values are passed to a single arg call, which fills the marks in one pass; in a chain of
  // calls, a mark such as %3 inside an earlier value would be replaced as well.
  m_rates->setText(
      QStringLiteral("<span style='color:#8A94A8'>%1: </span><span style='color:#22C55E'>%2</span>"
                     "&nbsp;&nbsp;<span style='color:#8A94A8'>%3: %4</span>")
          .arg(download.toHtmlEscaped(), figureInSentence(TrafficStats::formatRate(rates.down), rightToLeft),
               tr("Upload", "上行").toHtmlEscaped(),
               figureInSentence(TrafficStats::formatRate(rates.up), rightToLeft)));
}

void ConnectionsScreen::refreshInstalledApps() {
  if (m_in.installedApps == nullptr) return;
  const AsyncValue<std::vector<InstalledApp>>& apps = m_in.installedApps->value();
  // Without data the table gets an empty list, which also clears apps it was given before.
  m_table->setInstalledApps(apps.hasData() ? apps.value() : std::vector<InstalledApp>{});
}

void ConnectionsScreen::notify(const QString& message) { NoticeHost::showNotice(this, message); }

void ConnectionsScreen::closeOne(const Connection& connection) {
  // The page may be closed before the service answers; the guarded pointer then reads as null and
  // the callback does nothing.
  QPointer<ConnectionsScreen> self(this);
  const SharedResult<> closing = SharedResult<>::run(m_in.service.close(connection.id));
  // The callback holds its own copy of the result to read the error from. Success shows no notice
  // and refreshes nothing here: the row goes once a later snapshot comes without it.
  closing.onDone([self, closing] {
    if (!self || !closing.error()) return;
    self->notify(self->text("Failed to close", "关闭失败") + QStringLiteral(": ") +
                 errorText(closing.error()));
  });
}

void ConnectionsScreen::confirmCloseAll(int count) {
  // With nothing to close, the question is not asked at all.
  if (count <= 0) return;
  QPointer<ConnectionsScreen> self(this);
  const SharedResult<bool> answer = showCloseAllConnectionsConfirmation(this, count);
  answer.onDone([self, answer] {
    // Stops if the page is gone, the dialog failed or the user declined. The answer is read last,
    // only after an error has been ruled out.
    if (!self || answer.error() || !answer.get()) return;
    // Closes whatever is open at this point, which may differ from the count in the question,
    // since polling goes on while the dialog is open.
    const SharedResult<> closing = SharedResult<>::run(self->m_in.service.closeAll());
    closing.onDone([self, closing] {
      // Checked again, because the page can also go away between the answer and the end of the
      // closing.
      if (!self) return;
      if (closing.error()) {
        self->notify(self->text("Failed to close", "关闭失败") + QStringLiteral(": ") +
                     errorText(closing.error()));
        return;
      }
      // Empties the list at once instead of at the next tick, and drops the result of a fetch
      // begun before the closing, which could still list the closed connections. After a failure
      // the list is left alone.
      self->m_in.poller.invalidate();
    });
  });
}

void ConnectionsScreen::exportCsv() {
  const auto tr = [this](const char* en, const char* zh) { return text(en, zh); };
  // Takes the poller's snapshot, not the filtered list, so the export holds every connection
  // whatever search or route is set.
  const LatestSnapshot& snapshot = m_in.poller.value();
  // Still loading and loaded but empty get the same notice, and the clipboard keeps what it held.
  if (!snapshot || snapshot->connections.empty()) {
    notify(tr("No connections to export", "暂无连接可导出"));
    return;
  }
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return;
  clipboard->setText(connectionsCsv(*snapshot, m_in.clock.now()));
  // The number is that of the exported snapshot, so it can be higher than the number of rows in a
  // filtered table.
  notify(pickCount(qint64(snapshot->connections.size()),
                   QStringLiteral("Copied {count} connection to the clipboard"),
                   QStringLiteral("Copied {count} connections to the clipboard"),
                   DesktopLocaleScope::of(this), QStringLiteral("已复制 {count} 条到剪贴板")));
}

}  // namespace zelk
