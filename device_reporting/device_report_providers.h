#pragma once

#include "core/base/service_container.h"
#include "device_reporting/device_info_service.h"
#include "device_reporting/device_report_scheduler.h"

namespace zelk {

inline constexpr const char* kDeviceActivityScheduleKey = "device_activity_schedule_v1";

// The application's DeviceInfoService over the secure store's device id.
DeviceInfoService& deviceInfoServiceProvider(ServiceContainer& services);

// Makes and starts the application's report scheduler on first use; it posts
// to the maker-API host (nothing is sent while that is not configured) and keeps
// its schedule in the "settings" box when that box is open. Disposed with the
// container.
DeviceReportScheduler& deviceReportSchedulerProvider(ServiceContainer& services);

// The schedule record as the scheduler reads it, from a stored box value; null
// for anything but a map.
nlohmann::json deviceScheduleFromBox(const class BoxValue& value);

}  // namespace zelk
