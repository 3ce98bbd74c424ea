#pragma once

#include "tests/e2e/started_program.h"

namespace zelk::e2e {

// Starts the program on the driver's display with our core program as its
// core (ZELK_TEST_CORE, defined by the case's target) and attaches to it.
inline void startOnOurCore(ZelkProgram& zelk, UiDriver& ui) {
  startAttached(zelk, ui, {{QStringLiteral("TARNO_MIHOMO_PATH"), QStringLiteral(ZELK_TEST_CORE)}});
}

}  // namespace zelk::e2e
