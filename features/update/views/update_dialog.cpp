#include "features/update/views/update_dialog.h"

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimeZone>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "ui/widgets/modal_dialog_host.h"
#include "features/update/services/update_manager.h"

namespace zelk {

namespace {

const AppTheme& dialogTheme() { return AppTheme::shared(); }

QLabel* dialogLabel(const QString& text, const AppTextStyle& style, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(dialogTheme().font(style));
  label->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(color)));
  return label;
}

// A button of the dialog: the main one filled with the accent colour, the
// others outlined.
QPushButton* dialogButton(const QString& text, const char* name, bool main, QWidget* parent) {
  const AppColors& colors = dialogTheme().colors;
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setAccessibleName(text);
  button->setCursor(Qt::PointingHandCursor);
  button->setMinimumHeight(36);
  if (main) {
    button->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 8px;"
                       " padding: 8px 16px; font-weight: 600; }")
            .arg(cssColor(colors.onColor), cssColor(colors.primary)));
  } else {
    button->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px solid %2;"
                       " border-radius: 8px; padding: 8px 16px; }"
                       "QPushButton:hover { background: %3; }")
            .arg(cssColor(colors.primaryText), cssColor(colors.divider), cssColor(colors.raisedFill)));
  }
  return button;
}

// A small card: a muted caption above a value.
QWidget* infoBox(const QString& caption, const QString& value, const char* name, QLabel** valueLabel,
                 QWidget* parent) {
  const AppTheme& theme = dialogTheme();
  auto* box = new QFrame(parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 8px; }")
                         .arg(box->objectName(), cssColor(theme.colors.raisedFill)));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(12, 8, 12, 8);
  column->setSpacing(2);
  column->addWidget(dialogLabel(caption, theme.text.labelSmall, theme.colors.secondaryText, box));
  QLabel* shown = dialogLabel(value, theme.text.bodyMedium, theme.colors.primaryText, box);
  shown->setAccessibleName(caption);
  column->addWidget(shown);
  if (valueLabel != nullptr) *valueLabel = shown;
  return box;
}

// The texts that depend on the package format.
struct FormatTexts {
  const char* hint;
  const char* doneLine;
};

FormatTexts formatTexts(PackageFormat format) {
  if (format == PackageFormat::linuxTarGz)
    return {"下载完成后将自动安装新版本，应用会自动重启", "✅ 新版本已安装，应用将自动重启"};
  return {"下载完成后将自动启动 EXE 安装程序，应用会自动重启", "✅ 安装程序已启动，应用将自动重启"};
}

QString releaseDate(const std::optional<WallTime>& at) {
  if (!at) return QStringLiteral("—");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-dd"));
}

}  // namespace

QStringList updateReleaseNoteLines(const QString& notes) {
  QStringList lines;
  for (const QString& raw : notes.split(QLatin1Char('\n'))) {
    QString line = raw.trimmed();
    if (line.isEmpty()) continue;
    if (line.startsWith(QLatin1Char('-')) || line.startsWith(QLatin1Char('*'))) line = line.mid(1).trimmed();
    lines.append(line);
  }
  return lines;
}

QString updateEtaText(std::int64_t seconds) {
  if (seconds < 60) return QStringLiteral("%1s").arg(seconds);
  return QStringLiteral("%1m %2s").arg(seconds / 60).arg(seconds % 60);
}

QString updateTimeLeft(const UpdateProgress& progress) {
  if (progress.speed <= 0 || progress.total <= 0) return QStringLiteral("—");
  const std::int64_t remaining = progress.total - progress.received;
  return updateEtaText(remaining <= 0 ? 0 : remaining / progress.speed);
}

// ---- the offer ----

UpdateOfferingBody::UpdateOfferingBody(const UpdateInfo& info, Actions actions, QWidget* parent)
    : QWidget(parent), m_info(info) {
  setObjectName(QStringLiteral("update-offer"));
  const AppTheme& theme = dialogTheme();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto* party = dialogLabel(QStringLiteral("🎉"), theme.text.displayLarge, theme.colors.primaryText, this);
  party->setAlignment(Qt::AlignHCenter);
  column->addWidget(party);
  m_title = dialogLabel(QString(), theme.text.headlineMedium, theme.colors.primaryText, this);
  m_title->setObjectName(QStringLiteral("update-offer-title"));
  m_title->setAlignment(Qt::AlignHCenter);
  column->addWidget(m_title);
  auto* versions = dialogLabel(QStringLiteral("Zelk %1 → %2").arg(info.currentVersion, info.latestVersion),
                               theme.text.bodyLarge, theme.colors.secondaryText, this);
  versions->setObjectName(QStringLiteral("update-offer-versions"));
  versions->setAlignment(Qt::AlignHCenter);
  column->addWidget(versions);

  const QStringList notes = updateReleaseNoteLines(info.releaseNotes);
  if (!info.releaseNotes.isEmpty()) {
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("update-notes"));
    card->setStyleSheet(QStringLiteral("#update-notes { background: %1; border-radius: 8px; }")
                            .arg(cssColor(theme.colors.raisedFill)));
    auto* lines = new QVBoxLayout(card);
    lines->setContentsMargins(14, 10, 14, 10);
    lines->setSpacing(4);
    lines->addWidget(
        dialogLabel(QStringLiteral("📋 更新内容"), theme.text.titleMedium, theme.colors.primaryText, card));
    for (const QString& line : notes) {
      QLabel* shown = dialogLabel(line, theme.text.bodyMedium, theme.colors.secondaryText, card);
      shown->setObjectName(QStringLiteral("update-note-line"));
      lines->addWidget(shown);
    }
    column->addWidget(card);
  }

  auto* boxes = new QHBoxLayout;
  boxes->setSpacing(12);
  boxes->addWidget(infoBox(QStringLiteral("下载大小"),
                           info.sizeLabel() + QStringLiteral(" · ") + packageFormatLabel(info.format),
                           "update-offer-size", nullptr, this),
                   1);
  boxes->addWidget(
      infoBox(QStringLiteral("发布时间"), releaseDate(info.releasedAt), "update-offer-date", nullptr, this),
      1);
  column->addLayout(boxes);
  auto* hint = dialogLabel(QStringLiteral("下载完成后将自动安装新版本，应用可能会重启"),
                           theme.text.labelSmall, theme.colors.secondaryText, this);
  hint->setObjectName(QStringLiteral("update-offer-hint"));
  column->addWidget(hint);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  QPushButton* notesButton = dialogButton(QStringLiteral("查看详情"), "update-release-notes", false, this);
  connect(notesButton, &QPushButton::clicked, this, [run = actions.releaseNotes] {
    if (run) run();
  });
  buttons->addWidget(notesButton, 1);
  if (actions.later) {
    QPushButton* later = dialogButton(QStringLiteral("稍后"), "update-later", false, this);
    connect(later, &QPushButton::clicked, this, [run = actions.later] { run(); });
    buttons->addWidget(later, 1);
  }
  m_update = dialogButton(QString(), "update-start", true, this);
  connect(m_update, &QPushButton::clicked, this, [run = actions.update] {
    if (run) run();
  });
  // The main button is twice as wide as each of the others.
  buttons->addWidget(m_update, 2);
  column->addLayout(buttons);
  setPrepared(false);
}

void UpdateOfferingBody::setPrepared(bool prepared) {
  m_title->setText(prepared
                       ? QStringLiteral("新版本已下载")
                       : (m_info.forceUpdate ? QStringLiteral("必须升级") : QStringLiteral("发现新版本")));
  m_title->setAccessibleName(m_title->text());
  const QString label = prepared ? QStringLiteral("安装更新") : QStringLiteral("立即升级");
  m_update->setText(label);
  m_update->setAccessibleName(label);
}

QString UpdateOfferingBody::title() const { return m_title->text(); }

// ---- the progress ----

DownloadProgressScreen::DownloadProgressScreen(const UpdateInfo& info, Actions actions, QWidget* parent)
    : QWidget(parent), m_info(info) {
  setObjectName(QStringLiteral("update-progress"));
  const AppTheme& theme = dialogTheme();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  m_icon = new QLabel(this);
  m_icon->setFont(AppTheme::iconFont(40));
  m_icon->setAlignment(Qt::AlignHCenter);
  column->addWidget(m_icon);
  m_title = dialogLabel(QString(), theme.text.headlineMedium, theme.colors.primaryText, this);
  m_title->setObjectName(QStringLiteral("update-progress-title"));
  m_title->setAlignment(Qt::AlignHCenter);
  column->addWidget(m_title);
  m_detail = dialogLabel(QString(), theme.text.bodyLarge, theme.colors.secondaryText, this);
  m_detail->setObjectName(QStringLiteral("update-progress-detail"));
  m_detail->setAlignment(Qt::AlignHCenter);
  m_detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(m_detail);
  m_bar = new QProgressBar(this);
  m_bar->setObjectName(QStringLiteral("update-progress-bar"));
  m_bar->setAccessibleName(QStringLiteral("下载进度"));
  m_bar->setTextVisible(false);
  m_bar->setFixedHeight(6);
  m_bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                                      "QProgressBar::chunk { background: %2; border-radius: 3px; }")
                           .arg(cssColor(theme.colors.raisedFill), cssColor(theme.colors.primary)));
  column->addWidget(m_bar);
  m_metrics = new QWidget(this);
  m_metrics->setObjectName(QStringLiteral("update-metrics"));
  auto* metrics = new QHBoxLayout(m_metrics);
  metrics->setContentsMargins(0, 0, 0, 0);
  metrics->setSpacing(8);
  const char* captions[] = {"已下载", "总大小", "下载速度", "剩余"};
  const char* names[] = {"update-received", "update-total", "update-speed", "update-time-left"};
  for (int i = 0; i < 4; ++i) {
    QLabel* value = nullptr;
    metrics->addWidget(infoBox(QString::fromUtf8(captions[i]), QString(), names[i], &value, m_metrics), 1);
    m_metricValues.append(value);
  }
  column->addWidget(m_metrics);
  const FormatTexts texts = formatTexts(info.format);
  auto* hint =
      dialogLabel(QString::fromUtf8(texts.hint), theme.text.labelSmall, theme.colors.secondaryText, this);
  hint->setObjectName(QStringLiteral("update-progress-hint"));
  column->addWidget(hint);
  m_doneLine =
      dialogLabel(QString::fromUtf8(texts.doneLine), theme.text.bodyLarge, theme.colors.primaryText, this);
  m_doneLine->setObjectName(QStringLiteral("update-done-line"));
  m_doneLine->setAlignment(Qt::AlignHCenter);
  column->addWidget(m_doneLine);

  const auto row = [this](const char* first, const char* firstName, std::function<void()> firstRun,
                          const char* second, const char* secondName, std::function<void()> secondRun) {
    auto* holder = new QWidget(this);
    auto* buttons = new QHBoxLayout(holder);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    QPushButton* a = dialogButton(QString::fromUtf8(first), firstName, false, holder);
    QPushButton* b = dialogButton(QString::fromUtf8(second), secondName, true, holder);
    connect(a, &QPushButton::clicked, holder, [firstRun] {
      if (firstRun) firstRun();
    });
    connect(b, &QPushButton::clicked, holder, [secondRun] {
      if (secondRun) secondRun();
    });
    buttons->addWidget(a, 1);
    buttons->addWidget(b, 1);
    return holder;
  };
  m_failedButtons = row("关闭", "update-close", actions.cancel, "重试", "update-retry", actions.retry);
  m_runningButtons =
      row("取消下载", "update-cancel", actions.cancel, "后台下载", "update-background", actions.background);
  column->addWidget(m_failedButtons);
  column->addWidget(m_runningButtons);
  setProgress(UpdateProgress::starting());
}

QString DownloadProgressScreen::phaseTitle(UpdatePhase phase, const QString& latestVersion) {
  switch (phase) {
    case UpdatePhase::starting:
      return QStringLiteral("准备下载...");
    case UpdatePhase::downloading:
      return QStringLiteral("正在下载 v") + latestVersion;
    case UpdatePhase::verifying:
      return QStringLiteral("校验中...");
    case UpdatePhase::installing:
      return QStringLiteral("准备安装");
    case UpdatePhase::done:
      return QStringLiteral("下载完成");
    case UpdatePhase::failed:
      return QStringLiteral("下载失败");
  }
  return {};
}

void DownloadProgressScreen::setProgress(const UpdateProgress& progress) {
  const AppColors& colors = dialogTheme().colors;
  const bool failed = progress.phase == UpdatePhase::failed;
  const bool handedOff = progress.phase == UpdatePhase::done || progress.phase == UpdatePhase::installing;
  constexpr char32_t kErrorIcon = 0xE000;     // error
  constexpr char32_t kDownloadIcon = 0xE2C4;  // file_download
  m_icon->setText(AppTheme::icon(failed ? kErrorIcon : kDownloadIcon));
  m_icon->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(failed ? colors.error : colors.primary)));
  m_title->setText(phaseTitle(progress.phase, m_info.latestVersion));
  m_title->setAccessibleName(m_title->text());
  if (failed)
    m_detail->setText(progress.error.value_or(QStringLiteral("未知错误")));
  else if (handedOff)
    m_detail->setText(QStringLiteral("准备启动安装程序..."));
  else
    m_detail->setText(QStringLiteral("%1%").arg(progress.fraction() * 100, 0, 'f', 1));
  m_detail->setAccessibleName(m_detail->text());
  m_detail->setStyleSheet(
      QStringLiteral("color: %1;").arg(cssColor(failed ? colors.error : colors.secondaryText)));

  m_bar->setVisible(!failed);
  m_metrics->setVisible(!failed);
  const bool moving = progress.phase == UpdatePhase::verifying || progress.phase == UpdatePhase::installing;
  if (moving) {
    m_bar->setRange(0, 0);
  } else {
    m_bar->setRange(0, 1000);
    m_bar->setValue(int(progress.fraction() * 1000));
  }
  const QStringList values = {
      updateByteSize(progress.received), updateByteSize(progress.total),
      progress.speed < 1 ? QStringLiteral("—") : updateByteSize(progress.speed) + QStringLiteral("/s"),
      updateTimeLeft(progress)};
  for (int i = 0; i < 4; ++i) m_metricValues[i]->setText(values[i]);
  m_failedButtons->setVisible(failed);
  m_doneLine->setVisible(handedOff);
  m_runningButtons->setVisible(!failed && !handedOff);
}

QString DownloadProgressScreen::title() const { return m_title->text(); }
QString DownloadProgressScreen::detail() const { return m_detail->text(); }

QStringList DownloadProgressScreen::metrics() const {
  QStringList values;
  for (QLabel* label : m_metricValues) values.append(label->text());
  return values;
}

// ---- the dialog ----

UpdateDialog::UpdateDialog(UpdateManager& manager, const UpdateInfo& info,
                           UpdateDialogEnvironment environment, QWidget* parent)
    : QWidget(parent), m_manager(manager), m_info(info), m_env(std::move(environment)) {
  setObjectName(QStringLiteral("update-dialog"));
  setAccessibleName(QStringLiteral("Zelk 更新"));
  setStyleSheet(modalDialogStyleSheet(objectName()));
  setAttribute(Qt::WA_StyledBackground, true);
  setMinimumWidth(480);
  setMaximumWidth(520);
  m_started = manager.isInstalling() && manager.isRunning(info);
  auto* frame = new QVBoxLayout(this);
  frame->setContentsMargins(28, 24, 28, 24);
  m_faces = new QStackedLayout;
  frame->addLayout(m_faces);
  UpdateOfferingBody::Actions offer;
  if (!info.forceUpdate) offer.later = [this] { cancel(); };
  offer.update = [this] { startUpdate(); };
  offer.releaseNotes = [this] { openReleaseNotes(); };
  m_offering = new UpdateOfferingBody(info, offer, this);
  m_progress = new DownloadProgressScreen(
      info, {[this] { cancel(); }, [this] { closeDialog(); }, [this] { startUpdate(); }}, this);
  m_faces->addWidget(m_offering);
  m_faces->addWidget(m_progress);
  connect(&manager, &UpdateManager::changed, this, &UpdateDialog::refresh);
  refresh();
}

bool UpdateDialog::showsProgress() const { return m_faces->currentWidget() == m_progress; }

void UpdateDialog::refresh() {
  const std::optional<UpdateProgress> progress = m_manager.progressFor(m_info);
  const bool failed = progress && progress->phase == UpdatePhase::failed;
  if (m_started || m_manager.isRunning(m_info) || failed) {
    m_progress->setProgress(progress.value_or(UpdateProgress::starting()));
    m_faces->setCurrentWidget(m_progress);
  } else {
    m_offering->setPrepared(m_manager.isPrepared(m_info));
    m_faces->setCurrentWidget(m_offering);
  }
  updateGeometry();
}

void UpdateDialog::startUpdate() {
  m_started = true;
  refresh();
  // A failure shows as the failed progress; the installation may end the process.
  (void)m_manager.install(m_info);
}

void UpdateDialog::cancel() {
  const std::optional<UpdateProgress> progress = m_manager.progressFor(m_info);
  if (m_manager.isRunning(m_info) || (progress && progress->phase == UpdatePhase::failed))
    m_manager.cancelDownload();
  closeDialog();
}

void UpdateDialog::closeDialog() {
  if (ModalDialogHost* host = ModalDialogHost::enclosing(this)) host->close();
}

void UpdateDialog::openReleaseNotes() {
  const QString page = m_env.downloadPage ? m_env.downloadPage().trimmed() : QString();
  if (page.isEmpty() || !m_env.openUrl) return;
  const QUrl url(page, QUrl::StrictMode);
  // Only a web address: a setting never makes the button run another scheme's handler.
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return;
  try {
    m_env.openUrl(url);
  } catch (const std::runtime_error&) {
    // The system could not open it: the dialog stays as it is.
  }
}

SharedResult<> showUpdateDialog(const QWidget* context, UpdateManager& manager, const UpdateInfo& info,
                                UpdateDialogEnvironment environment) {
  if (manager.dialogOpen()) return SharedResult<>::completed();
  const UpdateInfo target = manager.hasActiveTask() && manager.activeInfo() ? *manager.activeInfo() : info;
  manager.setDialogOpen(true);
  manager.offeredIdentities().insert(UpdateManager::identity(target));
  ModalDialogHost* host = nullptr;
  try {
    host = ModalDialogHost::open(context, new UpdateDialog(manager, target, std::move(environment)));
  } catch (...) {
    host = nullptr;
  }
  if (host == nullptr) {
    manager.setDialogOpen(false);
    return SharedResult<>::completed();
  }
  host->setBackdropDismisses(false);
  // A forced update closes only through its own buttons.
  const bool forced = target.forceUpdate;
  host->setDismissGuard([forced] { return !forced; });
  host->setOnClose([&manager] { manager.setDialogOpen(false); });
  return host->closed();
}

}  // namespace zelk
