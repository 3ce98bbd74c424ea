#pragma once

namespace zelk::engine {
class EngineApi;
}

namespace zelk {

// Starts the application inside the host's window: theme, language, the
// main-window facility, and the start-up view. Returns false when the host
// gave no window to start in.
bool startApplication(engine::EngineApi& engine);

}  // namespace zelk
