#include "features/settings/views/connection_logs_dialog.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <stdexcept>

#include "ui/theme/theme.h"
#include "ui/widgets/modal_dialog_host.h"
#include "core/base/error_text.h"
#include "core/base/iso_time.h"
#include "core/diagnostics/connection_log.h"

namespace zelk {

namespace {

const QString kDialogName = QStringLiteral("connection-logs-dialog");

QPushButton* logsButton(const char* name, QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setProperty("logsAction", true);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// One sheet for the whole dialog: parsed once, not once per button.
QString logsDialogStyleSheet() {
  const AppColors& colors = AppTheme::shared().colors;
  return modalDialogStyleSheet(kDialogName) +
         QStringLiteral(
             "QPushButton[logsAction=\"true\"] { color: %1; background: transparent; border: 1px solid %2; "
             "padding: 6px 12px; border-radius: 6px; }"
             "QPushButton[logsAction=\"true\"]:hover { background: %3; }"
             "QPushButton[logsAction=\"true\"]:disabled { color: %4; }"
             "QPushButton[logsAction=\"true\"]:checked { color: %5; background: %6; border-color: %6; }")
             .arg(cssColor(colors.primaryText), cssColor(colors.divider), cssColor(colors.raisedFill),
                  cssColor(colors.disabled), cssColor(colors.onColor), cssColor(colors.primary));
}

class LogSaveError : public std::runtime_error {
 public:
  explicit LogSaveError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

}  // namespace

ConnectionLogsDialog::ConnectionLogsDialog(SettingsPageContext context, QWidget* parent)
    : QFrame(parent), m_context(std::move(context)) {
  const AppTheme& theme = AppTheme::shared();
  const AppColors& colors = theme.colors;
  setObjectName(kDialogName);
  setStyleSheet(logsDialogStyleSheet());
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(12);

  m_title = new QLabel(this);
  m_title->setObjectName(QStringLiteral("connection-logs-title"));
  m_title->setFont(theme.font(theme.text.titleMedium));
  m_title->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.primaryText)));
  column->addWidget(m_title);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(8);
  m_chip = logsButton("connection-logs-errors-only", this);
  m_chip->setCheckable(true);
  connect(m_chip, &QPushButton::toggled, this, &ConnectionLogsDialog::setErrorsOnly);
  m_copy = logsButton("copy-connection-logs", this);
  connect(m_copy, &QPushButton::clicked, this, &ConnectionLogsDialog::copy);
  m_export = logsButton("export-connection-logs", this);
  connect(m_export, &QPushButton::clicked, this, &ConnectionLogsDialog::exportLogs);
  m_clear = logsButton("clear-connection-logs", this);
  connect(m_clear, &QPushButton::clicked, this, &ConnectionLogsDialog::clear);
  for (QPushButton* button : {m_chip, m_copy, m_export, m_clear}) actions->addWidget(button);
  actions->addStretch(1);
  column->addLayout(actions);

  m_saveError = new QLabel(this);
  m_saveError->setObjectName(QStringLiteral("connection-logs-save-error"));
  m_saveError->setWordWrap(true);
  m_saveError->setTextFormat(Qt::PlainText);
  m_saveError->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.error)));
  column->addWidget(m_saveError);

  auto* body = new QWidget(this);
  auto* stack = new QStackedLayout(body);
  m_list = new QPlainTextEdit(body);
  m_list->setObjectName(QStringLiteral("connection-log-list"));
  m_list->setReadOnly(true);
  m_list->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // One document, not a widget per line: a thousand long lines stay cheap.
  m_list->setLineWrapMode(QPlainTextEdit::NoWrap);
  m_list->setFont(AppTheme::monoFont(12));
  m_list->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; "
                     "border-radius: 8px; padding: 6px; }")
          .arg(cssColor(colors.pageBackground), cssColor(colors.secondaryText), cssColor(colors.divider)));
  m_empty = new QLabel(body);
  m_empty->setObjectName(QStringLiteral("connection-logs-empty"));
  m_empty->setAlignment(Qt::AlignCenter);
  m_empty->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(colors.disabled)));
  stack->addWidget(m_list);
  stack->addWidget(m_empty);
  column->addWidget(body, 1);

  auto* footer = new QHBoxLayout;
  footer->addStretch(1);
  m_close = new QPushButton(this);
  m_close->setObjectName(QStringLiteral("connection-logs-close"));
  m_close->setCursor(Qt::PointingHandCursor);
  m_close->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; "
                                        "padding: 8px 14px; border-radius: 6px; }"
                                        "QPushButton:hover { background: %2; }")
                             .arg(cssColor(colors.primary), cssColor(colors.raisedFill)));
  connect(m_close, &QPushButton::clicked, this, [this] {
    if (ModalDialogHost* host = ModalDialogHost::enclosing(this)) host->close();
  });
  footer->addWidget(m_close);
  column->addLayout(footer);

  if (m_context.log != nullptr) {
    connect(m_context.log, &ConnectionLog::changed, this, &ConnectionLogsDialog::refresh);
    // The tails of earlier runs arrive with the log's next notification.
    m_context.log->initialize();
  }
  retranslate();
  refresh();
}

ModalDialogHost* ConnectionLogsDialog::open(const QWidget* context, SettingsPageContext page) {
  auto* dialog = new ConnectionLogsDialog(std::move(page));
  const QWidget* window = context != nullptr ? context->window() : nullptr;
  const int height = window != nullptr ? int(window->height() * kHeightShare) : 520;
  dialog->setFixedSize(kWidth, std::max(height, 240));
  ModalDialogHost* host = ModalDialogHost::open(context, dialog);
  // Now inside the host: the texts of the caller's language.
  dialog->retranslate();
  return host;
}

QStringList ConnectionLogsDialog::shownLines(const QStringList& entries, bool errorsOnly) {
  QStringList lines;
  lines.reserve(entries.size());
  for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
    if (errorsOnly && !it->contains(QLatin1String("[ERROR]")) && !it->contains(QLatin1String("[WARNING]")))
      continue;
    lines.append(*it);
  }
  return lines;
}

QString ConnectionLogsDialog::exportFileName(WallTime time) {
  return QStringLiteral("Zelk-connection-") + isoUtc(time).replace(QLatin1Char(':'), QLatin1Char('-')) +
         QStringLiteral(".log");
}

void ConnectionLogsDialog::setErrorsOnly(bool errorsOnly) {
  m_errorsOnly = errorsOnly;
  if (m_chip->isChecked() != errorsOnly) m_chip->setChecked(errorsOnly);
  refresh();
}

QString ConnectionLogsDialog::shownText() const { return m_shown; }

void ConnectionLogsDialog::refresh() {
  const auto tr = settingsTranslator(this);
  const std::optional<QString> error = m_context.log != nullptr ? m_context.log->lastError() : std::nullopt;
  m_saveError->setVisible(error.has_value());
  if (error) m_saveError->setText(tr("Unable to save logs", "日志保存失败") + QStringLiteral(": ") + *error);
  const QStringList lines =
      shownLines(m_context.log != nullptr ? m_context.log->entries() : QStringList(), m_errorsOnly);
  QString text = lines.join(QLatin1Char('\n'));
  auto* stack = static_cast<QStackedLayout*>(m_list->parentWidget()->layout());
  stack->setCurrentWidget(lines.isEmpty() ? static_cast<QWidget*>(m_empty) : m_list);
  if (text == m_shown) return;
  m_shown = std::move(text);
  m_list->setPlainText(m_shown);
}

void ConnectionLogsDialog::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QFrame::changeEvent(event);
}

void ConnectionLogsDialog::retranslate() {
  const auto tr = settingsTranslator(this);
  const QString title = tr("Connection logs", "连接日志");
  m_title->setText(title);
  setAccessibleName(title);
  m_list->setAccessibleName(title);
  const auto label = [](QPushButton* button, const QString& text) {
    button->setText(text);
    button->setAccessibleName(text);
  };
  label(m_chip, tr("Errors and warnings", "仅异常"));
  label(m_copy, tr("Copy", "复制"));
  label(m_export, tr("Export logs", "导出日志"));
  label(m_clear, tr("Clear logs", "清空日志"));
  label(m_close, tr("Close", "关闭"));
  m_empty->setText(tr("No logs yet", "暂无日志"));
  m_empty->setAccessibleName(m_empty->text());
  refresh();
}

void ConnectionLogsDialog::refreshBusy() {
  for (QPushButton* button : {m_copy, m_export, m_clear}) button->setEnabled(!m_busy);
}

void ConnectionLogsDialog::runAction(Step step) {
  if (m_busy) return;
  m_busy = true;
  refreshBusy();
  actionTask(QPointer<ConnectionLogsDialog>(this), std::move(step));
}

QCoro::Task<> ConnectionLogsDialog::actionTask(QPointer<ConnectionLogsDialog> self, Step step) {
  std::exception_ptr failure;
  try {
    QCoro::Task<> running = step();
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;  // closed meanwhile: the action ended, the dialog is gone
  if (failure) showSettingsNotice(self, ConnectionLog::redact(errorText(failure)));
  self->m_busy = false;
  self->refreshBusy();
}

void ConnectionLogsDialog::copy() {
  const QPointer<ConnectionLogsDialog> self(this);
  runAction([self]() -> QCoro::Task<> {
    const QString text = self->m_context.log != nullptr ? self->m_context.log->text() : QString();
    QGuiApplication::clipboard()->setText(text);
    showSettingsNotice(self, settingsTranslator(self)("Copied", "已复制"));
    co_return;
  });
}

void ConnectionLogsDialog::exportLogs() {
  const QPointer<ConnectionLogsDialog> self(this);
  runAction([self]() -> QCoro::Task<> {
    QCoro::Task<> writing = self->exportTask();
    co_await writing;
  });
}

QCoro::Task<> ConnectionLogsDialog::exportTask() {
  // The text of this moment; lines that arrive while the dialog is open are not in it.
  const QByteArray bytes = (m_context.log != nullptr ? m_context.log->text() : QString()).toUtf8();
  const WallTime now = m_context.clock != nullptr ? m_context.clock->now() : Clock::system().now();
  if (!m_context.chooseSaveFile) co_return;
  const SaveFileChooser choose = m_context.chooseSaveFile;
  const SharedResult<std::optional<QString>> chosen =
      choose(this, exportFileName(now), QStringLiteral("Log (*.log *.txt)"));
  const std::optional<QString> path = co_await chosen;
  if (!path || path->isEmpty()) co_return;
  QSaveFile file(*path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    const QString reason = file.errorString();
    file.cancelWriting();
    throw LogSaveError(QStringLiteral("Unable to write ") + *path + QStringLiteral(": ") + reason);
  }
}

void ConnectionLogsDialog::clear() {
  ConnectionLog* log = m_context.log;
  runAction([log]() -> QCoro::Task<> {
    if (log == nullptr) co_return;
    const SharedResult<> cleared = log->clear();
    co_await cleared;
  });
}

}  // namespace zelk
