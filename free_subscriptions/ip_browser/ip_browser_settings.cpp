#include "free_subscriptions/ip_browser/ip_browser_settings.h"

#include <QRegularExpression>

#include "core/storage/app_storage.h"

namespace zelk {

namespace {

QString ipBrowserStoredText(const AppStorage& storage, const char* key) {
  try {
    return storage.get<QString>(QString::fromLatin1(key)).value_or(QString()).trimmed();
  } catch (...) {
    return {};  // a value of another kind is no value
  }
}

// A host name as the proxy's CONNECT rule can carry it; anything else is left out.
bool isPlainHostName(const QString& host) {
  static const QRegularExpression name(QStringLiteral("^[a-z0-9.-]+$"));
  return name.match(host).hasMatch();
}

}  // namespace

QList<IPBrowserPage> IPBrowserSettings::pages() const {
  QList<IPBrowserPage> out;
  const auto add = [&out](const char* kind, const QString& host, const QString& origin) {
    if (!isPlainHostName(host)) return;
    out.append(
        {QString::fromLatin1(kind), host, origin.isEmpty() ? QStringLiteral("https://") + host : origin});
  };
  add("ping0", ping0Host, ping0Origin);
  add("ippure", ippureHost, ippureOrigin);
  return out;
}

QStringList IPBrowserSettings::allowedHosts() const {
  QStringList out;
  for (const IPBrowserPage& page : pages()) out << page.host;
  for (const QString& host : echoHosts) {
    if (isPlainHostName(host) && !out.contains(host)) out << host;
  }
  return out;
}

IPBrowserSettings IPBrowserSettings::read(const AppStorage& storage) {
  IPBrowserSettings s;
  s.ping0Host = ipBrowserStoredText(storage, kPing0HostKey).toLower();
  s.ippureHost = ipBrowserStoredText(storage, kIppureHostKey).toLower();
  s.ping0Origin = ipBrowserStoredText(storage, kPing0OriginKey);
  s.ippureOrigin = ipBrowserStoredText(storage, kIppureOriginKey);
  static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
  s.echoHosts = ipBrowserStoredText(storage, kEchoHostsKey).toLower().split(separators, Qt::SkipEmptyParts);
  s.challengeHost = ipBrowserStoredText(storage, kChallengeHostKey).toLower();
  return s;
}

}  // namespace zelk
