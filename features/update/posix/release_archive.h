#pragma once

#include <cstdint>

#include <QString>

namespace zelk {

// What a release archive may hold at most.
struct ReleaseArchiveLimits {
  std::int64_t maxBytes = std::int64_t{2} * 1024 * 1024 * 1024;
  int maxEntries = 20'000;
};

// Unpacks a gzip-compressed tar whose entries all sit in one top folder into
// `destination` (which must exist and be empty), with that folder's contents at
// its top. Only directories, regular files and relative symbolic links that
// stay inside are admitted; an absolute path, "..", a hard link, a device or
// any other kind fails the whole archive, as do the limits; links are resolved
// in the unpacked tree, through the links on their way. setuid, setgid,
// sticky and the group's and others' write bits are dropped. Returns the failure text, empty on success; on
// failure `destination` may hold a part of the tree (the caller removes it).
// Blocking: run it off the UI thread.
QString extractReleaseArchive(const QString& archive, const QString& destination,
                              const ReleaseArchiveLimits& limits = {});

}  // namespace zelk
