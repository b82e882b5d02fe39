// The tree copy under libkeb_file_copy_dir_contents, for the library's own
// copies of a tree (a new home directory from the skeleton).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace keb::files {

// How a tree is copied.
struct TreeCopy {
    uid_t uid = 0;  // owner of everything made
    gid_t gid = 0;
    bool recurse = true;
    // Symbolic links are made as links; without, a link that names a regular
    // file inside its directory is copied as that file and any other link
    // is skipped.
    bool keep_links = true;
    // The bits of a source's mode that its copy gets: 07777, or 0777 where
    // set-id and sticky bits must not be handed on.
    mode_t mode_bits = 07777;
    // The destination was made empty for this copy: files are created
    // exclusively, never opened and truncated.
    bool fresh = false;
    // Longest link target copied (never cut: a cut target names another
    // file); a longer one is a failure.
    size_t max_link = 255;
};

// Copies every entry of the directory open on src, except "." and "..",
// into the directory open on dst, never following a symbolic link in
// either. Directories are made 0700 and get their owner and mode once their
// contents are in; devices, FIFOs and sockets are not copied. An entry that
// fails is skipped and the copy goes on. Returns true when every entry to
// be copied was.
bool copy_tree(int src, int dst, const TreeCopy &how);

}  // namespace keb::files
