#include "features/settings/views/logs_tab.h"

#include <QToolButton>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "features/settings/views/connection_logs_dialog.h"
#include "ui/widgets/setting_row.h"
#include "ui/widgets/setting_section.h"

namespace zelk {

namespace {
constexpr char32_t kArticleIcon = 0xEF42;
}  // namespace

LogsTab::LogsTab(SettingsPageContext context, QWidget* parent)
    : QWidget(parent), m_context(std::move(context)) {
  setObjectName(QStringLiteral("settings-logs-tab"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  m_open = new QToolButton;
  m_open->setObjectName(QStringLiteral("open-connection-logs"));
  m_open->setFont(AppTheme::iconFont(20));
  m_open->setText(AppTheme::icon(kArticleIcon));
  m_open->setAutoRaise(true);
  m_open->setCursor(Qt::PointingHandCursor);
  m_open->setStyleSheet(
      QStringLiteral("QToolButton { color: %1; border: none; padding: 4px; border-radius: 6px; }"
                     "QToolButton:hover { background: %2; }")
          .arg(cssColor(AppTheme::shared().colors.secondaryText),
               cssColor(AppTheme::shared().colors.divider)));
  connect(m_open, &QToolButton::clicked, this, &LogsTab::openLogs);
  m_row = new SettingRow(QString(), QString(), m_open, [this] { openLogs(); });
  m_row->setObjectName(QStringLiteral("settings-connection-logs-row"));
  m_section = new SettingSection(QString(), {m_row}, this);
  column->addWidget(m_section);
  rebuild();
}

void LogsTab::rebuild() {
  const auto tr = settingsTranslator(this);
  m_section->setTitle(tr("Logs", "日志"));
  m_row->setTitle(tr("Connection logs", "连接日志"));
  m_row->setSubtitle(tr("Connection events and errors are saved automatically and kept after restarting.",
                        "自动记录连接与异常，重启后仍可查看。"));
  const QString view = tr("View logs", "查看日志");
  m_open->setToolTip(view);
  m_open->setAccessibleName(view);
}

void LogsTab::openLogs() { ConnectionLogsDialog::open(this, m_context); }

}  // namespace zelk
