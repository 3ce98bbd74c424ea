#pragma once

class QProcess;

namespace zelk {

// Ties a child to this program's life: on Linux the kernel ends the child
// when this program ends, also when it crashes or is killed before it could
// stop the child, so no core is left running and holding its ports. On
// Windows a kill-on-close job of this program's own does the same from the
// moment the child runs. Call before start().
void endWithThisProgram(QProcess& process);

}  // namespace zelk
