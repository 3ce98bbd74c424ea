#include "device_reporting/device_report_providers.h"

#include "core/api/api_providers.h"
#include "core/api/maker_api_origin.h"
#include "core/storage/box_store.h"
#include "core/storage/box_value.h"
#include "core/storage/secure_storage.h"
#include "core/storage/storage_providers.h"
#include "device_reporting/post_device_report.h"

namespace zelk {

namespace {

struct SchedulerHolder {
  std::unique_ptr<DeviceReportScheduler> scheduler;
  ~SchedulerHolder() {
    if (scheduler) scheduler->dispose();
  }
};

std::shared_ptr<Box> openSettings() {
  BoxStore& store = BoxStore::instance();
  if (!store.isOpen(QStringLiteral("settings"))) return nullptr;
  return store.box(QStringLiteral("settings"));
}

}  // namespace

nlohmann::json deviceScheduleFromBox(const BoxValue& value) {
  // Only a map is a schedule; the scheduler looks at nothing else.
  if (!value.isMap()) return nullptr;
  return value.toJson(BoxValue::JsonForm::Plain);
}

DeviceInfoService& deviceInfoServiceProvider(ServiceContainer& services) {
  if (!services.has<DeviceInfoService>()) {
    ServiceContainer* container = &services;
    services.set(std::make_unique<DeviceInfoService>(
        [container] { return secureStorageProvider(*container).readOrCreateDeviceId(); }));
  }
  return services.get<DeviceInfoService>();
}

DeviceReportScheduler& deviceReportSchedulerProvider(ServiceContainer& services) {
  if (!services.has<SchedulerHolder>()) {
    ServiceContainer* container = &services;
    auto alive = services.liveness();
    auto send = [container, alive]() -> QCoro::Task<> {
      if (!*alive) throw DeviceReportError("Device activity request failed");
      std::shared_ptr<Box> settings = openSettings();
      const MakerApiOrigin origin =
          MakerApiOrigin::parse(settings ? makerApiOrigin(AppStorage(settings)) : QString());
      if (origin.status != MakerApiOrigin::Status::Valid) {
        throw DeviceReportError("Maker API is not configured");  // nothing is sent
      }
      QUrl uri = origin.apiBase();
      uri.setPath(uri.path() + QStringLiteral("/client/devices/report"));
      auto buildingPayload = deviceInfoServiceProvider(*container).buildPayload();
      nlohmann::ordered_json payload = co_await buildingPayload;
      auto postingDeviceReport = postDeviceReport(uri, std::move(payload));
      co_await postingDeviceReport;
    };
    auto read = []() -> std::optional<nlohmann::json> {
      std::shared_ptr<Box> settings = openSettings();
      if (!settings) return std::nullopt;
      const std::optional<BoxValue> value = settings->get(QString::fromLatin1(kDeviceActivityScheduleKey));
      if (!value) return std::nullopt;
      return deviceScheduleFromBox(*value);
    };
    auto write = [](const nlohmann::ordered_json& record) -> SharedResult<> {
      std::shared_ptr<Box> settings = openSettings();
      if (!settings) return SharedResult<>::completed();
      BoxMap map;
      for (const auto& [key, value] : record.items()) {
        map.push_back(BoxMapEntry{BoxValue(key), BoxValue(value.get<std::int64_t>())});
      }
      return settings->put(QString::fromLatin1(kDeviceActivityScheduleKey), BoxValue(std::move(map)));
    };
    auto holder = std::make_unique<SchedulerHolder>();
    holder->scheduler =
        std::make_unique<DeviceReportScheduler>(std::move(send), std::move(read), std::move(write));
    holder->scheduler->start();
    services.set(std::move(holder));
  }
  return *services.get<SchedulerHolder>().scheduler;
}

}  // namespace zelk
