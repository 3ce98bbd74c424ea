#include "free_subscriptions/views/free_subscription_panel.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "ui/widgets/plain_tooltip.h"

namespace zelk {

namespace {

constexpr int kActionMaxWidth = 140;
constexpr int kNameLines = 3;

QString outlinedStyle() {
  const AppColors& c = AppTheme::shared().colors;
  return QStringLiteral(
             "QPushButton { color: %1; background: transparent; border: 1px solid %2; padding: 5px 8px; "
             "border-radius: 6px; font-size: 12px; } QPushButton:disabled { color: %3; border-color: %4; }")
      .arg(cssColor(c.primary), cssColor(c.primary), cssColor(c.disabled), cssColor(c.divider));
}

QString filledStyle() {
  const AppColors& c = AppTheme::shared().colors;
  return QStringLiteral(
             "QPushButton { color: %1; background: %2; border: none; padding: 9px 18px; "
             "border-radius: 6px; font-weight: 600; } QPushButton:disabled { background: %3; color: %4; }")
      .arg(cssColor(c.onColor), cssColor(c.primary), cssColor(c.raisedFill), cssColor(c.disabled));
}

QLabel* colouredLine(const QColor& colour, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colour)));
  return label;
}

// The name cut to three lines with an ellipsis at the end.
QString elidedName(const QString& name, const QFontMetrics& metrics, int width) {
  if (width <= 0) return name;
  const QRect full = metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, name);
  if (full.height() <= metrics.lineSpacing() * kNameLines) return name;
  QString cut = name;
  while (!cut.isEmpty()) {
    cut.chop(1);
    const QString candidate = cut + QChar(0x2026);
    if (metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, candidate).height() <=
        metrics.lineSpacing() * kNameLines)
      return candidate;
  }
  return name;
}

}  // namespace

struct FreeSubscriptionPanel::Row {
  FreeSubscription entry;
  QWidget* widget = nullptr;
  QCheckBox* tick = nullptr;
  QLabel* name = nullptr;
  QLabel* status = nullptr;
  QPushButton* action = nullptr;
};

FreeSubscriptionPanel::FreeSubscriptionPanel(FreeSubscriptionPanelInputs inputs, QWidget* parent)
    : QWidget(parent), m_in(std::move(inputs)), m_catalog(m_in.catalog) {
  setObjectName(QStringLiteral("freeSubscriptionPanel"));
  const AppColors& colors = AppTheme::shared().colors;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 8, 0, 0);
  column->setSpacing(10);

  m_intro = new QLabel(this);
  m_intro->setObjectName(QStringLiteral("free-intro"));
  m_intro->setWordWrap(true);
  m_intro->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.secondaryText)));
  column->addWidget(m_intro);

  auto* bar = new QHBoxLayout;
  m_selectAll = new QCheckBox(this);
  m_selectAll->setObjectName(QStringLiteral("free-select-all"));
  connect(m_selectAll, &QCheckBox::clicked, this, [this](bool ticked) {
    m_selection.clear();
    if (ticked && m_catalog) {
      for (const FreeSubscription& entry : m_catalog->entries()) m_selection.insert(entry.id);
    }
    render();
  });
  m_refresh = new QPushButton(this);
  m_refresh->setObjectName(QStringLiteral("free-refresh"));
  m_refresh->setStyleSheet(outlinedStyle());
  m_refresh->setCursor(Qt::PointingHandCursor);
  connect(m_refresh, &QPushButton::clicked, this, [this] {
    if (m_catalog) m_catalog->refresh();
  });
  bar->addWidget(m_selectAll);
  bar->addStretch(1);
  bar->addWidget(m_refresh);
  column->addLayout(bar);

  m_catalogError = colouredLine(colors.error, this);
  m_catalogError->setObjectName(QStringLiteral("free-catalog-error"));
  column->addWidget(m_catalogError);

  m_list = new QWidget(this);
  m_list->setObjectName(QStringLiteral("free-entries"));
  m_rowsLayout = new QVBoxLayout(m_list);
  m_rowsLayout->setContentsMargins(0, 0, 0, 0);
  m_rowsLayout->setSpacing(6);
  column->addWidget(m_list);

  m_empty = new QLabel(this);
  m_empty->setObjectName(QStringLiteral("free-empty"));
  m_empty->setAlignment(Qt::AlignCenter);
  m_empty->setWordWrap(true);
  m_empty->setMinimumHeight(60);
  m_empty->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.secondaryText)));
  column->addWidget(m_empty);

  m_importFailedLine = colouredLine(colors.error, this);
  m_importFailedLine->setObjectName(QStringLiteral("free-import-failed"));
  column->addWidget(m_importFailedLine);

  m_import = new QPushButton(this);
  m_import->setObjectName(QStringLiteral("free-import-selected"));
  m_import->setStyleSheet(filledStyle());
  m_import->setCursor(Qt::PointingHandCursor);
  connect(m_import, &QPushButton::clicked, this, [this] {
    if (!m_catalog) return;
    std::vector<FreeSubscription> chosen;
    for (const FreeSubscription& entry : m_catalog->entries()) {
      if (m_selection.count(entry.id) != 0) chosen.push_back(entry);
    }
    importEntries(std::move(chosen));
  });
  column->addWidget(m_import);
  column->addStretch(1);

  if (m_catalog) {
    connect(m_catalog, &FreeSubscriptionCatalog::changed, this, [this] { onCatalogChanged(); });
    onCatalogChanged();
    m_catalog->refresh();
  }
  readStoredUrls();
  render();
}

FreeSubscriptionPanel::~FreeSubscriptionPanel() { *m_alive = false; }

QString FreeSubscriptionPanel::tr(const QString& english, const QString& chinese) const {
  return m_in.translate ? m_in.translate(chinese, english) : english;
}

bool FreeSubscriptionPanel::busy() const { return m_busy || (m_catalog && m_catalog->importing()); }

bool FreeSubscriptionPanel::isAdded(const FreeSubscription& entry) const {
  if (m_storedUrls.count(entry.url.trimmed()) != 0) return true;
  const auto it = m_results.find(entry.id);
  return it != m_results.end() &&
         (it->second.status == FreeImportStatus::added || it->second.status == FreeImportStatus::existing);
}

void FreeSubscriptionPanel::onCatalogChanged() {
  if (!m_firstSelected && m_catalog && !m_catalog->entries().empty()) {
    m_firstSelected = true;
    m_selection.insert(m_catalog->entries().front().id);
  }
  render();
}

void FreeSubscriptionPanel::readStoredUrls() {
  if (!m_in.storedUrls) return;
  SharedResult<std::set<QString>> reading = m_in.storedUrls();
  std::weak_ptr<bool> alive = m_alive;
  reading.onDone([this, alive, reading] {
    if (alive.expired() || reading.isFailed()) return;  // a failure keeps the set as it was
    m_storedUrls.clear();
    for (const QString& url : reading.get()) m_storedUrls.insert(url.trimmed());
    render();
  });
}

void FreeSubscriptionPanel::rebuildRows() {
  for (auto& row : m_rows) delete row->widget;
  m_rows.clear();
  const AppColors& colors = AppTheme::shared().colors;
  for (const FreeSubscription& entry : m_shown) {
    auto row = std::make_unique<Row>();
    row->entry = entry;
    const QString key = QString::number(entry.id);
    row->widget = new QWidget(m_list);
    row->widget->setObjectName(QStringLiteral("free-entry-") + key);
    auto* line = new QHBoxLayout(row->widget);
    line->setContentsMargins(0, 2, 0, 2);
    row->tick = new QCheckBox(row->widget);
    row->tick->setObjectName(QStringLiteral("free-entry-tick-") + key);
    row->tick->setAccessibleName(entry.name);
    const std::int64_t id = entry.id;
    connect(row->tick, &QCheckBox::clicked, this, [this, id](bool ticked) {
      if (ticked) {
        m_selection.insert(id);
      } else {
        m_selection.erase(id);
      }
      render();
    });
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    row->name = new QLabel(row->widget);
    row->name->setObjectName(QStringLiteral("free-entry-name-") + key);
    row->name->setTextFormat(Qt::PlainText);
    row->name->setWordWrap(true);
    setPlainToolTip(row->name, entry.name);
    row->name->setAccessibleName(entry.name);
    row->status = new QLabel(row->widget);
    row->status->setObjectName(QStringLiteral("free-entry-status-") + key);
    row->status->setWordWrap(true);
    texts->addWidget(row->name);
    texts->addWidget(row->status);
    row->action = new QPushButton(row->widget);
    row->action->setObjectName(QStringLiteral("free-entry-action-") + key);
    row->action->setMaximumWidth(kActionMaxWidth);
    row->action->setStyleSheet(outlinedStyle());
    row->action->setCursor(Qt::PointingHandCursor);
    connect(row->action, &QPushButton::clicked, this, [this, entry] { entryAction(entry); });
    line->addWidget(row->tick, 0, Qt::AlignTop);
    line->addLayout(texts, 1);
    line->addWidget(row->action, 0, Qt::AlignVCenter);
    Q_UNUSED(colors);
    m_rowsLayout->addWidget(row->widget);
    m_rows.push_back(std::move(row));
  }
}

void FreeSubscriptionPanel::render() {
  const AppColors& colors = AppTheme::shared().colors;
  const std::vector<FreeSubscription> entries =
      m_catalog ? m_catalog->entries() : std::vector<FreeSubscription>();
  if (entries != m_shown) {
    m_shown = entries;
    rebuildRows();
  }
  const bool isBusy = busy();
  const bool loading = m_catalog && m_catalog->loading();
  m_intro->setText(
      tr(QStringLiteral("Select subscriptions to import, or import one at a time. Manage and refresh "
                        "them in your subscription list."),
         QStringLiteral("勾选订阅后导入，也可单独导入。成功后可在订阅列表管理和更新。")));

  bool allSelected = !entries.empty();
  for (const FreeSubscription& entry : entries) allSelected = allSelected && m_selection.count(entry.id) != 0;
  m_selectAll->setText(tr(QStringLiteral("Select all"), QStringLiteral("全选")));
  m_selectAll->setAccessibleName(m_selectAll->text());
  m_selectAll->setChecked(allSelected);
  m_selectAll->setEnabled(!isBusy && !entries.empty());
  const QString error = m_catalog ? m_catalog->error() : QString();
  // Without the maker's service no refresh can help: none is offered, and the
  // line says why instead of asking for a retry.
  const bool unconfigured = error == QLatin1String("unconfigured");
  m_refresh->setText(tr(QStringLiteral("Refresh"), QStringLiteral("刷新")));
  m_refresh->setAccessibleName(m_refresh->text());
  m_refresh->setEnabled(!loading && !isBusy);
  m_refresh->setVisible(!unconfigured);

  m_catalogError->setVisible(!error.isEmpty());
  m_catalogError->setStyleSheet(
      QStringLiteral("color: %1;").arg(cssColor(unconfigured ? colors.secondaryText : colors.error)));
  if (unconfigured) {
    m_catalogError->setText(tr(QStringLiteral("No free-subscription service is configured, so there is no "
                                              "catalog to load."),
                               QStringLiteral("未配置免费订阅服务，无法获取目录。")));
  } else if (error == QLatin1String("report")) {
    m_catalogError->setText(tr(QStringLiteral("Subscription saved; reporting is unavailable."),
                               QStringLiteral("订阅已保存，统计暂未上报。")));
  } else if (!error.isEmpty()) {
    m_catalogError->setText(
        tr(QStringLiteral("Could not update the catalog. Cached entries are kept; refresh to "
                          "retry."),
           QStringLiteral("目录更新失败，已保留本地缓存，请稍后刷新。")));
  }
  m_catalogError->setAccessibleName(m_catalogError->text());

  m_list->setVisible(!entries.empty());
  m_empty->setVisible(entries.empty() && !unconfigured);
  m_empty->setText(
      loading ? tr(QStringLiteral("Loading free subscriptions…"), QStringLiteral("正在获取免费订阅…"))
              : tr(QStringLiteral("No free subscriptions yet"), QStringLiteral("暂无免费订阅")));
  m_empty->setAccessibleName(m_empty->text());

  for (auto& row : m_rows) {
    const FreeSubscription& entry = row->entry;
    const bool added = isAdded(entry);
    const auto result = m_results.find(entry.id);
    const bool failed = result != m_results.end() && result->second.status == FreeImportStatus::failed;
    row->tick->setChecked(m_selection.count(entry.id) != 0);
    row->tick->setEnabled(!isBusy && !added);
    const int width = row->name->width() > 40 ? row->name->width() : 280;
    row->name->setText(elidedName(entry.name, row->name->fontMetrics(), width));
    if (added) {
      row->status->setText(tr(QStringLiteral("Added"), QStringLiteral("已添加")));
      row->status->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.primary)));
    } else if (failed) {
      row->status->setText(
          tr(QStringLiteral("Import failed. Check the subscription URL and connection, then retry."),
             QStringLiteral("导入失败，请检查订阅地址和网络后重试")));
      row->status->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.error)));
    }
    row->status->setVisible(added || failed);
    row->status->setAccessibleName(row->status->text());
    if (failed) {
      row->action->setText(tr(QStringLiteral("Retry"), QStringLiteral("重试")));
    } else if (added) {
      row->action->setText(tr(QStringLiteral("Connect subscription"), QStringLiteral("连接订阅")));
    } else {
      row->action->setText(tr(QStringLiteral("Import"), QStringLiteral("导入")));
    }
    row->action->setAccessibleName(row->action->text() + QStringLiteral(": ") + entry.name);
    row->action->setEnabled(!isBusy);
  }

  m_importFailedLine->setVisible(m_importFailed);
  m_importFailedLine->setText(
      tr(QStringLiteral("Saved nodes are kept. Could not create the group; select the "
                        "sources and retry."),
         QStringLiteral("节点已保留，创建节点组失败，请重新选择来源后重试。")));
  m_importFailedLine->setAccessibleName(m_importFailedLine->text());

  m_import->setText(isBusy ? tr(QStringLiteral("Importing…"), QStringLiteral("正在导入…"))
                           : tr(QStringLiteral("Import selected"), QStringLiteral("导入所选")) +
                                 QStringLiteral(" (") + QString::number(m_selection.size()) +
                                 QStringLiteral(")"));
  m_import->setAccessibleName(m_import->text());
  m_import->setEnabled(!isBusy && !m_selection.empty());
}

void FreeSubscriptionPanel::entryAction(const FreeSubscription& entry) {
  if (busy()) return;
  const auto result = m_results.find(entry.id);
  const bool failed = result != m_results.end() && result->second.status == FreeImportStatus::failed;
  if (!failed && isAdded(entry)) {
    // The dialog reports a failure to connect.
    if (m_in.connect) m_in.connect(entry);
    return;
  }
  importEntries({entry});
}

void FreeSubscriptionPanel::importEntries(std::vector<FreeSubscription> entries) {
  if (busy() || !m_catalog) return;
  SharedResult<>::run(importRun(std::move(entries)));
}

QCoro::Task<> FreeSubscriptionPanel::importRun(std::vector<FreeSubscription> entries) {
  std::weak_ptr<bool> alive = m_alive;
  QPointer<FreeSubscriptionCatalog> catalog = m_catalog;
  m_busy = true;
  m_importFailed = false;
  if (m_in.onBusy) m_in.onBusy(true);
  render();
  bool failed = false;
  try {
    const auto storedUrls = m_in.storedUrls;
    FreeSubscriptionCatalog::ExistingUrls existing = [storedUrls]() -> SharedResult<QStringList> {
      if (!storedUrls) return SharedResult<QStringList>::completed(QStringList());
      SharedResult<std::set<QString>> reading = storedUrls();
      SharedResult<QStringList> list;
      reading.onDone([reading, list]() mutable {
        if (reading.isFailed()) {
          list.fail(reading.error());
          return;
        }
        QStringList urls;
        for (const QString& url : reading.get()) urls << url;
        list.complete(urls);
      });
      return list;
    };
    FreeSubscriptionCatalog::OnResult onResult = [this, alive](std::int64_t id,
                                                               const FreeImportResult& result) {
      if (alive.expired()) return;
      m_results[id] = result;
      // Failed entries stay ticked for a retry.
      if (result.status != FreeImportStatus::failed) m_selection.erase(id);
      render();
    };
    const auto importEntry = m_in.importEntry;
    FreeSubscriptionCatalog::ImportSubscription importOne = [importEntry](const FreeSubscription& entry) {
      SharedResult<std::int64_t> count;
      if (!importEntry) {
        count.fail(std::make_exception_ptr(std::runtime_error("No supported nodes")));
        return count;
      }
      SharedResult<int> importing = importEntry(entry);
      importing.onDone([importing, count]() mutable {
        if (importing.isFailed()) {
          count.fail(importing.error());
        } else {
          count.complete(static_cast<std::int64_t>(importing.get()));
        }
      });
      return count;
    };
    if (!catalog) throw std::runtime_error("Free catalog unavailable");
    SharedResult<std::map<std::int64_t, FreeImportResult>> running =
        catalog->importEntries(entries, existing, onResult, importOne);
    const std::map<std::int64_t, FreeImportResult> results = co_await running;
    if (alive.expired()) co_return;
    if (storedUrls) {
      SharedResult<std::set<QString>> reading = storedUrls();
      const std::set<QString> urls = co_await reading;
      if (alive.expired()) co_return;
      m_storedUrls.clear();
      for (const QString& url : urls) m_storedUrls.insert(url.trimmed());
    }
    std::vector<FreeSubscription> added;
    std::int64_t nodes = 0;
    for (const FreeSubscription& entry : entries) {
      const auto it = results.find(entry.id);
      if (it == results.end() || it->second.status != FreeImportStatus::added) continue;
      added.push_back(entry);
      nodes += it->second.nodeCount;
    }
    if (!added.empty() && m_in.sidebarImport) {
      SharedResult<> reporting = m_in.sidebarImport(added, static_cast<int>(nodes));
      co_await reporting;
    }
  } catch (...) {
    failed = true;
  }
  if (alive.expired()) co_return;
  m_importFailed = failed;
  m_busy = false;
  if (m_in.onBusy) m_in.onBusy(false);
  render();
}

}  // namespace zelk
