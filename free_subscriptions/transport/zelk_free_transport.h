#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QString>
#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "free_subscriptions/transport/free_subscription_transport.h"
#include "free_subscriptions/transport/free_transport_settings.h"

namespace zelk {

// The client of the maker's signed and encrypted free-subscription channel.
// Every fetch opens a session of its own with a signed request, then fetches
// the resource with a request signed under the session key, and decrypts the
// reply with a key derived from it. Nothing is kept between fetches: the
// token and the keys live inside one fetch and are never stored or logged.
class ZelkFreeTransport final : public FreeSubscriptionTransport {
 public:
  using ReadSettings = std::function<FreeTransportSettings()>;

  static constexpr qint64 kMaxBodyBytes = 12'582'912;
  static constexpr Millis kConnectLimit{15'000};
  static constexpr Millis kExchangeLimit{25'000};
  static constexpr int kMaxTokenLength = 512;

  // `settings` is read at the start of every fetch, so a changed setting
  // counts from the next one. `send` replaces the built-in sender (tests).
  ZelkFreeTransport(ReadSettings settings, Clock& clock, FreeSecureSend send = {});

  bool isManagedUrl(const QString& url) const override;
  SharedResult<nlohmann::ordered_json> catalog() override;
  SharedResult<nlohmann::ordered_json> catalog(FreeSecureSend send);
  // An empty `send` means the built-in sender.
  SharedResult<QString> fetchVerifiedSubscription(const QString& url, FreeSecureSend send) override;

  // Decrypts one resource reply sealed for the request whose canonical text is
  // `requestText`.
  static QString decryptResponse(std::string_view body, std::string_view sessionKey,
                                 std::string_view requestText, std::string_view responseLabel);

  // The built-in sender: a fresh HTTP client per exchange, redirects not
  // followed, at most kMaxBodyBytes of body, 15 s to connect and 25 s in all.
  static FreeSecureSend builtInSender(Clock& clock);

  static bool isManagedUrl(const QString& url, const QStringList& managedHosts);

 private:
  ReadSettings m_settings;
  Clock& m_clock;
  FreeSecureSend m_send;
};

}  // namespace zelk
