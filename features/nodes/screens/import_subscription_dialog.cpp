/*
 * Builds a modal form that stores a subscription either from a typed name and URL or from a free
 * catalog panel, with one update interval shared by both tabs. User actions change a few state
 * members, and refresh() then brings the widgets into line with them, while retranslate() fills in
 * the fixed texts. Storing, reloading and connecting run in static coroutines that own copies of
 * their inputs and reach the dialog, where they need it, through a QPointer, because it may be
 * destroyed while they wait. A manual import stores, reloads the lists and then closes the dialog;
 * a free import leaves it open and returns the node count to the panel.
 */
#include "features/nodes/screens/import_subscription_dialog.h"

#include <limits>

#include <QEvent>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"
#include "core/base/error_text.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/i18n/plural_text.h"
#include "ui/widgets/dialog_buttons.h"
#include "features/nodes/services/nodes_service.h"
#include "ui/widgets/busy_spinner.h"

namespace zelk {

namespace {

constexpr char32_t kImportTitleGlyph = 0xE2C4;
constexpr char32_t kImportCloseGlyph = 0xE5CD;

// The disabled state decides the text colour first, so a selected chip that is locked keeps its
// blue fill and border but has grey text instead of white. The active choice therefore stays
// visible while an import runs.
QString importChipSheet(bool selected, bool enabled) {
  const QString color = !enabled   ? QStringLiteral("#5A6478")
                        : selected ? QStringLiteral("white")
                                   : QStringLiteral("#3B82F6");
  const QString background = selected ? QStringLiteral("#3B82F6") : QStringLiteral("transparent");
  const QString border = selected ? QStringLiteral("#3B82F6") : QStringLiteral("#262C3A");
  return QStringLiteral(
             "QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 8px;"
             " padding: 6px 14px; font-size: 13px; }")
      .arg(color, background, border);
}

// Leaves the text empty: callers keep the label in a member so that retranslate() can fill it,
// both at the first build and after a language switch.
QLabel* importCaption(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setStyleSheet(QStringLiteral("color: #8A94A8; font-size: 12px;"));
  return label;
}

}  // namespace

// The widgets are created without their texts or states. The retranslate() and refresh() calls at
// the end supply them and touch nearly every member, so they must stay after the last widget is
// made.
ImportSubscriptionDialog::ImportSubscriptionDialog(ImportSubscriptionInputs inputs, bool initialFree,
                                                   bool fromEmptySidebar, QWidget* parent)
    : QFrame(parent), m_in(std::move(inputs)), m_fromEmptySidebar(fromEmptySidebar), m_freeTab(initialFree) {
  setObjectName(QStringLiteral("import-subscription-dialog"));
  setStyleSheet(modalDialogStyleSheet(objectName()));
  setMaximumWidth(kMaxWidth);
  // With a maximum of 560 this gives 480. Taking the smaller value keeps the lower bound from
  // passing the upper one if kMaxWidth is ever reduced below 480.
  setMinimumWidth(std::min(kMaxWidth, 480));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(22, 18, 22, 18);
  column->setSpacing(12);

  auto* titleRow = new QHBoxLayout;
  auto* icon = new QLabel(AppTheme::icon(kImportTitleGlyph), this);
  icon->setFont(AppTheme::iconFont(20));
  icon->setStyleSheet(QStringLiteral("color: #3B82F6;"));
  m_title = new QLabel(this);
  m_title->setStyleSheet(QStringLiteral("color: #E5E7EB; font-size: 16px; font-weight: 600;"));
  m_close = new QToolButton(this);
  m_close->setObjectName(QStringLiteral("import-close"));
  m_close->setText(AppTheme::icon(kImportCloseGlyph));
  m_close->setFont(AppTheme::iconFont(18));
  m_close->setAutoRaise(true);
  m_close->setCursor(Qt::PointingHandCursor);
  connect(m_close, &QToolButton::clicked, this, [this] { closeDialog(); });
  titleRow->addWidget(icon);
  titleRow->addWidget(m_title, 1);
  titleRow->addWidget(m_close);
  column->addLayout(titleRow);

  auto* chips = new QHBoxLayout;
  chips->setSpacing(8);
  m_manualChip = new QPushButton(this);
  m_manualChip->setObjectName(QStringLiteral("import-tab-manual"));
  m_freeChip = new QPushButton(this);
  m_freeChip->setObjectName(QStringLiteral("import-tab-free"));
  for (QPushButton* chip : {m_manualChip, m_freeChip}) {
    chip->setCursor(Qt::PointingHandCursor);
    chips->addWidget(chip, 1);
  }
  // The chips just set m_freeTab; refresh() turns it into the page and the chip colours. Both
  // pages stay alive in the stack, so typed text survives a change of tab.
  connect(m_manualChip, &QPushButton::clicked, this, [this] {
    m_freeTab = false;
    refresh();
  });
  connect(m_freeChip, &QPushButton::clicked, this, [this] {
    m_freeTab = true;
    refresh();
  });
  column->addLayout(chips);

  // The order of addWidget() calls is part of the contract: refresh() selects index 0 for the
  // manual page and 1 for the free page.
  m_tabs = new QStackedWidget(this);
  // Manual tab.
  auto* manualScroll = new QScrollArea(m_tabs);
  manualScroll->setWidgetResizable(true);
  manualScroll->setFrameShape(QFrame::NoFrame);
  auto* manual = new QWidget(manualScroll);
  auto* form = new QVBoxLayout(manual);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(6);
  m_nameCaption = importCaption(manual);
  m_name = new QLineEdit(manual);
  m_name->setObjectName(QStringLiteral("import-name"));
  m_name->setMinimumHeight(34);
  m_urlCaption = importCaption(manual);
  m_url = new QLineEdit(manual);
  m_url->setObjectName(QStringLiteral("import-url"));
  // A line edit keeps 32,767 characters by default and drops the rest of a
  // paste without a word; a longer address cut short would be stored as
  // another address.
  m_url->setMaxLength(std::numeric_limits<int>::max());
  m_url->setMinimumHeight(34);
  m_url->setFont(AppTheme::monoFont(12));
  m_url->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoPredictiveText);
  m_urlError = new QLabel(manual);
  m_urlError->setObjectName(QStringLiteral("import-url-error"));
  m_urlError->setTextFormat(Qt::PlainText);
  m_urlError->setWordWrap(true);
  m_urlError->setStyleSheet(QStringLiteral("color: #EF4444; font-size: 12px;"));
  form->addWidget(m_nameCaption);
  form->addWidget(m_name);
  form->addSpacing(6);
  form->addWidget(m_urlCaption);
  form->addWidget(m_url);
  form->addWidget(m_urlError);
  form->addSpacing(6);
  form->addWidget(buildIntervalChooser(manual));
  form->addStretch(1);
  const DialogButtons buttons =
      makeDialogButtons(manual, QStringLiteral("import-cancel"), QStringLiteral("import-submit"));
  m_cancel = buttons.cancel;
  m_submit = buttons.confirm;
  connect(m_cancel, &QPushButton::clicked, this, [this] { closeDialog(); });
  connect(m_submit, &QPushButton::clicked, this, [this] { submit(); });
  form->addLayout(buttons.row);
  manualScroll->setWidget(manual);
  m_tabs->addWidget(manualScroll);

  // Free tab.
  auto* freeScroll = new QScrollArea(m_tabs);
  freeScroll->setObjectName(QStringLiteral("import-free-area"));
  freeScroll->setWidgetResizable(true);
  freeScroll->setFrameShape(QFrame::NoFrame);
  freeScroll->setFixedHeight(kFreeTabHeight);
  auto* free = new QWidget(freeScroll);
  auto* freeColumn = new QVBoxLayout(free);
  freeColumn->setContentsMargins(0, 0, 0, 0);
  freeColumn->addWidget(buildIntervalChooser(free));
  // Without views, or when makePanel() returns null, m_panel stays null and the tab shows its
  // interval chooser alone.
  if (m_in.views != nullptr) {
    FreeSubscriptionPanelInputs panel;
    panel.catalog = m_in.catalog;
    // The closure keeps its own copy of the function instead of going through the dialog. An unset
    // function gives an empty set, and equal URLs collapse into one entry.
    const auto storedUrls = m_in.storedUrls;
    panel.storedUrls = [storedUrls] {
      std::set<QString> urls;
      if (storedUrls) {
        for (const QString& url : storedUrls()) urls.insert(url);
      }
      return SharedResult<std::set<QString>>::completed(std::move(urls));
    };
    panel.importEntry = [this](const FreeSubscription& entry) { return importFreeEntry(entry); };
    panel.translate = [this](const QString& chinese, const QString& english) {
      return DesktopI18nContext::tr(this, english, chinese);
    };
    panel.onBusy = [this](bool busy) { setFreeBusy(busy); };
    // The panel gets this callback only when the dialog was opened from the empty sidebar.
    // Otherwise sidebarImport stays unset and sidebarRun() is not reached from here.
    if (m_fromEmptySidebar) {
      panel.sidebarImport = [this](const std::vector<FreeSubscription>& added, int count) {
        return checkSidebarImport(added, count);
      };
    }
    panel.connect = [this](const FreeSubscription& entry) { return useFreeSubscription(entry); };
    m_panel = m_in.views->makePanel(std::move(panel), free);
    if (m_panel != nullptr) m_panel->setObjectName(QStringLiteral("import-free-panel"));
  }
  if (m_panel != nullptr) freeColumn->addWidget(m_panel, 1);
  freeColumn->addStretch(1);
  freeScroll->setWidget(free);
  m_tabs->addWidget(freeScroll);
  column->addWidget(m_tabs, 1);

  retranslate();
  refresh();
}

QString ImportSubscriptionDialog::text(const char* english, const char* chinese) const {
  return DesktopI18nContext::tr(this, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

// Called once per tab, so there are two captions and two sets of four chips, all collected in the
// same vectors. Both sets show the one m_hours, which is why a choice in one tab has to be copied
// to the other by refresh().
QWidget* ImportSubscriptionDialog::buildIntervalChooser(QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  QLabel* caption = importCaption(box);
  m_intervalCaptions.push_back(caption);
  column->addWidget(caption);
  auto* row = new QHBoxLayout;
  row->setSpacing(6);
  for (const int hours : kIntervals) {
    auto* chip = new QPushButton(box);
    chip->setObjectName(QStringLiteral("import-interval-%1").arg(hours));
    chip->setCursor(Qt::PointingHandCursor);
    // One of several: the chosen interval is the checked one of a set of
    // radio buttons to a screen reader; a click and its toggle both choose.
    chip->setCheckable(true);
    chip->setAutoExclusive(true);
    // Both the old and the new chip report a toggle; the old one is dropped by the first test. The
    // second test ends the recursion: refresh() checks the matching chip in the other tab, which
    // toggles with hours already equal to m_hours and returns here.
    connect(chip, &QPushButton::toggled, this, [this, hours](bool on) {
      if (!on || hours == m_hours) return;
      m_hours = hours;
      refresh();
    });
    m_intervalChips.emplace_back(hours, chip);
    row->addWidget(chip);
  }
  row->addStretch(1);
  column->addLayout(row);
  return box;
}

// Sets the texts that depend on the language alone. The Import button is missing here on purpose
// of state: its text also depends on whether a submission runs, so refresh() sets it through
// setButtonBusy().
void ImportSubscriptionDialog::retranslate() {
  m_title->setText(text("Import subscription", "导入订阅"));
  m_close->setAccessibleName(text("Close", "关闭"));
  m_close->setToolTip(m_close->accessibleName());
  m_manualChip->setText(text("Manual import", "手动导入"));
  m_freeChip->setText(text("Free subscriptions", "免费订阅"));
  m_nameCaption->setText(text("Subscription name", "订阅名称"));
  m_name->setPlaceholderText(text("e.g. Zelk main subscription", "例如：Zelk 主订阅"));
  // The accessible names are copied from the captions and button texts, so those must be set first
  // or a screen reader would read the previous language.
  m_name->setAccessibleName(m_nameCaption->text());
  m_urlCaption->setText(text("Subscription URL", "订阅 URL"));
  m_url->setPlaceholderText(QStringLiteral("https://example.com/subscription"));
  m_url->setAccessibleName(m_urlCaption->text());
  m_cancel->setText(text("Cancel", "取消"));
  for (QLabel* caption : m_intervalCaptions)
    caption->setText(text("Automatic update interval", "自动更新间隔"));
  for (const auto& [hours, chip] : m_intervalChips) {
    chip->setText(pickCount(hours, QStringLiteral("{count} hour"), QStringLiteral("{count} hours"),
                            DesktopLocaleScope::of(this), QStringLiteral("{count} 小时")));
    chip->setAccessibleName(chip->text());
  }
  for (QPushButton* b : {m_manualChip, m_freeChip, m_cancel}) b->setAccessibleName(b->text());
}

// Derives the widget states from the members and may be called at any time after construction. A
// running submission or a busy free panel locks the close button, the tabs and the intervals
// together.
void ImportSubscriptionDialog::refresh() {
  const bool locked = m_submitting || m_freeBusy;
  m_close->setEnabled(!locked);
  m_manualChip->setEnabled(!locked);
  m_freeChip->setEnabled(!locked);
  m_manualChip->setStyleSheet(importChipSheet(!m_freeTab, !locked));
  m_freeChip->setStyleSheet(importChipSheet(m_freeTab, !locked));
  m_tabs->setCurrentIndex(m_freeTab ? 1 : 0);
  for (const auto& [hours, chip] : m_intervalChips) {
    chip->setEnabled(!locked);
    chip->setStyleSheet(importChipSheet(hours == m_hours, !locked));
    // Qt ignores unchecking the current button of an exclusive set, so the order of the loop does
    // no harm. Going from 6 to 24, the call that unchecks 6 has no effect at first, and checking
    // 24 then releases 6.
    chip->setChecked(hours == m_hours);
  }
  // One label below the URL field shows whichever error is current, including a missing name and a
  // failed download.
  m_urlError->setVisible(m_error.has_value());
  m_urlError->setText(m_error.value_or(QString()));
  m_cancel->setEnabled(!locked);
  m_submit->setEnabled(!m_submitting);
  setButtonBusy(m_submit, m_submitting, text("Import", "导入"));
}

void ImportSubscriptionDialog::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  // Both calls are needed, since the Import button's text is set in refresh(). An error already on
  // display keeps the language it was written in, because m_error holds the finished text.
  if (event->type() == QEvent::LanguageChange) {
    retranslate();
    refresh();
  }
}

// Does nothing when the dialog has no enclosing host, for example when it is created on its own.
void ImportSubscriptionDialog::closeDialog() {
  if (ModalDialogHost* host = ModalDialogHost::enclosing(this)) host->close();
}

void ImportSubscriptionDialog::setFreeBusy(bool busy) {
  m_freeBusy = busy;
  refresh();
}

// Validates the trimmed fields and reports the first problem found: with both fields empty, the
// message is about the name. A second call while a submission runs returns at once, so the same
// input is not stored twice by a double click.
void ImportSubscriptionDialog::submit() {
  if (m_submitting) return;
  const QString name = m_name->text().trimmed();
  const QString url = m_url->text().trimmed();
  if (name.isEmpty()) {
    m_error = text("Enter a subscription name", "请输入订阅名称");
  } else if (!url.startsWith(QStringLiteral("http"))) {
    m_error = text("The subscription URL must start with http/https", "订阅 URL 必须以 http/https 开头");
  } else {
    // Must be set before submitRun() starts. A QCoro task runs at once up to its first suspension,
    // so an immediate failure already sets m_submitting back to false inside the call, and setting
    // it afterwards would lock the form for good.
    m_submitting = true;
    m_error.reset();
    // The interval is chosen in hours but stored in seconds: 6 becomes 21600.
    submitRun(QPointer<ImportSubscriptionDialog>(this), m_in, name, url, std::int64_t(m_hours) * 3600);
  }
  refresh();
}

// Static and with parameters by value, so that the coroutine frame owns what it needs across the
// waits. After a wait the dialog may be gone, hence the test of self before it is used; storing
// and reloading go on without it.
QCoro::Task<> ImportSubscriptionDialog::submitRun(QPointer<ImportSubscriptionDialog> self,
                                                  ImportSubscriptionInputs in, QString name, QString url,
                                                  std::int64_t interval) {
  try {
    auto adding = in.addSubscription(name, url, interval);
    co_await adding;
  } catch (const SubscriptionDownloadException& e) {
    if (!self) co_return;
    // The advice differs by e.coreConnected(): when it is true the message speaks of the proxy and
    // the direct route, otherwise it asks the user to connect a node first.
    self->m_error =
        e.coreConnected()
            ? self->text(
                  "Unable to download through the current proxy or directly. Check the connection "
                  "and URL.",
                  "无法通过当前代理或直连下载订阅，请检查代理连接和订阅地址")
            : self->text("Unable to download directly. Connect a working node and try again.",
                         "无法直连下载订阅，请先连接可用节点后重试");
    // Unlocks the form with the typed values still in place, so the user can correct them and
    // submit again. The success path leaves m_submitting set, because the dialog closes there.
    self->m_submitting = false;
    self->refresh();
    co_return;
  } catch (...) {
    if (!self) co_return;
    self->m_error =
        self->text("Import failed", "导入失败") + QStringLiteral(": ") + errorText(std::current_exception());
    self->m_submitting = false;
    self->refresh();
    co_return;
  }
  // Stored: a failing reload after this shows on the nodes page as its own load
  // error; reporting "Import failed" here would invite a retry that stores the
  // subscription twice.
  if (in.refreshNodes) {
    try {
      auto reloading = in.refreshNodes();
      co_await reloading;
    } catch (...) {
    }
  }
  // The id is found by comparing trimmed URLs with the submitted one, as addSubscription() returns
  // a node count. There is no break, so with several records of the same URL the last one in the
  // list is taken.
  std::optional<std::int64_t> added;
  if (in.subscriptions != nullptr) {
    for (const NodeSubscription& s : in.subscriptions->reload()) {
      if (s.url.trimmed() == url) added = s.id;
    }
  }
  if (!self) co_return;
  // Looked up through the dialog before it closes, and held in a QPointer in case the notice host
  // goes away during the close.
  QPointer<NoticeHost> notices = NoticeHost::of(self);
  const QString notice = self->text("Added subscription", "已添加订阅") + QString::fromUtf8(" 「") + name +
                         QString::fromUtf8("」");
  self->closeDialog();
  if (notices) notices->show(notice);
  // Where the new nodes are: the subscription, opened, not the own-node list.
  if (added && in.showSubscription) in.showSubscription(*added);
}

// Reads the interval at the moment of the import, so a change of the chips applies to the next
// entry and not to one already under way.
SharedResult<int> ImportSubscriptionDialog::importFreeEntry(const FreeSubscription& entry) {
  return SharedResult<int>::run(importFreeRun(m_in, entry, std::int64_t(m_hours) * 3600));
}

// Takes no pointer to the dialog at all, so it can finish after the dialog is gone. An exception
// from addSubscription() is not caught here and ends the task, while a failed node refresh is
// swallowed because the subscription is already stored.
QCoro::Task<int> ImportSubscriptionDialog::importFreeRun(ImportSubscriptionInputs in, FreeSubscription entry,
                                                         std::int64_t interval) {
  auto adding = in.addSubscription(entry.name, entry.url, interval);
  const int count = co_await adding;
  if (in.subscriptions != nullptr) in.subscriptions->reload();
  if (in.refreshNodes) {
    try {
      auto reloading = in.refreshNodes();
      co_await reloading;
    } catch (...) {
    }
  }
  co_return count;
}

SharedResult<> ImportSubscriptionDialog::useFreeSubscription(const FreeSubscription& entry) {
  return SharedResult<>::run(useFreeRun(QPointer<ImportSubscriptionDialog>(this), m_in, entry));
}

// Finds the stored record of the entry by trimmed URL, closes the dialog, goes to the home page
// and then connects. An entry that is not stored ends the task early, with the dialog still open.
QCoro::Task<> ImportSubscriptionDialog::useFreeRun(QPointer<ImportSubscriptionDialog> self,
                                                   ImportSubscriptionInputs in, FreeSubscription entry) {
  std::optional<NodeSubscription> found;
  if (in.subscriptions != nullptr) {
    for (const NodeSubscription& s : in.subscriptions->subscriptions().value()) {
      if (s.url.trimmed() == entry.url.trimmed()) {
        found = s;
        break;
      }
    }
  }
  if (!found || !self) co_return;
  // Fetched before closing, as the connection may fail long after the dialog has gone and the
  // error still needs a place to appear.
  QPointer<NoticeHost> notices = NoticeHost::of(self);
  self->closeDialog();
  if (in.navigate) in.navigate(QStringLiteral("/home"));
  if (!in.connectSubscription) co_return;
  try {
    auto connecting = in.connectSubscription(*found);
    co_await connecting;
  } catch (...) {
    if (notices) notices->show(errorText(std::current_exception()));
  }
}

SharedResult<> ImportSubscriptionDialog::checkSidebarImport(const std::vector<FreeSubscription>& entries,
                                                            int) {
  return SharedResult<>::run(sidebarRun(QPointer<ImportSubscriptionDialog>(this), m_in, entries));
}

// Collects the ids of the stored subscriptions that match the imported entries and hands them over
// as a request. It contains no wait, so the work up to the timer is done before
// checkSidebarImport() returns.
QCoro::Task<> ImportSubscriptionDialog::sidebarRun(QPointer<ImportSubscriptionDialog> self,
                                                   ImportSubscriptionInputs in,
                                                   std::vector<FreeSubscription> entries) {
  std::set<QString> urls;
  for (const FreeSubscription& entry : entries) urls.insert(entry.url.trimmed());
  std::vector<std::int64_t> ids;
  if (in.subscriptions != nullptr) {
    for (const NodeSubscription& s : in.subscriptions->reload()) {
      if (urls.count(s.url.trimmed())) ids.push_back(s.id);
    }
  }
  if (!self) co_return;
  // Set before the navigation below, so the request is already in place when the subscriptions
  // page is asked for.
  if (in.freeImportRequest != nullptr) in.freeImportRequest->set(SidebarFreeImportRequest{ids});
  const auto navigate = in.navigate;
  // Deferred to the next turn of the event loop, so the panel that made this call can return
  // before its dialog is closed. Using self as the timer's context also drops the call if the
  // dialog is destroyed first.
  QTimer::singleShot(0, self, [self, navigate] {
    if (!self) return;
    // Leaves directly: the dismissal guard (a free import is busy) does not apply here.
    if (ModalDialogHost* host = ModalDialogHost::enclosing(self)) host->close();
    if (navigate) navigate(QStringLiteral("/nodes?tab=subscriptions"));
  });
  co_return;
}

// The returned result completes when the host closes, or at once when no host could be opened.
SharedResult<> showImportSubscriptionDialog(const QWidget* context, ImportSubscriptionInputs inputs,
                                            bool fromEmptySidebar, bool initialFree) {
  auto* dialog = new ImportSubscriptionDialog(std::move(inputs), initialFree, fromEmptySidebar);
  ModalDialogHost* host = ModalDialogHost::open(context, dialog);
  if (host == nullptr) return SharedResult<>::completed();
  QPointer<ImportSubscriptionDialog> guard(dialog);
  // Refuses dismissal while the free panel is busy. The QPointer lets the host ask after the
  // dialog has been destroyed, in which case closing is allowed.
  host->setDismissGuard([guard] { return !guard || !guard->freeBusy(); });
  return host->closed();
}

}  // namespace zelk
