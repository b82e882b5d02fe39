// keb.conf, the product's and the Kerberos library's configuration file, as
// kebtool edits it: a line-based copy that changes, drops and adds lines and
// never reorders or reformats the others, then replaces the file whole.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kebtool {

inline constexpr const char *kKebConfDir = "/etc/opt/keb";
inline constexpr const char *kKebConfPath = "/etc/opt/keb/keb.conf";
inline constexpr const char *kKebConfTemplate = "/etc/opt/keb/.keb.conf-XXXXXX";

// The domain controllers that one realm edit takes at most (join's limit).
inline constexpr size_t kMaxRealmServers = 9;

// One edit of the Kerberos sections for one realm.
struct RealmEdit {
    std::string realm;                 // upper case, as written
    bool is_default = false;           // also default_realm and the host mapping
    std::vector<std::string> servers;  // checked server words; empty: remove the block
    std::string host;                  // this host's fully qualified name
};

// The copy filters: the whole old file in, the whole new file out (every
// line ends with a newline).
std::string filter_realm(const std::string &input, const RealmEdit &edit);
// value nullptr removes every line of key in [section].
std::string filter_section(const std::string &input, const std::string &section,
                           const std::string &key, const char *value);

// Checks of what goes into the file. A word (realm, section, key, computer
// name) holds no blank, control character or any of "{}[]=#"; a value may
// hold single inner blanks but none at its ends; a server is a host name or
// a dotted IPv4 address with an optional ":port" (1 to 65535).
bool valid_word(const std::string &word);
bool valid_value(const std::string &value);
bool valid_server(const std::string &server);

// Replaces keb.conf with filter(its content) through a temporary file in the
// same directory: written whole, flushed to disk, mode 0644, renamed over
// keb.conf. A missing keb.conf reads as empty; a missing directory is made
// (0755). On any failure keb.conf is left as it was, no temporary file
// remains, a message goes to standard error unless quiet, and the errno
// value is returned; else 0.
int rewrite_kebconf(const std::function<std::string(const std::string &)> &filter, int quiet);

// text cut at its newlines (a last line without one counts as well).
std::vector<std::string> split_lines(const std::string &text);

// A whole-file replacement that never leaves a half-written file: the text
// goes into a temporary file made from temp_template (mkstemp form; it must
// lie in path's directory, so the rename stays on one file system), is
// flushed to disk, gets mode (and uid/gid with keep_owner), is renamed over
// path, and the directory is flushed. On failure path is as it was and the
// temporary file is removed, except after a failed rename with
// keep_temp_on_rename_failure (its name is then in the result's temp).
struct ReplaceSpec {
    std::string path;
    std::string temp_template;
    mode_t mode = 0644;
    bool keep_owner = false;
    uid_t uid = 0;
    gid_t gid = 0;
    bool keep_temp_on_rename_failure = false;
};
enum class ReplaceStep { kNone, kCreate, kWrite, kMode, kRename };
struct ReplaceResult {
    int error = 0;  // errno of the failed step, 0 on success
    ReplaceStep step = ReplaceStep::kNone;
    std::string temp;  // the temporary file kept after a failed rename
};
ReplaceResult replace_file(const ReplaceSpec &spec, const std::string &text);

}  // namespace kebtool
