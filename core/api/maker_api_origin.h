#pragma once

#include <optional>

#include <QString>
#include <QUrl>

namespace zelk {

// The maker's API host is a setting of the "settings" box: an https origin such
// as "https://api.example.org"; plain http is accepted only for a loopback
// address. Empty (the default) means the maker's services are not configured.
inline constexpr const char* kMakerApiOriginKey = "maker_api_origin";

// What a stored origin means.
struct MakerApiOrigin {
  enum class Status { NotConfigured, Invalid, Valid };
  Status status = Status::NotConfigured;
  // For a valid origin: scheme, host and port, without a trailing slash.
  QUrl origin;

  static MakerApiOrigin parse(const QString& text);
  // The API's base address: the origin followed by "/api". Only for a valid origin.
  QUrl apiBase() const;
};

}  // namespace zelk
