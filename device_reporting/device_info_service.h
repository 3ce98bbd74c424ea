#pragma once

#include <functional>

#include <QString>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "core/base/shared_result.h"

namespace zelk {

// What the device report says about this computer and program.
struct DeviceFacts {
  QString hostName;
  QString model;
  QString osVersion;
  // The run time's version text, from which the processor architecture is read.
  QString runtimeVersion;
  QString appVersion;
  QString buildNumber;

  // The facts of the running system.
  static DeviceFacts current();
};

// Builds the device record of the activity report.
class DeviceInfoService {
 public:
  using DeviceIdReader = std::function<SharedResult<QString>()>;
  using FactsReader = std::function<DeviceFacts()>;

  explicit DeviceInfoService(DeviceIdReader deviceId, FactsReader facts = &DeviceFacts::current);

  // Fails only when the device id cannot be read or made.
  QCoro::Task<nlohmann::ordered_json> buildPayload();

  // "arm64", "x86_64" or "unknown" from a version text.
  static QString archFrom(const QString& versionText);

 private:
  DeviceIdReader m_deviceId;
  FactsReader m_facts;
};

}  // namespace zelk
