#include "features/settings/views/about_tab.h"

#include <exception>
#include <stdexcept>

#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "core/api/platform_words.h"
#include "ui/widgets/setting_row.h"
#include "ui/widgets/setting_section.h"

namespace zelk {

namespace {

constexpr char32_t kOpenInNewIcon = 0xE89E;

QUrl websiteLink(const QString& host, const char* path, const QString& language) {
  if (host.trimmed().isEmpty()) return {};
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  url.setHost(host.trimmed(), QUrl::StrictMode);
  // A host with a path, a port or credentials in it is not a host name.
  if (!url.isValid() || url.host().isEmpty() || host.contains(QLatin1Char('/')) ||
      host.contains(QLatin1Char('@')))
    return {};
  url.setPath(QString::fromLatin1(path));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("lang"), language);
  url.setQuery(query);
  return url;
}

QUrl fixedLink(const QString& address) {
  const QUrl url(address.trimmed(), QUrl::StrictMode);
  // Only web addresses: a setting never makes the row open a file or run a scheme handler.
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return {};
  return url;
}

QUrl mailLink(const QString& address) {
  static const QRegularExpression plain(QStringLiteral(R"(^[^\s@?&#/:]+@[^\s@?&#/:]+$)"));
  if (!plain.match(address.trimmed()).hasMatch()) return {};
  return QUrl(QStringLiteral("mailto:") + address.trimmed(), QUrl::StrictMode);
}

QLabel* openInNewIcon() {
  auto* icon = new QLabel(AppTheme::icon(kOpenInNewIcon));
  icon->setFont(AppTheme::iconFont(16));
  icon->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(AppTheme::shared().colors.secondaryText)));
  return icon;
}

}  // namespace

QList<QUrl> AboutTab::linkAddresses(const AboutLinks& links, const QString& language) {
  return {websiteLink(links.websiteHost, "/", language),
          websiteLink(links.websiteHost, "/privacy/", language),
          websiteLink(links.websiteHost, "/terms/", language),
          fixedLink(links.xAddress),
          fixedLink(links.telegramAddress),
          mailLink(links.contactEmail)};
}

AboutTab::AboutTab(SettingsPageContext context, QWidget* parent)
    : QWidget(parent), m_context(std::move(context)) {
  setObjectName(QStringLiteral("settings-about-tab"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* name = new SettingRow(QStringLiteral("Zelk"), QString::fromLatin1(kAppVersion));
  name->setObjectName(QStringLiteral("settings-about-version"));
  m_rows.append(name);
  const char* keys[] = {"website", "privacy", "terms", "x", "telegram", "email"};
  for (int i = 0; i < 6; ++i) {
    auto* row = new SettingRow(QString(), std::nullopt, openInNewIcon(), [this, i] { openLink(i); });
    row->setObjectName(QStringLiteral("settings-about-") + QString::fromLatin1(keys[i]));
    m_rows.append(row);
  }
  m_section = new SettingSection(QString(), {}, this);
  for (SettingRow* row : m_rows) m_section->addChild(row);
  column->addWidget(m_section);
  rebuild();
}

void AboutTab::rebuild() {
  const auto tr = settingsTranslator(this);
  m_section->setTitle(tr("About", "关于"));
  const AboutLinks links = m_context.aboutLinks ? m_context.aboutLinks() : AboutLinks{};
  m_links = linkAddresses(links, DesktopLocaleScope::of(this));
  m_rows[1]->setTitle(tr("Official website", "官方网站"));
  m_rows[2]->setTitle(tr("Privacy policy", "隐私政策"));
  m_rows[3]->setTitle(tr("Terms of service", "服务条款"));
  m_rows[4]->setTitle(QStringLiteral("X"));
  m_rows[5]->setTitle(QStringLiteral("Telegram"));
  m_rows[6]->setTitle(tr("Contact email", "联系邮箱"));
  m_rows[6]->setSubtitle(links.contactEmail.trimmed());
}

void AboutTab::openLink(int index) {
  const QUrl url = m_links.value(index);
  bool opened = false;
  try {
    opened = !url.isEmpty() && m_context.openUrl && m_context.openUrl(url);
  } catch (const std::runtime_error&) {
    // An ordinary failure of the platform reads as "not opened"; a
    // programming error (std::logic_error and the like) goes on.
    opened = false;
  }
  if (!opened) showSettingsNotice(this, settingsTranslator(this)("Unable to open link", "无法打开链接"));
}

}  // namespace zelk
