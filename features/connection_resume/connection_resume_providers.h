#pragma once

#include "core/base/clock.h"
#include "core/base/service_container.h"

namespace zelk {

// The container's entries for the connection intent across restarts: the
// resume store over the settings box (app::ConnectionResumeStore) and the
// start-up step "automatic connection" (app::AutomaticConnection).
void registerConnectionResumeServices(ServiceContainer& services, Clock& clock);

}  // namespace zelk
