#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace zelk {

// The one application-wide container of services. A service is made on first
// use (from its registered factory, else from a constructor taking the
// container, else its default constructor) and disposed with the container,
// in reverse order of creation.
class ServiceContainer {
 public:
  ServiceContainer() = default;
  ServiceContainer(const ServiceContainer&) = delete;
  ServiceContainer& operator=(const ServiceContainer&) = delete;
  ~ServiceContainer() { dispose(); }

  template <typename T>
  void registerFactory(std::function<std::unique_ptr<T>(ServiceContainer&)> factory) {
    m_factories[typeid(T)] = [factory = std::move(factory)](ServiceContainer& c) -> Entry {
      std::unique_ptr<T> made = factory(c);
      T* raw = made.release();
      return Entry{raw, [raw] { delete raw; }};
    };
  }

  // Puts a ready-made instance in place (tests and wiring); it is disposed like the others.
  template <typename T>
  T& set(std::unique_ptr<T> instance) {
    ensureOpen();
    T* raw = instance.release();
    m_instances[typeid(T)] = Entry{raw, [raw] { delete raw; }};
    m_order.push_back(typeid(T));
    return *raw;
  }

  template <typename T>
  T& get() {
    ensureOpen();
    const std::type_index key = typeid(T);
    if (auto it = m_instances.find(key); it != m_instances.end()) return *static_cast<T*>(it->second.object);
    if (m_creating.count(key)) throw std::logic_error(std::string("service dependency cycle at ") + key.name());
    m_creating[key] = true;
    struct Unmark {
      ServiceContainer* c;
      std::type_index k;
      ~Unmark() { c->m_creating.erase(k); }
    } unmark{this, key};
    Entry entry;
    if (auto f = m_factories.find(key); f != m_factories.end()) {
      entry = f->second(*this);
    } else if constexpr (std::is_constructible_v<T, ServiceContainer&>) {
      T* raw = new T(*this);
      entry = Entry{raw, [raw] { delete raw; }};
    } else if constexpr (std::is_default_constructible_v<T>) {
      T* raw = new T();
      entry = Entry{raw, [raw] { delete raw; }};
    } else {
      throw std::logic_error(std::string("no factory for service ") + key.name());
    }
    if (m_disposed) {  // the factory itself disposed the container
      entry.destroy();
      throw std::logic_error("service container disposed");
    }
    m_instances[key] = entry;
    m_order.push_back(key);
    return *static_cast<T*>(entry.object);
  }

  template <typename T>
  bool has() const {
    return m_instances.count(typeid(T)) != 0;
  }

  // Takes a created service out of the container without disposing it, for a
  // service that work still running needs past the container's end; the
  // returned action disposes it later. An empty action when it was not made.
  std::function<void()> release(std::type_index key) {
    auto it = m_instances.find(key);
    if (it == m_instances.end()) return {};
    Entry entry = it->second;
    m_instances.erase(it);
    std::erase(m_order, key);
    return [entry]() mutable { entry.destroy(); };
  }

  // Runs `action` when the container is disposed, before any service goes.
  // Views whose callbacks reach into services leave here: a window that is
  // still open while the services end must not pass a late event (a focus
  // change, a timer) on to a service that is gone.
  void beforeDispose(std::function<void()> action) {
    if (!m_disposed) m_beforeDispose.push_back(std::move(action));
  }

  // Disposes every service, newest first. Safe to call more than once.
  void dispose() {
    if (m_disposed || m_disposing) return;
    // The actions run while every service is still there; taken out first, so
    // that one registering another does not disturb the walk.
    m_disposing = true;
    std::vector<std::function<void()>> actions = std::move(m_beforeDispose);
    m_beforeDispose.clear();
    for (const std::function<void()>& action : actions) action();
    m_disposing = false;
    m_disposed = true;
    *m_alive = false;
    while (!m_order.empty()) {
      const std::type_index key = m_order.back();
      m_order.pop_back();
      auto it = m_instances.find(key);
      if (it == m_instances.end()) continue;
      Entry entry = it->second;
      m_instances.erase(it);
      entry.destroy();
    }
  }

  bool isDisposed() const { return m_disposed; }

  // A token that turns false when the container is disposed: continuations that
  // may outlive the container check it before touching any service.
  std::shared_ptr<const bool> liveness() const { return m_alive; }

 private:
  struct Entry {
    void* object = nullptr;
    std::function<void()> destroyFn;
    void destroy() {
      if (destroyFn) destroyFn();
    }
  };

  void ensureOpen() const {
    if (m_disposed) throw std::logic_error("service container disposed");
  }

  std::unordered_map<std::type_index, std::function<Entry(ServiceContainer&)>> m_factories;
  std::unordered_map<std::type_index, Entry> m_instances;
  std::unordered_map<std::type_index, bool> m_creating;
  std::vector<std::type_index> m_order;
  std::vector<std::function<void()>> m_beforeDispose;
  bool m_disposing = false;
  bool m_disposed = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace zelk
