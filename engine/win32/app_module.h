#pragma once

namespace zelk::engine::win32 {

// Keeps the module that holds this code loaded until the process ends. The
// application library loads the toolkit, whose objects and callbacks point
// into the library; the host's FreeLibrary must not unload it under them.
bool pinThisModule();

}  // namespace zelk::engine::win32
