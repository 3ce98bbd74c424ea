#pragma once

#include <QString>

namespace zelk::test {

// The per-process sandbox the test main sets up: HOME and the XDG folders
// point into one temporary folder that is removed when the process ends.
QString sandboxRoot();

// Folder of the built program (bin/), where app.so and the core program live.
QString binDir();

// The folder of test data next to a test source: tests/<...>/data.
QString sourceDir();

}  // namespace zelk::test
