#pragma once

#include <stdexcept>

#include <QUrl>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

#include "core/base/clock.h"

namespace zelk {

// A device report that did not go through.
class DeviceReportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DeviceReportLimits {
  Millis connect{10'000};
  Millis head{15'000};
  Millis chunk{10'000};
  qint64 maxBodyBytes = 32'768;
};

// Posts the device record as JSON to `uri` with a client of its own (none of
// the maker-API client's headers); succeeds only on a 2xx status whose body is
// a JSON object with "code" 0.
QCoro::Task<> postDeviceReport(QUrl uri, nlohmann::ordered_json payload, Clock& clock = Clock::system(),
                               DeviceReportLimits limits = {});

}  // namespace zelk
