#include "core/api/maker_api_origin.h"

#include <QHostAddress>

namespace zelk {

MakerApiOrigin MakerApiOrigin::parse(const QString& text) {
  MakerApiOrigin result;
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return result;
  result.status = Status::Invalid;
  const QUrl url(trimmed, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
      url.hasFragment() || !(url.path().isEmpty() || url.path() == QLatin1String("/"))) {
    return result;
  }
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("http")) {
    // Plain http only where nothing leaves the machine.
    const QHostAddress address(url.host());
    if (address.isNull() || !address.isLoopback()) return result;
  } else if (scheme != QLatin1String("https")) {
    return result;
  }
  QUrl origin;
  origin.setScheme(scheme);
  origin.setHost(url.host());
  origin.setPort(url.port());
  result.origin = origin;
  result.status = Status::Valid;
  return result;
}

QUrl MakerApiOrigin::apiBase() const {
  QUrl base = origin;
  base.setPath(QStringLiteral("/api"));
  return base;
}

}  // namespace zelk
