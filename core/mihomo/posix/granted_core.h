#pragma once

// The proxy core's network-administration right on Linux, held by a copy of
// the installed core that root makes and removes: the root helper makes it
// when a connection needs the right and removes it when that connection ends,
// or when the program that asked for it goes away. Qt-free: the helper that
// runs as root links this and the C library only.
//
// The copy lives in a folder of root's per user (<root>/<uid>/mihomo, folder
// and file root's, group the user's primary group, mode 0750): the user may
// run it but neither change nor replace it, and other users may not run it.
// That holds only while the group is the user's own: the helper grants
// nothing to a user whose primary group other accounts share.
// Its bytes are those of an installed core: a file root alone may change, in
// folders root alone may change, so a password typed once never lends the
// right to a program the user's own processes could have written.

#include <string>
#include <vector>

namespace zelk {

// Where the helper keeps the copies; one folder per user beneath.
inline constexpr const char* kGrantedCoreRoot = "/run/zelk-core";

std::string grantedCoreFolder(const std::string& root, unsigned uid);
std::string grantedCorePath(const std::string& root, unsigned uid);

struct GrantedCorePlace {
  std::string root = kGrantedCoreRoot;
  unsigned uid = 0;
  // The group the user may run the copy through (the user's primary group).
  unsigned gid = 0;
};

// Whether the file at `path` is one root alone may change: a regular file of
// root's that no group or other may write, reached without links through
// folders of root's that no group or other may write, up to "/".
bool isRootOnlyFile(const std::string& path);

// Puts a copy of `installedCore` with the right in place for the user,
// replacing one that was there; empty on success, else why not. Refused when
// the core is not a root-only file, when a folder on the way is not root's
// alone, or when the copy does not equal the core byte for byte.
std::string grantCore(const std::string& installedCore, const GrantedCorePlace& place);

// Removes the user's copy, and the right with it; empty when none remains.
std::string revokeCore(const GrantedCorePlace& place);

struct Account {
  std::string name;
  unsigned uid = 0;
  unsigned gid = 0;  // the primary group
};

// The accounts besides `uid` that may act through the group `gid`: those whose
// primary group it is and those its member list (`listed`, by name) names; a
// listed name no account has counts too. Root is left out, as it passes every
// permission check anyway.
std::vector<std::string> otherGroupMembers(unsigned uid, unsigned gid, const std::vector<Account>& accounts,
                                           const std::vector<std::string>& listed);
// The same over the system's accounts and groups.
std::vector<std::string> otherGroupMembers(unsigned uid, unsigned gid);

}  // namespace zelk
