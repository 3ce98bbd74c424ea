#pragma once

#include <optional>
#include <utility>

#include <QObject>
#include <QString>

namespace zelk {

// The non-template half of a state holder, so that views can connect to `changed`.
class StateNotifier : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 signals:
  void changed();
};

// An observable value: views and services watch `changed` and read `value()`.
template <typename T>
class State : public StateNotifier {
 public:
  explicit State(T initial = T{}, QObject* parent = nullptr)
      : StateNotifier(parent), m_value(std::move(initial)) {}

  const T& value() const { return m_value; }

  // Publishes a new value; an equal value (where T can be compared) is not news.
  void set(T value) {
    if constexpr (requires(const T& a, const T& b) { a == b; }) {
      if (value == m_value) return;
    }
    m_value = std::move(value);
    emit changed();
  }

  // As set, but hands the replaced value back through `value`, so that a
  // holder that recomputes a large value can reuse its storage next time.
  void exchange(T& value) {
    if constexpr (requires(const T& a, const T& b) { a == b; }) {
      if (value == m_value) return;
    }
    std::swap(m_value, value);
    emit changed();
  }

 private:
  T m_value;
};

// An asynchronous value: loading, data or error.
template <typename T>
class AsyncValue {
 public:
  enum class Kind { Loading, Data, Error };

  static AsyncValue loading() { return AsyncValue(Kind::Loading, std::nullopt, {}); }
  static AsyncValue data(T value) { return AsyncValue(Kind::Data, std::move(value), {}); }
  static AsyncValue error(QString message) {
    return AsyncValue(Kind::Error, std::nullopt, std::move(message));
  }

  Kind kind() const { return m_kind; }
  bool isLoading() const { return m_kind == Kind::Loading; }
  bool hasData() const { return m_kind == Kind::Data; }
  bool hasError() const { return m_kind == Kind::Error; }
  const T& value() const { return *m_data; }
  const QString& errorText() const { return m_error; }

  bool operator==(const AsyncValue& other) const requires requires(const T& a, const T& b) { a == b; }
  { return m_kind == other.m_kind && m_data == other.m_data && m_error == other.m_error; }

 private:
  AsyncValue(Kind kind, std::optional<T> data, QString error)
      : m_kind(kind), m_data(std::move(data)), m_error(std::move(error)) {}

  Kind m_kind;
  std::optional<T> m_data;
  QString m_error;
};

}  // namespace zelk
