#pragma once

// The proxy core's network-administration right on Linux, held by a copy of
// the installed core that root makes and removes: the root helper makes it
// when a connection needs the right and removes it when that connection ends,
// or when the program that asked for it goes away. Qt-free: the helper that
// runs as root links this and the C library only.
//
// The copy lives in a folder of root's per user (<root>/<uid>/mihomo, folder
// and file root's, owner and group, mode 0750 with an access list that lets
// the user, by id, read and run them and nobody else in): the user may run it
// but neither change nor replace it, and no group, however many accounts it
// holds (a directory service's "domain users"), lets anyone else in. A
// filesystem that keeps no access lists gets no copy.
// The place must be one where the kernel honours a file's capabilities: a
// mount with nosuid (the /run of every systemd desktop) or noexec gets no copy
// either, as the copy would run there without the right.
// Its bytes are those of an installed core: a file root alone may change, in
// folders root alone may change, so a password typed once never lends the
// right to a program the user's own processes could have written.

#include <string>

namespace zelk {

std::string grantedCoreFolder(const std::string& root, unsigned uid);
std::string grantedCorePath(const std::string& root, unsigned uid);

struct GrantedCorePlace {
  // Where the helper keeps the copies, one folder per user beneath: a folder
  // root alone may change, on a mount without nosuid and noexec (the build's
  // ZELK_GRANTED_CORE_ROOT for the helper).
  std::string root;
  unsigned uid = 0;
};

// Why a file or folder on the filesystem of `fd` could not hold a running
// right (mounted nosuid or noexec); empty when it can.
std::string mountRefusesTheRight(int fd);

// Whether the file at `path` is one root alone may change: a regular file of
// root's that no group or other may write, reached without links through
// folders of root's that no group or other may write, up to "/".
bool isRootOnlyFile(const std::string& path);

// Puts a copy of `installedCore` with the right in place for the user,
// replacing one that was there; empty on success, else why not. Refused when
// the core is not a root-only file, when a folder on the way is not root's
// alone, when the place's mount would ignore the right (nosuid, noexec) or
// keeps no access lists, or when the copy does not equal the core byte for
// byte.
std::string grantCore(const std::string& installedCore, const GrantedCorePlace& place);

// Removes the user's copy, and the right with it; empty when none remains.
// The right leaves the file before its name does: a descriptor someone kept
// open on it runs it without the right.
std::string revokeCore(const GrantedCorePlace& place);

}  // namespace zelk
