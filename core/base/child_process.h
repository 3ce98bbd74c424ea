#pragma once

class QProcess;

namespace zelk {

// Ties a child to this program's life: on Linux the kernel ends the child
// when this program ends, also when it crashes or is killed before it could
// stop the child, so no core is left running and holding its ports. Call
// before start(). Elsewhere it does nothing: on Windows the host's job ends
// the children.
void endWithThisProgram(QProcess& process);

}  // namespace zelk
