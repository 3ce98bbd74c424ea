#pragma once

#include <QtGlobal>

namespace zelk::test {

// A loopback TCP port that nobody holds right now, for a program under test to
// bind later. It is drawn at random from below the kernel's ephemeral range: a
// port the kernel picked for us could be handed out again at once as the local
// port of another test's outgoing connection before our program binds it.
quint16 freePort();

}  // namespace zelk::test
