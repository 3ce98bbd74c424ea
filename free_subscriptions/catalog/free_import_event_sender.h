#pragma once

#include "core/api/api_client.h"
#include "free_subscriptions/catalog/free_subscription_catalog.h"

namespace zelk {

// Posts one import event to "/client/free-subscriptions/imports" through the
// maker-API client; the answer's data is ignored, any failure comes back so
// that the event stays in the outbox.
FreeSubscriptionCatalog::SendEvent freeImportEventSender(ApiClient& client);

}  // namespace zelk
