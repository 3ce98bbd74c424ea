#pragma once

namespace zelk::engine {
class EngineApi;
}

namespace zelk {

class DisplayList;
class WindowFacility;

// Starts the application inside the host's window: theme, language, the
// main-window facility, and the start-up view. Returns false when the host
// gave no window to start in.
bool startApplication(engine::EngineApi& engine);
// The same where the window is driven through a facility of the host's own
// (the application's view is then the engine's window, inside the host's).
bool startApplication(engine::EngineApi& engine, WindowFacility& facility, DisplayList& displays);

}  // namespace zelk
