// Creation of a directory user's home directory from the skeleton.
#pragma once

#include <sys/types.h>

namespace keb::home {

// Where the skeleton is; only tests change it.
const char *&skeleton_dir();

// Creates home for uid:gid from the skeleton. The directory is made by root
// with mode 0700 and stays root's while the skeleton is copied into it
// through descriptors (O_NOFOLLOW, O_EXCL; owners set with fchown), so the
// user cannot redirect the copy with links planted during it; only at the
// end is the tree handed to the user.
// Returns 0 when created, 1 when it cannot be created (or the path is not
// absolute or holds a ".." component), EIO when copying the skeleton failed,
// EEXIST when home exists or its status cannot be read.
int create(const char *home, uid_t uid, gid_t gid);

}  // namespace keb::home
