/*
 * Chooses the URL that node tests fetch, with the shipped setting as the last resort. An installed
 * source is asked at each default lookup, and an empty answer counts as no source. Only the stored
 * value is screened, so a source has to supply a usable URL itself.
 */
#include "features/nodes/models/node_probe_url.h"

#include <QHostAddress>
#include <QUrl>

#include "core/storage/app_storage.h"
#include "core/storage/shipped_settings.h"

namespace zelk {

namespace {

// A function-local static exists from its first use, whatever the order of static initialisation.
std::function<QString()>& nodeProbeUrlSource() {
  static std::function<QString()> source;
  return source;
}

QString shippedProbeUrl() {
  return shippedSetting(QString::fromLatin1(kNodeProbeUrlKey)).value_or(QString());
}

bool acceptableProbeUrl(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return true;
  // Plain http only where nothing leaves the machine.
  const QHostAddress address(url.host());
  return scheme == QLatin1String("http") && !address.isNull() && address.isLoopback();
}

}  // namespace

QString defaultNodeProbeUrl() {
  if (const std::function<QString()>& source = nodeProbeUrlSource()) {
    const QString url = source();
    if (!url.isEmpty()) return url;
  }
  return shippedProbeUrl();
}

QString formerDefaultNodeProbeUrl() { return QStringLiteral("https://www.gstatic.com/generate_204"); }

void setNodeProbeUrlSource(std::function<QString()> source) { nodeProbeUrlSource() = std::move(source); }

QString storedNodeProbeUrl(const AppStorage& storage) {
  QString stored;
  try {
    stored = storage.configuredText(QString::fromLatin1(kNodeProbeUrlKey)).trimmed();
  } catch (...) {
    // A value of another kind is no URL.
  }
  // After an exception the text is still empty, so it fails the host check and takes the same
  // fallback.
  return acceptableProbeUrl(stored) ? stored : shippedProbeUrl();
}

QString migrateDefaultNodeProbeUrl(const std::optional<QString>& url) {
  if (!url || *url == formerDefaultNodeProbeUrl()) return defaultNodeProbeUrl();
  return *url;
}

}  // namespace zelk
