#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace zelk {

class AppStorage;

// What the free-subscription channel needs of the settings box. Every value is
// the maker's and must match its server; all are empty by default, and then
// the channel refuses to send anything.
struct FreeTransportSettings {
  static constexpr const char* kKeyIdKey = "free_subscriptions.key_id";
  // 32 bytes written as 43 characters of base64url without "=".
  static constexpr const char* kKeyKey = "free_subscriptions.key";
  static constexpr const char* kRequestLabelKey = "free_subscriptions.request_label";
  static constexpr const char* kSessionLabelKey = "free_subscriptions.session_label";
  static constexpr const char* kResponseLabelKey = "free_subscriptions.response_label";
  // The two managed hosts besides the maker's API host.
  static constexpr const char* kSecondHostKey = "free_subscriptions.second_host";
  static constexpr const char* kThirdHostKey = "free_subscriptions.third_host";

  static constexpr int kRequestLabelLength = 11;
  static constexpr int kSessionLabelLength = 19;  // a line feed follows it
  static constexpr int kResponseLabelLength = 20;

  // The maker's API origin (scheme, host, port); empty when not configured.
  QUrl origin;
  QString keyId;
  QString key;
  QString requestLabel;
  QString sessionLabel;
  QString responseLabel;
  // Lower-case managed host names, the API host first; blanks left out.
  QStringList managedHosts;

  // Whether the three labels are ASCII and of their lengths.
  bool labelsValid() const;

  // The values as stored now; a value of another kind reads as empty.
  static FreeTransportSettings read(const AppStorage& storage);
};

}  // namespace zelk
