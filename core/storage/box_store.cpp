#include "core/storage/box_store.h"

#include <coroutine>
#include <stdexcept>

#include <QCoreApplication>
#include <QDateTime>
#include <QMetaObject>

#include "core/storage/box_error.h"

namespace zelk {

namespace {

// Openings start from the event loop, so that openings of one name asked for
// in the same turn share one result.
struct YieldOnce {
  bool await_ready() const noexcept { return QCoreApplication::instance() == nullptr; }
  void await_suspend(std::coroutine_handle<> handle) const {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
  }
  void await_resume() const noexcept {}
};

template <typename T>
SharedResult<T> failedWith(const std::string& message) {
  return SharedResult<T>::failed(std::make_exception_ptr(BoxError(message)));
}

}  // namespace

BoxStore::BoxStore(Clock& clock, std::shared_ptr<BoxFileSystem> files)
    : m_clock(clock), m_files(std::move(files)) {}

BoxStore::~BoxStore() = default;

BoxStore& BoxStore::instance() {
  static BoxStore store;
  return store;
}

void BoxStore::setFolder(const QString& folder) {
  QString cleaned = folder;
  while (cleaned.size() > 1 && cleaned.endsWith(QLatin1Char('/'))) cleaned.chop(1);
  m_folder = cleaned;
}

SharedResult<bool> BoxStore::exists(const QString& rawName) {
  if (m_folder.isEmpty()) return failedWith<bool>("the box folder is not set");
  const QString base = m_folder + QStringLiteral("/") + rawName.toLower();
  for (const char* suffix : {".box", ".boxc", ".lock"}) {
    if (m_files->exists(base + QString::fromLatin1(suffix))) return SharedResult<bool>::completed(true);
  }
  return SharedResult<bool>::completed(false);
}

SharedResult<std::shared_ptr<Box>> BoxStore::open(const QString& rawName) {
  const QString name = rawName.toLower();
  if (auto it = m_tables->open.find(name); it != m_tables->open.end()) {
    return SharedResult<std::shared_ptr<Box>>::completed(it->second);
  }
  if (auto it = m_tables->opening.find(name); it != m_tables->opening.end()) return it->second;
  if (m_folder.isEmpty()) return failedWith<std::shared_ptr<Box>>("the box folder is not set");

  SharedResult<std::shared_ptr<Box>> result;
  m_tables->opening.emplace(name, result);
  auto opening = SharedResult<std::shared_ptr<Box>>::run(openBox(name));
  opening.onDone([tables = m_tables, name, opening, result]() mutable {
    tables->opening.erase(name);
    if (opening.isFailed()) {
      result.fail(opening.error());
      return;
    }
    tables->open[name] = opening.get();
    result.complete(opening.get());
  });
  return result;
}

QCoro::Task<std::shared_ptr<Box>> BoxStore::openBox(QString name) {
  co_await YieldOnce{};
  m_files->makeFolder(m_folder);
  std::weak_ptr<Tables> tables = m_tables;
  Box::Context context{name, m_folder, m_files, &m_clock, [tables, name](const Box* closed) {
                         auto live = tables.lock();
                         if (!live) return;
                         auto it = live->open.find(name);
                         if (it != live->open.end() && it->second.get() == closed) live->open.erase(it);
                       }};
  co_return Box::open(std::move(context));
}

std::shared_ptr<Box> BoxStore::box(const QString& name) const {
  auto it = m_tables->open.find(name.toLower());
  if (it == m_tables->open.end()) throw std::logic_error("box " + name.toStdString() + " is not open");
  return it->second;
}

bool BoxStore::isOpen(const QString& name) const { return m_tables->open.count(name.toLower()) != 0; }

SharedResult<> BoxStore::closeAll() {
  std::vector<SharedResult<>> closing;
  const auto boxes = m_tables->open;  // closing edits the table
  for (const auto& [name, box] : boxes) closing.push_back(box->close());
  return SharedResult<>::run(closeBoxes(std::move(closing)));
}

QCoro::Task<> BoxStore::closeBoxes(std::vector<SharedResult<>> closing) {
  std::exception_ptr first;
  for (auto& result : closing) {
    try {
      co_await result;
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace zelk

namespace zelk {

QString BoxStore::moveAside(const QString& boxFile) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now().time_since_epoch());
  const QString stamp =
      QDateTime::fromMSecsSinceEpoch(since.count(), Qt::UTC).toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  QString target = boxFile + QStringLiteral(".corrupt-") + stamp;
  // Two moves within one second keep both files.
  for (int n = 2; m_files->exists(target); ++n) {
    target = boxFile + QStringLiteral(".corrupt-") + stamp + QLatin1Char('-') + QString::number(n);
  }
  m_files->rename(boxFile, target);
  return target;
}

}  // namespace zelk
