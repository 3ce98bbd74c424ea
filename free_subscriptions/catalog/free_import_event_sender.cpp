#include "free_subscriptions/catalog/free_import_event_sender.h"

namespace zelk {

namespace {
QCoro::Task<> postEvent(ApiClient& client, nlohmann::ordered_json event) {
  QCoro::Task<ApiJson> posting = client.post(QStringLiteral("/client/free-subscriptions/imports"),
                                             std::move(event), ApiExpect{ApiKind::Object, true});
  co_await posting;
}
}  // namespace

FreeSubscriptionCatalog::SendEvent freeImportEventSender(ApiClient& client) {
  return [&client](const nlohmann::ordered_json& event) {
    return SharedResult<>::run(postEvent(client, event));
  };
}

}  // namespace zelk
