#include "free_subscriptions/transport/free_transport_settings.h"

#include "core/api/maker_api_origin.h"
#include "core/storage/app_storage.h"

namespace zelk {

namespace {

QString storedText(const AppStorage& storage, const char* key) {
  try {
    return storage.get<QString>(QString::fromLatin1(key)).value_or(QString()).trimmed();
  } catch (...) {
    return {};  // a value of another kind is no value
  }
}

bool isAsciiOfLength(const QString& text, int length) {
  if (text.size() != length) return false;
  for (QChar c : text) {
    if (c.unicode() < 0x20 || c.unicode() > 0x7E) return false;
  }
  return true;
}

}  // namespace

bool FreeTransportSettings::labelsValid() const {
  return isAsciiOfLength(requestLabel, kRequestLabelLength) &&
         isAsciiOfLength(sessionLabel, kSessionLabelLength) &&
         isAsciiOfLength(responseLabel, kResponseLabelLength);
}

FreeTransportSettings FreeTransportSettings::read(const AppStorage& storage) {
  FreeTransportSettings settings;
  const MakerApiOrigin origin = MakerApiOrigin::parse(storedText(storage, kMakerApiOriginKey));
  if (origin.status == MakerApiOrigin::Status::Valid) {
    settings.origin = origin.origin;
    settings.managedHosts << origin.origin.host().toLower();
  }
  settings.keyId = storedText(storage, kKeyIdKey);
  settings.key = storedText(storage, kKeyKey);
  // Labels are read as stored: a blank inside or around one is part of it.
  const auto label = [&storage](const char* key) {
    try {
      return storage.get<QString>(QString::fromLatin1(key)).value_or(QString());
    } catch (...) {
      return QString();
    }
  };
  settings.requestLabel = label(kRequestLabelKey);
  settings.sessionLabel = label(kSessionLabelKey);
  settings.responseLabel = label(kResponseLabelKey);
  for (const char* key : {kSecondHostKey, kThirdHostKey}) {
    const QString host = storedText(storage, key).toLower();
    if (!host.isEmpty()) settings.managedHosts << host;
  }
  return settings;
}

}  // namespace zelk
