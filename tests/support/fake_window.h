#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QRectF>
#include <QSet>
#include <QStringList>

#include "ui/window/window_facility.h"

namespace zelk::test {

// The main window as a test sees it: every call is recorded by name (with its
// argument where it has one) and changes a plain state; a call named in
// `hang` never answers, one named in `fail` fails.
class FakeWindowFacility final : public WindowFacility {
  Q_OBJECT
 public:
  // A call left hanging fails when the window goes away, as one to a closed
  // host would: its caller ends instead of waiting for ever.
  ~FakeWindowFacility() override {
    for (auto& abandon : m_hung) abandon();
  }

  QStringList calls;
  QSet<QString> hang;
  QSet<QString> fail;
  bool visible = false;
  bool minimized = false;
  bool skipTaskbar = false;
  bool preventClose = false;
  bool destroyed = false;
  bool fullScreen = true;
  bool maximizable = true;
  bool resizable = true;
  QRectF rect{0, 0, 800, 600};
  std::optional<WindowOptions> options;

  SharedResult<> ensureInitialized() override { return answer(QStringLiteral("ensureInitialized")); }
  SharedResult<> setOptions(const WindowOptions& o) override {
    return answer(QStringLiteral("setOptions"), [this, o] {
      options = o;
      rect.setSize(o.size);
    });
  }
  SharedResult<> setFullScreen(bool on) override {
    return answer(QStringLiteral("setFullScreen(%1)").arg(on), [this, on] { fullScreen = on; });
  }
  SharedResult<> setMaximizable(bool on) override {
    return answer(QStringLiteral("setMaximizable(%1)").arg(on), [this, on] { maximizable = on; });
  }
  SharedResult<> setResizable(bool on) override {
    return answer(QStringLiteral("setResizable(%1)").arg(on), [this, on] { resizable = on; });
  }
  SharedResult<> setPreventClose(bool on) override {
    return answer(QStringLiteral("setPreventClose(%1)").arg(on), [this, on] { preventClose = on; });
  }
  SharedResult<> waitForFrame() override { return answer(QStringLiteral("waitForFrame")); }
  SharedResult<> show() override {
    return answer(QStringLiteral("show"), [this] { visible = true; });
  }
  SharedResult<> hide() override {
    return answer(QStringLiteral("hide"), [this] { visible = false; });
  }
  SharedResult<> focus() override { return answer(QStringLiteral("focus")); }
  SharedResult<> minimize() override {
    return answer(QStringLiteral("minimize"), [this] { minimized = true; });
  }
  SharedResult<> restore() override {
    return answer(QStringLiteral("restore"), [this] { minimized = false; });
  }
  SharedResult<bool> isMinimized() override { return value(QStringLiteral("isMinimized"), minimized); }
  SharedResult<bool> isVisible() override { return value(QStringLiteral("isVisible"), visible); }
  SharedResult<> setSkipTaskbar(bool skip) override {
    return answer(QStringLiteral("setSkipTaskbar(%1)").arg(skip), [this, skip] { skipTaskbar = skip; });
  }
  SharedResult<QRectF> bounds() override { return value(QStringLiteral("bounds"), rect); }
  SharedResult<> setBounds(const QRectF& r) override {
    return answer(QStringLiteral("setBounds"), [this, r] { rect = r; });
  }
  SharedResult<> startDragging() override { return answer(QStringLiteral("startDragging")); }
  SharedResult<> close() override {
    return answer(QStringLiteral("close"), [this] {
      if (preventClose) emit closeRequested();
    });
  }
  SharedResult<> destroy() override {
    return answer(QStringLiteral("destroy"), [this] { destroyed = true; });
  }

  // The recorded calls whose name starts with `prefix`.
  int count(const QString& prefix) const {
    int n = 0;
    for (const QString& call : calls) n += call.startsWith(prefix) ? 1 : 0;
    return n;
  }

 private:
  bool blocked(const QString& name, const QString& key) const {
    return hang.contains(name) || hang.contains(key);
  }
  static QString baseName(const QString& name) { return name.section(QLatin1Char('('), 0, 0); }

  SharedResult<> answer(const QString& name, std::function<void()> effect = {}) {
    calls << name;
    if (blocked(name, baseName(name))) return hung<void>(name);
    if (fail.contains(name) || fail.contains(baseName(name))) {
      return SharedResult<>::failed(
          std::make_exception_ptr(std::runtime_error("window call failed: " + name.toStdString())));
    }
    if (effect) effect();
    return SharedResult<>::completed();
  }
  template <typename T>
  SharedResult<T> hung(const QString& name) {
    SharedResult<T> pending;
    m_hung.push_back([pending, name]() mutable {
      pending.fail(std::make_exception_ptr(std::runtime_error("window gone during " + name.toStdString())));
    });
    return pending;
  }
  template <typename T>
  SharedResult<T> value(const QString& name, T v) {
    calls << name;
    if (blocked(name, name)) return hung<T>(name);
    if (fail.contains(name)) {
      return SharedResult<T>::failed(
          std::make_exception_ptr(std::runtime_error("window call failed: " + name.toStdString())));
    }
    return SharedResult<T>::completed(v);
  }

  std::vector<std::function<void()>> m_hung;
};

// Displays as a test lays them out; `hangPrimary` leaves the primary-display
// question unanswered until the test answers it through `pendingPrimary`.
class FakeDisplayList final : public DisplayList {
 public:
  QList<Display> all;
  std::optional<Display> primary;
  bool hangPrimary = false;
  std::optional<SharedResult<Display>> pendingPrimary;
  QPointF cursor;

  SharedResult<QList<Display>> displays() override { return SharedResult<QList<Display>>::completed(all); }
  SharedResult<Display> primaryDisplay() override {
    if (hangPrimary) {
      pendingPrimary.emplace();
      return *pendingPrimary;
    }
    if (!primary)
      return SharedResult<Display>::failed(std::make_exception_ptr(std::runtime_error("no display")));
    return SharedResult<Display>::completed(*primary);
  }
  SharedResult<QPointF> cursorPosition() override { return SharedResult<QPointF>::completed(cursor); }
};

inline Display display(const QString& id, QSizeF size, std::optional<QPointF> at = std::nullopt,
                       std::optional<QSizeF> visible = std::nullopt) {
  return Display{id, size, at, visible};
}

}  // namespace zelk::test
