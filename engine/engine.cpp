#include "engine/engine.h"

namespace zelk::engine {

Engine::Engine(EngineProject project) : m_project(std::move(project)) {
  LinkedMessenger::link(m_hostSide, m_appSide);
}

Engine::~Engine() = default;

}  // namespace zelk::engine
