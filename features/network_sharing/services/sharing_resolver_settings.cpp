#include "features/network_sharing/services/sharing_resolver_settings.h"

#include <QHostAddress>
#include <QUrl>

#include "core/storage/app_storage.h"

namespace zelk {

namespace {

// The stored URL when it is one the sharing core can use for `family`.
std::optional<QString> storedResolver(const AppStorage& storage, const char* key,
                                      QAbstractSocket::NetworkLayerProtocol family) {
  QString text;
  try {
    text = storage.get<QString>(QString::fromLatin1(key)).value_or(QString()).trimmed();
  } catch (...) {
    return std::nullopt;  // a value of another kind is no value
  }
  const QUrl url(text, QUrl::StrictMode);
  if (text.isEmpty() || !url.isValid() || url.scheme() != QStringLiteral("https") ||
      !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
    return std::nullopt;
  }
  const QHostAddress host(url.host());
  if (host.isNull() || host.protocol() != family || !host.scopeId().isEmpty()) return std::nullopt;
  return text;
}

}  // namespace

SharingResolvers SharingResolverSettings::read(const AppStorage& storage) {
  SharingResolvers resolvers;
  if (auto url = storedResolver(storage, kIpv4PrimaryKey, QAbstractSocket::IPv4Protocol))
    resolvers.ipv4Primary = *url;
  if (auto url = storedResolver(storage, kIpv4SecondaryKey, QAbstractSocket::IPv4Protocol))
    resolvers.ipv4Secondary = *url;
  if (auto url = storedResolver(storage, kIpv6Key, QAbstractSocket::IPv6Protocol)) resolvers.ipv6 = *url;
  return resolvers;
}

}  // namespace zelk
