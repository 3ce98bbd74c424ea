#pragma once

#include <functional>
#include <stdexcept>

#include <QByteArray>
#include <QMap>
#include <QString>
#include <nlohmann/json.hpp>

#include "core/base/shared_result.h"

namespace zelk {

// A fetch refused before sending because the maker's service is not set up
// (its host or client key is empty): no retry can help until it is.
class FreeServiceNotConfigured : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The raw result of one request of the free-subscription transport.
struct FreeSecureResponse {
  qint64 status = 0;  // 0 when the sender had none
  // The body as it came: a subscription reply can be 12 MiB, read once.
  QByteArray body;
};

// One HTTP exchange (method, address, headers, body), redirects not followed.
using FreeSecureSend = std::function<SharedResult<FreeSecureResponse>(
    const QString& method, const QString& uri, const QMap<QString, QString>& headers, const QString& body)>;

// The client of the maker's free-subscription service, as the catalog and the
// subscription download use it.
class FreeSubscriptionTransport {
 public:
  virtual ~FreeSubscriptionTransport() = default;
  // Whether the URL is one of the maker's managed free-subscription URLs.
  virtual bool isManagedUrl(const QString& url) const = 0;
  // The catalog's "subscriptions" list, unchanged.
  virtual SharedResult<nlohmann::ordered_json> catalog() = 0;
  // The verified subscription's payload text, fetched through `send`.
  virtual SharedResult<QString> fetchVerifiedSubscription(const QString& url, FreeSecureSend send) = 0;
};

}  // namespace zelk
