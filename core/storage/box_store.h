#pragma once

#include <map>
#include <memory>

#include <QString>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "core/storage/box.h"
#include "core/storage/box_file.h"

namespace zelk {

// The store of named key-value boxes, all in one folder. Box names are
// lower-cased before any use.
class BoxStore {
 public:
  explicit BoxStore(Clock& clock = Clock::system(),
                    std::shared_ptr<BoxFileSystem> files = BoxFileSystem::real());
  ~BoxStore();
  BoxStore(const BoxStore&) = delete;
  BoxStore& operator=(const BoxStore&) = delete;

  // The application's one store.
  static BoxStore& instance();

  // Sets the folder of the boxes, once before anything else; it is created when
  // a box is opened.
  void setFolder(const QString& folder);
  const QString& folder() const { return m_folder; }

  // True when any file of the box exists (box file, compaction copy or lock).
  SharedResult<bool> exists(const QString& name);
  // Opens the box, or hands out the open one; concurrent openings of one name
  // share one result.
  SharedResult<std::shared_ptr<Box>> open(const QString& name);
  // The open box of that name; a box that is not open is a programming error
  // (std::logic_error).
  std::shared_ptr<Box> box(const QString& name) const;
  bool isOpen(const QString& name) const;
  // Closes every open box at once and completes when all are closed.
  SharedResult<> closeAll();
  // Renames the file of a box that could not be read (BoxUnreadableError) to
  // "<file>.corrupt-<UTC time>" beside it, so that the next opening starts an
  // empty box while the old data stays for a later look. Returns the new path;
  // throws BoxFileError when the file cannot be moved.
  QString moveAside(const QString& boxFile);

 private:
  struct Tables {
    std::map<QString, std::shared_ptr<Box>> open;
    std::map<QString, SharedResult<std::shared_ptr<Box>>> opening;
  };

  QCoro::Task<std::shared_ptr<Box>> openBox(QString name);
  static QCoro::Task<> closeBoxes(std::vector<SharedResult<>> closing);

  Clock& m_clock;
  std::shared_ptr<BoxFileSystem> m_files;
  QString m_folder;
  std::shared_ptr<Tables> m_tables = std::make_shared<Tables>();
};

}  // namespace zelk
