#include "engine/app_loader.h"

namespace zelk::engine {

bool AppLoader::load(const QString& path) {
  m_main = nullptr;
  m_library.setFileName(path);
  if (!m_library.load()) {
    m_error = QStringLiteral("cannot load %1: %2").arg(path, m_library.errorString());
    return false;
  }
  m_main = reinterpret_cast<ZelkAppMain>(m_library.resolve(kZelkAppMainSymbol));
  if (m_main == nullptr) {
    m_error = QStringLiteral("%1 has no entry point %2").arg(path, QString::fromLatin1(kZelkAppMainSymbol));
    return false;
  }
  return true;
}

int AppLoader::run(EngineApi& engine) {
  if (m_main == nullptr) return 1;
  return m_main(&engine);
}

}  // namespace zelk::engine
