// kebdb: the hash-file database under every cache table (users, groups, NIS
// maps, realms, misc and the offline password cache).
//
// A table file holds records of NUL-terminated string values under named
// columns. The first K columns, fixed when the file is created, are key
// columns with 64 hash chains each; later columns are added, unindexed, the
// first time a record names them. Processes share a file only through
// whole-file locks: a shared lock for the length of a scan, an exclusive one
// for each add, delete or create. Every operation opens the file, locks it,
// works and closes it again; only a scan keeps the descriptor (and its shared
// lock) from kebdb_get to kebdb_get_end.
//
// A writer that would grow a file of which more than a quarter (and at
// least 1 MiB) is no longer held by records writes the records packed into
// a new file beside it and renames that over the table, under the table's
// lock: same name, owner, mode and format, a new inode. Every operation
// checks, once it holds its lock, that the name still leads to the file it
// locked.
//
// All functions return 0 on success or an errno value; none prints anything.
// Every operation that opens the file may also return EAGAIN: another
// process held a conflicting lock for longer than KEBDB_LOCK_WAIT_SECONDS.
// A handle belongs to one thread of one process at a time.
#pragma once

#include <sys/types.h>

#include "keb/keb_export.h"

KEB_BEGIN_DECLS

// File layout constants. The file format is shared with other programs and
// later versions: these values never change.
#define KEBDB_MAGIC 0x13579ACEu
#define KEBDB_BLOCK_SIZE 4096   // header block size, growth unit of the file
#define KEBDB_BUCKETS 64        // buckets per chain table and free lists
#define KEBDB_HEADER_WORDS 7    // magic, block hint, K, N, names size/end/free
#define KEBDB_NAMES_OFFSET 28   // first column name in the header block
#define KEBDB_NAMES_SPACE 4068  // bytes for column names (4096 - 28)

// Every operation waits at most this long for a lock that another process
// holds (any user can hold a read lock on a 0644 table); it then fails with
// EAGAIN, and the caller tries again later.
#define KEBDB_LOCK_WAIT_SECONDS 5

// Names and modes of the system's table files.
#define KEBDB_USERS_FILE "users.kdb"
#define KEBDB_GROUPS_FILE "groups.kdb"
#define KEBDB_NISMAPS_FILE "nismaps.kdb"
#define KEBDB_REALMS_FILE "realms.kdb"
#define KEBDB_MISC_FILE "misc.kdb"
#define KEBDB_AUTHCACHE_FILE "authcache.kdb"
#define KEBDB_TABLE_MODE 0644
#define KEBDB_AUTHCACHE_MODE 0600

// A table file's handle (opaque). Made by kebdb_init, freed by kebdb_deinit.
typedef struct kebdb kebdb_t;

// The values one scan step returns: one NUL-terminated string per requested
// attribute name, in the order requested; "" for a name that is not a column
// or a value the record does not have. The array and its strings belong to
// the handle and stay valid until the next kebdb_get_next or kebdb_get_end
// on it. Callers never free or modify them.
typedef char **kebcache_dbvals;

// Creates the database dir/file with the non-empty names of the
// NULL-terminated list keynames as its key columns, in order, file mode
// `mode` (subject to the umask) for a new file.
// An existing non-empty file is left as it is and 0 is returned: a second
// creator never wipes what another process wrote. An existing empty file
// (a creator that died) is laid out.
// Returns EINVAL when dir or file is NULL or empty, keynames is NULL or its
// first name is NULL or empty; -1 when the key names do not fit in the
// header block; else the error of open, lock or write.
KEB_EXPORT int kebdb_create(const char *dir, const char *file, const char *const *keynames,
                            mode_t mode);

// Opens a handle on the existing database dir/file: reads its header and
// column names under a shared lock. No descriptor is kept.
// On success *db holds a new handle that the caller releases with
// kebdb_deinit. On failure *db is NULL and the result is EINVAL (NULL or
// empty arguments, a file without the magic or with an inconsistent header),
// EBUSY (the file is empty: another process is creating it), ENOMEM, EIO
// (a truncated header) or the error of open (ENOENT when missing).
KEB_EXPORT int kebdb_init(kebdb_t **db, const char *dir, const char *file);

// Ends a scan still open (releasing its lock and descriptor) and frees the
// handle with its column list and scan state. Returns 0, also for NULL.
KEB_EXPORT int kebdb_deinit(kebdb_t *db);

// Frees a handle without touching its file (no lock is released, no
// descriptor closed: see kebdb_deinit for that). Returns 0, also for NULL.
KEB_EXPORT int kebdb_free(kebdb_t *db);

// Adds one record. names is NULL-terminated; values[i] belongs to names[i]
// (strings are copied into the file). Names that are not yet columns become
// new unindexed columns, in the order given. Never replaces a record: a
// caller that keeps one record per key uses kebdb_replace.
// Returns EINVAL when db, names or values is NULL, names[0] is NULL or empty
// or a name has a NULL value; EBUSY when the handle is scanning or writing;
// -1 when new column names do not fit in the header block (the file keeps
// its old header); EIO/EINVAL for a damaged file; else the first I/O error.
KEB_EXPORT int kebdb_add(kebdb_t *db, const char *const *names, const char *const *values);

// With a column: deletes every record whose value in that column equals
// value exactly (case-sensitive); ENOENT when none matched or the column
// does not exist. With column NULL (and any value): empties the database,
// keeping the header block with all column names.
// Returns EINVAL for a NULL db or a column without value; EBUSY when the
// handle is busy; EIO/EINVAL for a damaged file; else the first I/O error.
KEB_EXPORT int kebdb_del(kebdb_t *db, const char *column, const char *value);

// Replaces the records whose value in `column` equals value (exactly) by
// one new record (names and values as for kebdb_add), under one exclusive
// lock: another process never sees the key missing, and two processes
// replacing the same key at once leave one record of it. *existed
// (optional) is set to 1 when a record was deleted, else 0. A column that
// does not exist matches nothing.
// Returns 0; EINVAL for NULL arguments or an empty first name; EBUSY; -1
// when new column names do not fit (nothing is deleted then); EIO/EINVAL
// for a damaged file; else the first I/O error.
KEB_EXPORT int kebdb_replace(kebdb_t *db, const char *column, const char *value,
                             const char *const *names, const char *const *values, int *existed);

// Starts a scan under a shared lock and returns in *dbvals the values, for
// the NULL-terminated list attrnames, of the first record whose value in
// `column` equals value (every record when column is NULL).
// Returns 0; ENOENT when nothing matches or column is not a column; EINVAL
// for NULL db, attrnames, attrnames[0] or dbvals or a column without value;
// EBUSY when the handle is busy; EIO/EINVAL for a damaged file.
// REQUIRES: the caller calls kebdb_get_end after every kebdb_get, whatever
// it returned. Other processes' writers wait until then.
KEB_EXPORT int kebdb_get(kebdb_t *db, const char *column, const char *value,
                         const char *const *attrnames, kebcache_dbvals *dbvals);

// The next matching record of the scan started by kebdb_get.
// Returns 0; ENOENT with *dbvals NULL at the end; EINVAL for NULL arguments
// or no scan in progress; EIO/EINVAL for a damaged file.
KEB_EXPORT int kebdb_get_next(kebdb_t *db, kebcache_dbvals *dbvals);

// Ends the scan: releases the lock, closes the file, frees the scan state.
// Safe at any point of a scan, after a failed kebdb_get and without a scan.
// Returns 0 (EINVAL for NULL).
KEB_EXPORT int kebdb_get_end(kebdb_t *db);

// Re-reads the file's header and brings the handle's column list up to date
// (columns added by other processes, or a file re-created under the handle).
// Returns 0, EINVAL/EIO for a damaged header, ENOMEM.
// REQUIRES: an operation of the handle is in progress (its descriptor is
// open and locked).
KEB_EXPORT int kebdb_check_if_db_changed(kebdb_t *db);

// Copies the n NUL-terminated names that follow each other in `names` into
// a new NULL-terminated array in *list; the caller frees each string and
// the array with free(). Returns EINVAL for n <= 0 or NULL arguments,
// ENOMEM. REQUIRES: names holds at least n NUL-terminated strings.
KEB_EXPORT int kebdb_create_key_list(char ***list, const char *names, int n);

// Transfer exactly n bytes at file offset `offset`. Returns 0, errno of the
// failed call, or EIO for a short transfer that reported no error. Survive
// EINTR.
KEB_EXPORT int kebdb_read_file(int fd, off_t offset, void *buf, size_t n);
KEB_EXPORT int kebdb_write_file(int fd, off_t offset, const void *buf, size_t n);

// Set a shared, an exclusive or no lock on the whole file, waiting at most
// KEBDB_LOCK_WAIT_SECONDS for a conflicting lock to go (EAGAIN after that). The locks belong to the open file
// description (so closing another descriptor of the same file does not
// drop them) and conflict with classic record locks of other processes.
// Return 0, else errno (1 when the system reports none).
KEB_EXPORT int kebdb_get_read_lock(int fd);
KEB_EXPORT int kebdb_get_write_lock(int fd);
KEB_EXPORT int kebdb_remove_lock(int fd);

// The bucket (0..63) of a text: the Bernstein hash (h = 5381; h = h*33 +
// byte) modulo 64. A NULL text hashes as "". Inside the library only: a
// global `hash` would interpose on other libraries' (not exported).
int hash(const char *text);

KEB_END_DECLS
