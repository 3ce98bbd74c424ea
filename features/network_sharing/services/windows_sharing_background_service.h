#pragma once

#include <optional>

#include <QString>
#include <nlohmann/json.hpp>

#include <qcoro/qcorotask.h>

#include "core/base/clock.h"
#include "features/network_sharing/services/sharing_background_service.h"
#include "features/network_sharing/services/sharing_programs.h"

namespace zelk {

// The client of the background service: one run of its tool per request, one
// verb as the argument, a JSON object on standard input where the verb needs
// one, and one JSON object read back from standard output.
class WindowsSharingBackgroundService final : public SharingBackgroundService {
 public:
  static constexpr Millis kLongVerbLimit{190'000};  // install, remove: administrator approval
  static constexpr Millis kShortVerbLimit{35'000};
  // More output than any reply needs: the tool is stopped and the call fails.
  static constexpr qsizetype kOutputLimit = 1024 * 1024;

  WindowsSharingBackgroundService(SharingHostCall host, Clock& clock, QString executable = {});

  SharedResult<> install() override;
  SharedResult<> remove() override;
  SharedResult<nlohmann::ordered_json> status() override;
  SharedResult<> configure(const nlohmann::ordered_json& settings) override;

  SharedResult<nlohmann::ordered_json> _call(const QString& verb,
                                             std::optional<nlohmann::ordered_json> input = std::nullopt);
  const QString& executable() const { return m_executable; }

 private:
  SharingHostCall m_host;
  Clock& m_clock;
  QString m_executable;
};

}  // namespace zelk
