#include "features/process_rules/views/app_picker_dialog.h"

#include <QButtonGroup>
#include <QCache>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/api/platform_words.h"
#include "core/base/error_text.h"
#include "core/i18n/desktop_locale_scope.h"
#include "core/i18n/plural_text.h"
#include "ui/theme/theme.h"
#include "ui/widgets/executable_icon.h"
#include "ui/widgets/modal_dialog_host.h"
#include "ui/widgets/notice_host.h"
#include "ui/widgets/plain_tooltip.h"
#include "ui/widgets/search_field.h"

namespace zelk {

namespace {

QString pickerText(const QObject* context, const char* english, const char* chinese) {
  return DesktopI18nContext::tr(context, QString::fromUtf8(english), QString::fromUtf8(chinese));
}

// Decoded icons of the grid and the lists, bounded: a thousand applications
// are painted from here instead of the disk.
QImage pickerIcon(const QString& path) {
  static QCache<QString, QImage> cache(600);
  if (path.isEmpty()) return {};
  if (QImage* hit = cache.object(path)) return *hit;
  QImage image = ExecutableIcon::loadImage(path);
  if (!image.isNull() && std::max(image.width(), image.height()) > 96)
    image = image.scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  cache.insert(path, new QImage(image));
  return image;
}

QString pickerOneLine(const QString& text) {
  QString line = text.left(1000);
  for (QChar& c : line) {
    if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
      c = QLatin1Char(' ');
  }
  return line;
}

QString fileNameOf(const QString& path) {
  const qsizetype slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  return slash < 0 ? path : path.mid(slash + 1);
}

QPushButton* pickerButton(QWidget* parent, const char* name, bool primary) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(
      primary ? QStringLiteral("QPushButton { color: white; background: #3B82F6; border: none;"
                               " padding: 8px 18px; border-radius: 6px; font-weight: 600; }"
                               "QPushButton:disabled { background: #262C3A; color: #5A6478; }")
              : QStringLiteral("QPushButton { color: #AAB3C5; background: transparent;"
                               " border: 1px solid #262C3A; padding: 8px 16px; border-radius: 6px; }"
                               "QPushButton:disabled { color: #5A6478; }"));
  return button;
}

QLabel* pickerLabel(QWidget* parent, const QString& style = {}) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  if (!style.isEmpty()) label->setStyleSheet(style);
  return label;
}

void clearPickerLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
}

// One line of an entry list: icon, text in monospace, an optional button.
QWidget* entryLine(QWidget* parent, const QImage& icon, int iconSize, const QString& text,
                   QWidget* trailing) {
  auto* line = new QWidget(parent);
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(4, 2, 4, 2);
  row->setSpacing(8);
  auto* glyph = new QLabel(line);
  glyph->setFixedSize(iconSize, iconSize);
  QPixmap pixmap(iconSize * 2, iconSize * 2);
  pixmap.fill(Qt::transparent);
  {
    QPainter painter(&pixmap);
    ExecutableIcon::paint(painter, QRectF(0, 0, iconSize * 2, iconSize * 2), icon);
  }
  pixmap.setDevicePixelRatio(2);
  glyph->setPixmap(pixmap);
  row->addWidget(glyph);
  auto* label = new QLabel(line);
  label->setTextFormat(Qt::PlainText);
  label->setFont(AppTheme::monoFont(12));
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  const QString shown = pickerOneLine(text);
  label->setText(label->fontMetrics().elidedText(shown, Qt::ElideMiddle, 560));
  setPlainToolTip(label, shown);
  row->addWidget(label, 1);
  if (trailing != nullptr) row->addWidget(trailing);
  return line;
}

class AppTileDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto* model = static_cast<const InstalledAppsModel*>(index.model());
    const InstalledApp& app = model->appAt(index.row());
    AppTile::paintTile(*painter, option.rect.adjusted(4, 4, -4, -4), app, model->isSelected(index.row()),
                       pickerIcon(app.iconPath.value_or(QString())), option.font);
  }
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return {AppTile::kMaxWidth + 8, int(AppTile::kMaxWidth / AppTile::kAspect) + 8};
  }
};

}  // namespace

SelectedApp SelectedApp::fromInstalled(const InstalledApp& app) {
  return {app.name, app.processName, app.execPath, app.iconPath};
}

SelectedApp SelectedApp::fromRunning(const RunningProcess& process) {
  return {process.name, process.name,
          process.executablePath.isEmpty() ? std::nullopt : std::optional<QString>(process.executablePath),
          process.iconPath.isEmpty() ? std::nullopt : std::optional<QString>(process.iconPath)};
}

SelectedApp SelectedApp::fromTyped(const QString& typed) {
  const QString text = typed.trimmed();
  const bool isPath = text.contains(QLatin1Char('/')) || text.contains(QLatin1Char('\\'));
  return {text, text, isPath ? std::optional<QString>(text) : std::nullopt, std::nullopt};
}

SelectedApp SelectedApp::fromBrowsed(const QString& chosen) {
  const QString path = chosen.trimmed();
  const QString name = fileNameOf(path);
  return {name, name, path, std::nullopt};
}

std::vector<ProcessRule> buildPickedRules(const std::vector<SelectedApp>& selection,
                                          const AppPickerChoices& choices) {
  std::vector<ProcessRule> rules;
  rules.reserve(selection.size());
  for (const SelectedApp& entry : selection) {
    const bool byPath = choices.matchByPath;
    const QString value = byPath && entry.executablePath ? *entry.executablePath : entry.processName;
    rules.emplace_back(
        entry.displayName, byPath ? RuleMatchType::processPath : RuleMatchType::processName, value,
        choices.action,
        choices.action == ProcessRuleAction::proxy ? std::optional<QString>(choices.target) : std::nullopt,
        entry.iconPath, entry.executablePath, true, std::nullopt, 0);
  }
  return rules;
}

// ---- AppTile ----

AppTile::AppTile(InstalledApp app, bool selected, std::function<void()> onTap, QWidget* parent)
    : QAbstractButton(parent), m_app(std::move(app)), m_icon(pickerIcon(m_app.iconPath.value_or(QString()))) {
  setCheckable(true);
  setChecked(selected);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(pickerOneLine(m_app.name));
  setMaximumWidth(kMaxWidth);
  // The owner decides the selection: a click only reports the tap.
  connect(this, &QAbstractButton::clicked, this, [this, onTap = std::move(onTap)] {
    setChecked(!isChecked());
    if (onTap) onTap();
  });
}

void AppTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintTile(painter, rect(), m_app, isChecked(), m_icon, font());
}

void AppTile::paintTile(QPainter& painter, const QRect& rect, const InstalledApp& app, bool selected,
                        const QImage& icon, const QFont& base) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor accent(0x3B, 0x82, 0xF6);
  const QRectF card = QRectF(rect).adjusted(1, 1, -1, -1);
  if (selected) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(59, 130, 246, 30));
    painter.drawRoundedRect(card.adjusted(-1, -1, 1, 1), 12, 12);
    painter.setPen(QPen(accent, 2));
    painter.setBrush(QColor(59, 130, 246, 28));
  } else {
    painter.setPen(QPen(QColor(0x26, 0x2C, 0x3A), 1));
    painter.setBrush(QColor(0x1A, 0x1F, 0x2B));
  }
  painter.drawRoundedRect(card, 10, 10);
  const double iconSize = 38;
  const QRectF iconRect(card.center().x() - iconSize / 2, card.top() + 12, iconSize, iconSize);
  ExecutableIcon::paint(painter, iconRect, icon);
  QFont nameFont = base;
  nameFont.setPixelSize(12);
  painter.setFont(nameFont);
  painter.setPen(selected ? accent : QColor(0xE6, 0xEA, 0xF2));
  const QRectF nameRect(card.left() + 6, iconRect.bottom() + 6, card.width() - 12, 32);
  const QFontMetrics nameMetrics(nameFont);
  // At most two lines, the second cut with an ellipsis.
  const QString name = pickerOneLine(app.name).left(200);
  QString first = name;
  QString second;
  if (nameMetrics.horizontalAdvance(name) > nameRect.width()) {
    int cut = 1;
    while (cut < name.size() && nameMetrics.horizontalAdvance(name.left(cut + 1)) <= nameRect.width()) ++cut;
    const qsizetype space = name.left(cut).lastIndexOf(QLatin1Char(' '));
    if (space > 0) cut = int(space) + 1;
    first = name.left(cut).trimmed();
    second = nameMetrics.elidedText(name.mid(cut).trimmed(), Qt::ElideRight, int(nameRect.width()));
  }
  const int lineHeight = nameMetrics.height();
  painter.drawText(QRectF(nameRect.left(), nameRect.top(), nameRect.width(), lineHeight), Qt::AlignCenter,
                   first);
  if (!second.isEmpty())
    painter.drawText(QRectF(nameRect.left(), nameRect.top() + lineHeight, nameRect.width(), lineHeight),
                     Qt::AlignCenter, second);
  QFont mono = AppTheme::monoFont(10);
  painter.setFont(mono);
  painter.setPen(QColor(0x8A, 0x94, 0xA8));
  const QRectF processRect(card.left() + 6, card.bottom() - 20, card.width() - 12, 16);
  painter.drawText(processRect, Qt::AlignCenter,
                   QFontMetrics(mono).elidedText(pickerOneLine(app.processName), Qt::ElideMiddle,
                                                 int(processRect.width())));
  if (selected) {
    const QRectF badge(card.right() - 22, card.top() + 6, 16, 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(accent);
    painter.drawEllipse(badge);
    painter.setPen(QPen(Qt::white, 2));
    painter.drawLine(QPointF(badge.left() + 4, badge.center().y()),
                     QPointF(badge.center().x() - 1, badge.bottom() - 4));
    painter.drawLine(QPointF(badge.center().x() - 1, badge.bottom() - 4),
                     QPointF(badge.right() - 3, badge.top() + 4));
  }
  painter.restore();
}

// ---- models ----

void InstalledAppsModel::setApps(std::vector<InstalledApp> apps) {
  beginResetModel();
  m_apps = std::move(apps);
  m_lowerNames.clear();
  m_lowerNames.reserve(m_apps.size() * 2);
  for (const InstalledApp& app : m_apps) {
    m_lowerNames.push_back(app.name.toLower());
    m_lowerNames.push_back(app.processName.toLower());
  }
  refilter();
  endResetModel();
}

void InstalledAppsModel::setQuery(const QString& query) {
  const QString normal = query.trimmed().toLower();
  if (normal == m_query) return;
  beginResetModel();
  m_query = normal;
  refilter();
  endResetModel();
}

void InstalledAppsModel::refilter() {
  m_shown.clear();
  for (std::size_t i = 0; i < m_apps.size(); ++i) {
    if (m_query.isEmpty() || m_lowerNames[2 * i].contains(m_query) ||
        m_lowerNames[2 * i + 1].contains(m_query))
      m_shown.push_back(int(i));
  }
}

void InstalledAppsModel::setSelected(const QSet<QString>& processNames) {
  if (processNames == m_selected) return;
  m_selected = processNames;
  if (!m_shown.empty()) emit dataChanged(index(0), index(int(m_shown.size()) - 1), {Qt::CheckStateRole});
}

bool InstalledAppsModel::isSelected(int row) const { return m_selected.contains(appAt(row).processName); }

int InstalledAppsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(m_shown.size());
}

QVariant InstalledAppsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(m_shown.size())) return {};
  const InstalledApp& app = appAt(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return pickerOneLine(app.name);
    case Qt::ToolTipRole:
      return plainToolTip(pickerOneLine(app.name) + QLatin1Char('\n') + pickerOneLine(app.processName));
    case Qt::CheckStateRole:
      return isSelected(index.row()) ? Qt::Checked : Qt::Unchecked;
    default:
      return {};
  }
}

void RunningProcessesModel::setProcesses(std::vector<RunningProcess> processes) {
  beginResetModel();
  m_processes = std::move(processes);
  endResetModel();
}

void RunningProcessesModel::setSelected(const QSet<QString>& processNames) {
  if (processNames == m_selected) return;
  m_selected = processNames;
  if (!m_processes.empty())
    emit dataChanged(index(0), index(int(m_processes.size()) - 1), {Qt::CheckStateRole});
}

int RunningProcessesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(m_processes.size());
}

Qt::ItemFlags RunningProcessesModel::flags(const QModelIndex& index) const {
  return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsUserCheckable : Qt::NoItemFlags;
}

QString RunningProcessesModel::shownName(const RunningProcess& process) {
  return pickerOneLine(process.name) + (process.nameCut ? QStringLiteral("…") : QString());
}

QVariant RunningProcessesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(m_processes.size())) return {};
  const RunningProcess& process = m_processes[std::size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return shownName(process) + QStringLiteral("    PID ") + QString::number(process.processId);
    case Qt::AccessibleTextRole:
      return shownName(process);
    case Qt::ToolTipRole:
      // A cut name is all the system tells of another user's process.
      if (process.nameCut)
        return pickerText(this, "The system shows only the first 15 characters of this name",
                          "系统只显示此名称的前 15 个字符");
      return process.executablePath.isEmpty() ? QVariant()
                                              : QVariant(plainToolTip(pickerOneLine(process.executablePath)));
    case Qt::CheckStateRole:
      return m_selected.contains(process.name) ? Qt::Checked : Qt::Unchecked;
    case Qt::DecorationRole: {
      QPixmap pixmap(48, 48);
      pixmap.fill(Qt::transparent);
      QPainter painter(&pixmap);
      ExecutableIcon::paint(painter, QRectF(0, 0, 48, 48), pickerIcon(process.iconPath));
      painter.end();
      pixmap.setDevicePixelRatio(2);
      return pixmap;
    }
    case Qt::FontRole:
      return AppTheme::monoFont(12);
    default:
      return {};
  }
}

// ---- grid ----

InstalledAppsGrid::InstalledAppsGrid(std::function<void(const InstalledApp&)> onTap, QWidget* parent)
    : QWidget(parent), m_onTap(std::move(onTap)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  m_search = new QLineEdit(this);
  m_search->setObjectName(QStringLiteral("app-picker-search"));
  enableClearButton(m_search);
  column->addWidget(m_search);
  m_model = new InstalledAppsModel(this);
  m_view = new QListView(this);
  m_view->setObjectName(QStringLiteral("app-picker-grid"));
  m_view->setViewMode(QListView::IconMode);
  m_view->setResizeMode(QListView::Adjust);
  m_view->setMovement(QListView::Static);
  m_view->setUniformItemSizes(true);
  m_view->setSelectionMode(QAbstractItemView::NoSelection);
  m_view->setGridSize(QSize(AppTile::kMaxWidth + 8, int(AppTile::kMaxWidth / AppTile::kAspect) + 8));
  m_view->setFrameShape(QFrame::NoFrame);
  m_view->setItemDelegate(new AppTileDelegate(m_view));
  m_view->setModel(m_model);
  m_view->setMouseTracking(true);
  m_view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  column->addWidget(m_view, 1);
  m_noMatch = new QLabel(this);
  m_noMatch->setObjectName(QStringLiteral("app-picker-no-match"));
  m_noMatch->setAlignment(Qt::AlignCenter);
  m_noMatch->setStyleSheet(QStringLiteral("color: #8A94A8;"));
  m_noMatch->hide();
  column->addWidget(m_noMatch, 1);
  connect(m_search, &QLineEdit::textChanged, this, [this](const QString& text) {
    m_model->setQuery(text);
    const bool none = m_model->rowCount() == 0;
    m_view->setVisible(!none);
    m_noMatch->setVisible(none);
  });
  connect(m_view, &QListView::clicked, this, [this](const QModelIndex& index) { tapRow(index.row()); });
  connect(m_view, &QListView::activated, this, [this](const QModelIndex& index) { tapRow(index.row()); });
}

void InstalledAppsGrid::setApps(std::vector<InstalledApp> apps) {
  m_model->setApps(std::move(apps));
  const bool none = m_model->rowCount() == 0;
  m_view->setVisible(!none);
  m_noMatch->setVisible(none);
}

void InstalledAppsGrid::setSelected(const QSet<QString>& processNames) { m_model->setSelected(processNames); }

void InstalledAppsGrid::tapRow(int row) {
  if (row < 0 || row >= m_model->rowCount()) return;
  const InstalledApp app = m_model->appAt(row);
  if (m_onTap) m_onTap(app);
}

// ---- dialog ----

AppPickerDialog::AppPickerDialog(AppPickerInputs inputs, QWidget* parent)
    : QFrame(parent), m_in(std::move(inputs)) {
  const QString name = QStringLiteral("app-picker-dialog");
  setObjectName(name);
  setStyleSheet(modalDialogStyleSheet(name));
  setMaximumSize(720, 640);
  setMinimumWidth(600);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(10);
  auto* header = new QHBoxLayout;
  m_title = pickerLabel(this, QStringLiteral("font-size: 16px; font-weight: 600;"));
  m_title->setObjectName(QStringLiteral("app-picker-title"));
  header->addWidget(m_title);
  m_counter = pickerLabel(this, QStringLiteral("color: #3B82F6;"));
  m_counter->setObjectName(QStringLiteral("app-picker-counter"));
  header->addWidget(m_counter);
  header->addStretch(1);
  m_close = new QToolButton(this);
  m_close->setObjectName(QStringLiteral("app-picker-close"));
  m_close->setText(AppTheme::icon(0xE5CD));
  m_close->setFont(AppTheme::iconFont(18));
  m_close->setAutoRaise(true);
  m_close->setCursor(Qt::PointingHandCursor);
  connect(m_close, &QToolButton::clicked, this, &AppPickerDialog::closeRequested);
  header->addWidget(m_close);
  column->addLayout(header);

  m_steps = new QStackedWidget(this);
  auto* picker = new QWidget(m_steps);
  auto* pickerColumn = new QVBoxLayout(picker);
  pickerColumn->setContentsMargins(0, 0, 0, 0);
  m_tabs = new QTabBar(picker);
  m_tabs->setObjectName(QStringLiteral("app-picker-tabs"));
  m_tabs->addTab(QString());
  m_tabs->addTab(QString());
  m_tabs->addTab(QString());
  m_tabs->setExpanding(false);
  pickerColumn->addWidget(m_tabs);
  m_tabArea = new QStackedWidget(picker);
  m_tabArea->setFixedHeight(380);
  m_tabArea->addWidget(buildInstalledTab());
  m_tabArea->addWidget(buildRunningTab());
  m_tabArea->addWidget(buildManualTab());
  pickerColumn->addWidget(m_tabArea);
  m_steps->addWidget(picker);
  m_steps->addWidget(buildActionStep());
  column->addWidget(m_steps, 1);
  connect(m_tabs, &QTabBar::currentChanged, this, &AppPickerDialog::setTab);

  m_submitError = pickerLabel(this, QStringLiteral("color: #EF4444;"));
  m_submitError->setObjectName(QStringLiteral("app-picker-submit-error"));
  m_submitError->setWordWrap(true);
  m_submitError->hide();
  column->addWidget(m_submitError);
  auto* footer = new QHBoxLayout;
  footer->addStretch(1);
  m_cancel = pickerButton(this, "app-picker-cancel", false);
  m_back = pickerButton(this, "app-picker-back", false);
  m_next = pickerButton(this, "app-picker-next", true);
  m_save = pickerButton(this, "app-picker-save", true);
  footer->addWidget(m_cancel);
  footer->addWidget(m_back);
  footer->addWidget(m_next);
  footer->addWidget(m_save);
  column->addLayout(footer);
  connect(m_cancel, &QPushButton::clicked, this, &AppPickerDialog::closeRequested);
  connect(m_back, &QPushButton::clicked, this, [this] { setStep(Step::choosing); });
  connect(m_next, &QPushButton::clicked, this, [this] { setStep(Step::configuring); });
  connect(m_save, &QPushButton::clicked, this, [this] { submit(); });

  auto& installed = m_in.scan.installedApps();
  connect(&installed, &StateNotifier::changed, this, &AppPickerDialog::refreshInstalled);
  if (m_in.targets.changed != nullptr)
    connect(m_in.targets.changed, &StateNotifier::changed, this, &AppPickerDialog::refreshActionStep);
  retranslate();
  refreshInstalled();
  refreshAll();
}

QString AppPickerDialog::text(const char* english, const char* chinese) const {
  return pickerText(this, english, chinese);
}

QWidget* AppPickerDialog::buildInstalledTab() {
  m_installedState = new QStackedWidget;
  m_installedMessage = pickerLabel(m_installedState);
  m_installedMessage->setObjectName(QStringLiteral("app-picker-installed-message"));
  m_installedMessage->setAlignment(Qt::AlignCenter);
  m_installedMessage->setWordWrap(true);
  m_installedState->addWidget(m_installedMessage);
  m_grid = new InstalledAppsGrid([this](const InstalledApp& app) { toggle(SelectedApp::fromInstalled(app)); },
                                 m_installedState);
  m_installedState->addWidget(m_grid);
  return m_installedState;
}

QWidget* AppPickerDialog::buildRunningTab() {
  auto* tab = new QWidget;
  auto* column = new QVBoxLayout(tab);
  column->setContentsMargins(0, 8, 0, 0);
  auto* header = new QHBoxLayout;
  m_runningHeader = pickerLabel(tab, QStringLiteral("color: #8A94A8;"));
  header->addWidget(m_runningHeader, 1);
  m_refresh = pickerButton(tab, "app-picker-refresh", false);
  connect(m_refresh, &QPushButton::clicked, this, [this] { m_in.scan.refreshRunning(); });
  header->addWidget(m_refresh);
  column->addLayout(header);
  m_runningState = new QStackedWidget(tab);
  m_runningMessage = pickerLabel(m_runningState);
  m_runningMessage->setObjectName(QStringLiteral("app-picker-running-message"));
  m_runningMessage->setAlignment(Qt::AlignCenter);
  m_runningMessage->setWordWrap(true);
  m_runningState->addWidget(m_runningMessage);
  m_runningModel = new RunningProcessesModel(this);
  m_runningView = new QListView(m_runningState);
  m_runningView->setObjectName(QStringLiteral("app-picker-running"));
  m_runningView->setUniformItemSizes(true);
  m_runningView->setSelectionMode(QAbstractItemView::NoSelection);
  m_runningView->setIconSize(QSize(24, 24));
  m_runningView->setModel(m_runningModel);
  m_runningView->setFrameShape(QFrame::NoFrame);
  connect(m_runningView, &QListView::clicked, this, [this](const QModelIndex& index) {
    if (index.isValid()) toggle(SelectedApp::fromRunning(m_runningModel->processAt(index.row())));
  });
  m_runningState->addWidget(m_runningView);
  column->addWidget(m_runningState, 1);
  return tab;
}

QWidget* AppPickerDialog::buildManualTab() {
  auto* tab = new QWidget;
  auto* column = new QVBoxLayout(tab);
  column->setContentsMargins(0, 8, 0, 0);
  m_manualInstruction = pickerLabel(tab, QStringLiteral("color: #8A94A8;"));
  m_manualInstruction->setWordWrap(true);
  column->addWidget(m_manualInstruction);
  auto* row = new QHBoxLayout;
  m_manual = new QLineEdit(tab);
  m_manual->setObjectName(QStringLiteral("app-picker-manual"));
  m_manual->setFont(AppTheme::monoFont(12));
  connect(m_manual, &QLineEdit::returnPressed, this, &AppPickerDialog::submitTyped);
  connect(m_manual, &QLineEdit::textEdited, this, [this] { m_manualError->hide(); });
  row->addWidget(m_manual, 1);
  m_browse = pickerButton(tab, "app-picker-browse", false);
  connect(m_browse, &QPushButton::clicked, this, [this] { browse(); });
  row->addWidget(m_browse);
  column->addLayout(row);
  m_manualError = pickerLabel(tab, QStringLiteral("color: #EF4444;"));
  m_manualError->setObjectName(QStringLiteral("app-picker-manual-error"));
  m_manualError->setWordWrap(true);
  m_manualError->hide();
  column->addWidget(m_manualError);
  auto* scroll = new QScrollArea(tab);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  m_manualList = new QWidget;
  m_manualListLayout = new QVBoxLayout(m_manualList);
  m_manualListLayout->setContentsMargins(0, 0, 0, 0);
  m_manualListLayout->setSpacing(2);
  scroll->setWidget(m_manualList);
  column->addWidget(scroll, 1);
  return tab;
}

QWidget* AppPickerDialog::buildActionStep() {
  auto* step = new QWidget;
  auto* column = new QVBoxLayout(step);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* summaryScroll = new QScrollArea(step);
  summaryScroll->setObjectName(QStringLiteral("app-picker-summary"));
  summaryScroll->setWidgetResizable(true);
  summaryScroll->setMaximumHeight(160);
  summaryScroll->setStyleSheet(
      QStringLiteral("#app-picker-summary { border: 1px solid #262C3A; border-radius: 8px; }"));
  m_summary = new QWidget;
  m_summaryLayout = new QVBoxLayout(m_summary);
  m_summaryLayout->setContentsMargins(6, 6, 6, 6);
  m_summaryLayout->setSpacing(2);
  summaryScroll->setWidget(m_summary);
  column->addWidget(summaryScroll);

  m_matchSection = new QWidget(step);
  auto* match = new QVBoxLayout(m_matchSection);
  match->setContentsMargins(0, 0, 0, 0);
  m_matchLabel = pickerLabel(m_matchSection, QStringLiteral("font-weight: 600;"));
  match->addWidget(m_matchLabel);
  auto* matchRow = new QHBoxLayout;
  m_byName = new QRadioButton(m_matchSection);
  m_byName->setObjectName(QStringLiteral("app-picker-by-name"));
  m_byPath = new QRadioButton(m_matchSection);
  m_byPath->setObjectName(QStringLiteral("app-picker-by-path"));
  auto* matchGroup = new QButtonGroup(m_matchSection);
  matchGroup->addButton(m_byName);
  matchGroup->addButton(m_byPath);
  connect(m_byName, &QRadioButton::toggled, this, [this](bool on) {
    if (on) m_choices.matchByPath = false;
  });
  connect(m_byPath, &QRadioButton::toggled, this, [this](bool on) {
    if (on) m_choices.matchByPath = true;
  });
  matchRow->addWidget(m_byName);
  matchRow->addWidget(m_byPath);
  matchRow->addStretch(1);
  match->addLayout(matchRow);
  column->addWidget(m_matchSection);

  m_actionLabel = pickerLabel(step, QStringLiteral("font-weight: 600;"));
  column->addWidget(m_actionLabel);
  auto* actionRow = new QHBoxLayout;
  auto* actionGroup = new QButtonGroup(step);
  const char* names[] = {"app-picker-action-proxy", "app-picker-action-direct", "app-picker-action-reject"};
  const ProcessRuleAction values[] = {ProcessRuleAction::proxy, ProcessRuleAction::direct,
                                      ProcessRuleAction::reject};
  for (int i = 0; i < 3; ++i) {
    auto* radio = new QRadioButton(step);
    radio->setObjectName(QString::fromLatin1(names[i]));
    actionGroup->addButton(radio);
    const ProcessRuleAction value = values[i];
    connect(radio, &QRadioButton::toggled, this, [this, value](bool on) {
      if (!on) return;
      m_choices.action = value;
      refreshActionStep();
    });
    actionRow->addWidget(radio);
    m_actions << radio;
  }
  actionRow->addStretch(1);
  column->addLayout(actionRow);

  m_targetSection = new QWidget(step);
  auto* target = new QVBoxLayout(m_targetSection);
  target->setContentsMargins(0, 0, 0, 0);
  m_targetLabel = pickerLabel(m_targetSection, QStringLiteral("font-weight: 600;"));
  target->addWidget(m_targetLabel);
  m_target = new DesktopDropdown<QString>(std::nullopt, {}, {}, {}, std::nullopt, 240, m_targetSection);
  m_target->setObjectName(QStringLiteral("app-picker-target"));
  m_target->setMaximumWidth(320);
  target->addWidget(m_target);
  column->addWidget(m_targetSection);
  column->addStretch(1);
  return step;
}

void AppPickerDialog::retranslate() {
  const auto tr = [this](const char* en, const char* zh) { return text(en, zh); };
  m_tabs->setTabText(0, tr("Installed apps", "已安装应用"));
  m_tabs->setTabText(1, tr("Running", "正在运行"));
  m_tabs->setTabText(2, tr("Manual input", "手动输入"));
  m_tabs->setAccessibleName(tr("Select apps", "选择应用"));
  // The entry lists scroll; screen readers name them after the step.
  for (QScrollArea* area : findChildren<QScrollArea*>())
    area->setAccessibleName(tr("Configure rules", "配置规则"));
  m_grid->searchField()->setPlaceholderText(tr("Search app or process name...", "搜索应用名称 / 进程名..."));
  m_grid->searchField()->setAccessibleName(m_grid->searchField()->placeholderText());
  m_grid->noMatch()->setText(tr("No matching apps", "没有匹配的应用"));
  m_grid->view()->setAccessibleName(tr("Installed apps", "已安装应用"));
  m_runningHeader->setText(tr("Currently running processes", "当前正在运行的进程"));
  m_runningView->setAccessibleName(m_runningHeader->text());
  m_refresh->setText(tr("Refresh", "刷新"));
  m_refresh->setAccessibleName(m_refresh->text());
  m_manualInstruction->setText(
      tr("Enter a process name or full path, then press Enter", "手动输入进程名或完整路径，回车添加"));
  m_manual->setPlaceholderText(
      kWindowsBuild
          ? tr("chrome.exe or C:\\Program Files\\... .exe", "chrome.exe 或 C:\\Program Files\\... .exe")
          : tr("firefox or /usr/lib/firefox/firefox", "firefox 或 /usr/lib/firefox/firefox"));
  m_manual->setAccessibleName(tr("Manual input", "手动输入"));
  m_browse->setText(tr("Browse", "浏览"));
  m_browse->setAccessibleName(m_browse->text());
  m_matchLabel->setText(tr("Match method", "匹配方式"));
  m_byName->setText(tr("Process name (recommended)", "进程名（推荐）"));
  m_byPath->setText(tr("Full path", "完整路径"));
  m_actionLabel->setText(tr("Action", "动作"));
  const ProcessRuleAction values[] = {ProcessRuleAction::proxy, ProcessRuleAction::direct,
                                      ProcessRuleAction::reject};
  for (int i = 0; i < 3; ++i) m_actions[i]->setText(processRuleActionLabel(this, values[i]));
  m_targetLabel->setText(tr("Target node", "目标节点"));
  m_target->setAccessibleName(m_targetLabel->text());
  m_close->setAccessibleName(tr("Close", "关闭"));
  m_cancel->setText(tr("Cancel", "取消"));
  m_back->setText(tr("Back", "上一步"));
  m_next->setText(tr("Next", "下一步"));
  m_save->setText(tr("Save", "保存"));
  for (QPushButton* b : {m_cancel, m_back, m_next, m_save}) b->setAccessibleName(b->text());
  refreshAll();
}

void AppPickerDialog::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retranslate();
}

QSet<QString> AppPickerDialog::selectedKeys() const {
  QSet<QString> keys;
  for (const SelectedApp& entry : m_selection) keys.insert(entry.processName);
  return keys;
}

void AppPickerDialog::toggle(const SelectedApp& entry) {
  const auto it = std::find_if(m_selection.begin(), m_selection.end(),
                               [&entry](const SelectedApp& e) { return e.processName == entry.processName; });
  if (it != m_selection.end()) {
    m_selection.erase(it);
  } else {
    m_selection.push_back(entry);
  }
  m_submitError->hide();
  refreshAll();
}

void AppPickerDialog::setStep(Step step) {
  if (step == Step::configuring && m_selection.empty()) return;
  m_step = step;
  m_submitError->hide();
  refreshAll();
}

void AppPickerDialog::setTab(int index) {
  if (m_tabs->currentIndex() != index) {
    m_tabs->setCurrentIndex(index);  // comes back here through currentChanged
    return;
  }
  m_tabArea->setCurrentIndex(index);
  if (index == 1 && !m_runningWatched) {
    // The running processes are scanned when this tab is first shown.
    m_runningWatched = true;
    connect(&m_in.scan.runningProcesses(), &StateNotifier::changed, this, &AppPickerDialog::refreshRunning);
    refreshRunning();
  }
}

void AppPickerDialog::refreshInstalled() {
  const auto& value = m_in.scan.installedApps().value();
  if (value.hasData()) {
    m_grid->setApps(value.value());
    m_grid->setSelected(selectedKeys());
    m_installedState->setCurrentWidget(m_grid);
    return;
  }
  m_installedState->setCurrentWidget(m_installedMessage);
  if (value.hasError()) {
    m_installedMessage->setStyleSheet(QStringLiteral("color: #EF4444;"));
    m_installedMessage->setText(text("Scan failed", "扫描失败") + QStringLiteral(": ") + value.errorText());
  } else {
    m_installedMessage->setStyleSheet(QStringLiteral("color: #8A94A8;"));
    m_installedMessage->setText(QStringLiteral("…"));
  }
}

void AppPickerDialog::refreshRunning() {
  const auto& value = m_in.scan.runningProcesses().value();
  if (value.hasData() && !value.value().empty()) {
    m_runningModel->setProcesses(value.value());
    m_runningModel->setSelected(selectedKeys());
    m_runningState->setCurrentWidget(m_runningView);
    return;
  }
  m_runningState->setCurrentWidget(m_runningMessage);
  if (value.hasError()) {
    m_runningMessage->setStyleSheet(QStringLiteral("color: #EF4444;"));
    m_runningMessage->setText(text("Scan failed", "扫描失败") + QStringLiteral(": ") + value.errorText());
  } else if (value.hasData()) {
    m_runningMessage->setStyleSheet(QStringLiteral("color: #8A94A8;"));
    m_runningMessage->setText(text("No processes detected", "未检测到进程"));
  } else {
    m_runningMessage->setStyleSheet(QStringLiteral("color: #8A94A8;"));
    m_runningMessage->setText(QStringLiteral("…"));
  }
}

void AppPickerDialog::refreshSelectionViews() {
  const QSet<QString> keys = selectedKeys();
  m_grid->setSelected(keys);
  m_runningModel->setSelected(keys);
  clearPickerLayout(m_manualListLayout);
  if (m_selection.empty()) {
    auto* none = pickerLabel(m_manualList, QStringLiteral("color: #5A6478;"));
    none->setObjectName(QStringLiteral("app-picker-no-entries"));
    none->setText(text("No match entries added", "尚未添加任何匹配项"));
    none->setAlignment(Qt::AlignCenter);
    m_manualListLayout->addWidget(none);
  } else {
    for (const SelectedApp& entry : m_selection) {
      auto* remove = new QToolButton(m_manualList);
      remove->setText(AppTheme::icon(0xE5CD));
      remove->setFont(AppTheme::iconFont(14));
      remove->setAutoRaise(true);
      remove->setToolTip(text("Remove", "移除"));
      remove->setAccessibleName(remove->toolTip());
      const SelectedApp copy = entry;
      connect(remove, &QToolButton::clicked, this, [this, copy] { toggle(copy); });
      QWidget* line =
          entryLine(m_manualList, {}, 14, entry.executablePath.value_or(entry.processName), remove);
      line->setStyleSheet(QStringLiteral("QLabel { color: #22C55E; }"));
      m_manualListLayout->addWidget(line);
    }
  }
  m_manualListLayout->addStretch(1);
}

void AppPickerDialog::refreshActionStep() {
  clearPickerLayout(m_summaryLayout);
  bool anyPath = false;
  for (const SelectedApp& entry : m_selection) {
    anyPath = anyPath || entry.executablePath.has_value();
    m_summaryLayout->addWidget(entryLine(m_summary, pickerIcon(entry.iconPath.value_or(QString())), 16,
                                         pickerOneLine(entry.displayName) + QStringLiteral(" · ") +
                                             entry.executablePath.value_or(entry.processName),
                                         nullptr));
  }
  m_summaryLayout->addStretch(1);
  m_matchSection->setVisible(anyPath);
  (m_choices.matchByPath ? m_byPath : m_byName)->setChecked(true);
  const ProcessRuleAction values[] = {ProcessRuleAction::proxy, ProcessRuleAction::direct,
                                      ProcessRuleAction::reject};
  for (int i = 0; i < 3; ++i) {
    if (values[i] == m_choices.action && !m_actions[i]->isChecked()) m_actions[i]->setChecked(true);
  }
  const bool isProxy = m_choices.action == ProcessRuleAction::proxy;
  m_targetSection->setVisible(isProxy);
  if (isProxy) {
    QPointer<AppPickerDialog> self(this);
    m_target->setState(
        m_choices.target,
        processRuleTargetOptions(m_in.targets.nodeNames ? m_in.targets.nodeNames() : std::vector<QString>()),
        [self](const QString& chosen) {
          if (!self) return;
          self->m_choices.target = chosen;
          self->m_target->setValue(chosen);
        });
  }
}

void AppPickerDialog::refreshAll() {
  const bool choosing = m_step == Step::choosing;
  m_steps->setCurrentIndex(choosing ? 0 : 1);
  m_title->setText(choosing ? text("Select apps", "选择应用") : text("Configure rules", "配置规则"));
  setAccessibleName(m_title->text());
  m_counter->setVisible(!m_selection.empty());
  m_counter->setText(text("Selected", "已选") + QLatin1Char(' ') + QString::number(m_selection.size()));
  m_cancel->setVisible(choosing);
  m_next->setVisible(choosing);
  m_back->setVisible(!choosing);
  m_save->setVisible(!choosing);
  m_next->setEnabled(!m_selection.empty());
  m_save->setEnabled(!m_selection.empty());
  refreshSelectionViews();
  if (!choosing) refreshActionStep();
}

void AppPickerDialog::submitTyped() {
  const QString typed = m_manual->text().trimmed();
  if (typed.isEmpty()) return;
  const SelectedApp entry = SelectedApp::fromTyped(typed);
  const bool selected = selectedKeys().contains(entry.processName);
  if (!selected) {
    // An entry the store would refuse (a comma, a control character) is
    // refused here, where the user can still correct it.
    const std::vector<ProcessRule> rules =
        buildPickedRules({entry}, {entry.executablePath.has_value(), ProcessRuleAction::direct, {}});
    std::optional<QString> error = rules.front().validationError();
    if (!error) error = buildPickedRules({entry}, {}).front().validationError();
    if (error) {
      m_manualError->setText(*error);
      m_manualError->show();
      return;
    }
  }
  m_manualError->hide();
  toggle(entry);
  m_manual->clear();
}

SharedResult<> AppPickerDialog::browse() { return SharedResult<>::run(browseRun(this)); }

QCoro::Task<> AppPickerDialog::browseRun(QPointer<AppPickerDialog> self) {
  std::optional<QString> chosen;
  QString failure;
  try {
    if (self->m_in.browse) {
      SharedResult<std::optional<QString>> asked =
          self->m_in.browse(self.data(), self->text("Executable programs", "可执行程序"));
      const std::optional<QString> answer = co_await asked;
      chosen = answer;
    }
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  // The dialog may have gone while the file dialog was open.
  if (self.isNull()) co_return;
  if (failure.isEmpty() && chosen) {
    const QFileInfo info(chosen->trimmed());
    // Only a program the user may run makes a rule that can ever match.
    if (!chosen->trimmed().isEmpty() && (!info.isFile() || !info.isExecutable()))
      failure = self->text("Not an executable file", "不是可执行文件") + QStringLiteral(" (") +
                pickerOneLine(fileNameOf(chosen->trimmed())) + QLatin1Char(')');
  }
  if (!failure.isEmpty()) {
    if (self->isVisible())
      NoticeHost::showNotice(
          self.data(), self->text("Unable to select file", "选择文件失败") + QStringLiteral(": ") + failure);
    co_return;
  }
  if (!chosen) co_return;
  const QString path = chosen->trimmed();
  if (path.isEmpty() || fileNameOf(path).isEmpty()) co_return;
  const SelectedApp entry = SelectedApp::fromBrowsed(path);
  self->m_manual->clear();
  self->toggle(entry);
}

SharedResult<> AppPickerDialog::submit() { return SharedResult<>::run(submitRun(this)); }

QCoro::Task<> AppPickerDialog::submitRun(QPointer<AppPickerDialog> self) {
  if (self->m_selection.empty()) co_return;
  std::vector<ProcessRule> rules = buildPickedRules(self->m_selection, self->m_choices);
  for (const ProcessRule& rule : rules) {
    if (const std::optional<QString> error = rule.validationError()) {
      // The dialog keeps its state; the user sees which entry cannot be saved.
      self->m_submitError->setText(pickerOneLine(rule.appName) + QStringLiteral(": ") + *error);
      self->m_submitError->show();
      co_return;
    }
  }
  const int count = int(rules.size());
  SharedResult<> added = self->m_in.rules.addBatch(std::move(rules));
  bool refused = false;
  try {
    co_await added;
  } catch (const ProcessRulesPushRefused&) {
    refused = true;  // stored: the dialog closes as after a success
  } catch (...) {
    recordUncaughtFailure(added);
    co_return;
  }
  if (self.isNull() || !self->isVisible()) co_return;
  QWidget* window = self->window();
  if (refused) {
    emit self->closeRequested();
    recordUncaughtFailure(added, window);
    co_return;
  }
  const QString notice =
      pickCount(count, QStringLiteral("Added {count} rule"), QStringLiteral("Added {count} rules"),
                DesktopLocaleScope::of(self), QStringLiteral("已添加 {count} 条规则"));
  emit self->closeRequested();
  NoticeHost::showNotice(window, notice);
}

SharedResult<> showAppPickerDialog(QWidget* context, AppPickerInputs inputs) {
  auto* dialog = new AppPickerDialog(std::move(inputs));
  ModalDialogHost* host = ModalDialogHost::open(context, dialog);
  QObject::connect(dialog, &AppPickerDialog::closeRequested, host, &ModalDialogHost::close);
  dialog->retranslate();
  return host->closed();
}

}  // namespace zelk
