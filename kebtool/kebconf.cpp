/*
 * Edits keb.conf as text, line by line, so that comments and unrelated settings survive, and then
 * swaps in the result as a whole new file. filter_realm and filter_section turn old text into new
 * text without touching the disk. rewrite_kebconf reads the file, runs the filter it is given and
 * passes the result to replace_file, which writes a temporary file and renames it into place. Both
 * filters classify a line in the same order: blank or comment, then header, then key. Neither
 * calls the valid_ checks, so input has to be checked before an edit is built.
 */
#include "kebconf.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keb/kebutil.h"
#include "keb_internal/numbers.h"
#include "keb_internal/owners.h"

namespace kebtool {

namespace {

// ---- reading lines the way the editor sees them

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Returns line.size() for a line of blanks only, so callers must compare the result with the size
// before they index.
size_t firstNonBlank(const std::string &line) {
    size_t i = 0;
    while (i < line.size() && isBlank(line[i])) i++;
    return i;
}

// A '\r' counts as the end of the line, so an empty line in a file with CRLF endings is still
// blank.
bool isBlankOrComment(const std::string &line) {
    size_t i = firstNonBlank(line);
    return i == line.size() || line[i] == '#' || line[i] == '\r';
}

// Only the bracket is tested. A malformed header therefore still ends the section before it, and
// headerName then returns "" for it.
bool isHeader(const std::string &line) {
    size_t i = firstNonBlank(line);
    return i < line.size() && line[i] == '[';
}

// The section a header line names: the text between '[' and the next ']'
// when only blanks follow; "" for a header that names none cleanly.
std::string headerName(const std::string &line) {
    // Expects a line that passed isHeader. "[realms] " gives "realms", while "[realms] x" and
    // "[realms" give "".
    size_t open = firstNonBlank(line);
    size_t close = line.find(']', open + 1);
    if (close == std::string::npos) return "";
    for (size_t i = close + 1; i < line.size(); i++)
        if (!isBlank(line[i]) && line[i] != '\r') return "";
    return line.substr(open + 1, close - open - 1);
}

// The key of a key line (up to the first blank or '='); "" without '='.
std::string lineKey(const std::string &line) {
    // " kdc = dc1" gives "kdc". A line without '=' has no key and so never matches one that is
    // being edited.
    if (line.find('=') == std::string::npos) return "";
    size_t start = firstNonBlank(line);
    size_t end = start;
    while (end < line.size() && !isBlank(line[end]) && line[end] != '=') end++;
    return line.substr(start, end - start);
}

// True only when '{' is the first thing after '=' and blanks: "EXAMPLE.COM = {" opens a block, "a
// = b {" does not.
bool isBlockHeader(const std::string &line) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    size_t i = eq + 1;
    while (i < line.size() && isBlank(line[i])) i++;
    return i < line.size() && line[i] == '{';
}

// The brace must stand alone, apart from blanks and a trailing '\r'.
bool isBlockEnd(const std::string &line) {
    size_t i = firstNonBlank(line);
    if (i == line.size() || line[i] != '}') return false;
    for (i++; i < line.size(); i++)
        if (!isBlank(line[i]) && line[i] != '\r') return false;
    return true;
}


// ---- the lines the editor writes

std::string keyLine(const std::string &key, const std::string &value) {
    return " " + key + " = " + value;
}

// For {"dc1", "dc2:1088"}, port "88" gives "dc1:88 dc2:1088" and port "464" gives "dc1:464
// dc2:464".
std::string serverList(const std::vector<std::string> &servers, const char *port) {
    std::string list;
    for (const std::string &s : servers) {
        if (!list.empty()) list += ' ';
        // A server given with a port of its own keeps it on the KDC line; the
        // password server is always asked on its own port.
        std::string host = s.substr(0, s.find(':'));
        if (s.find(':') != std::string::npos && std::strcmp(port, "88") == 0)
            list += s;
        else
            list += host + ":" + port;
    }
    return list;
}

// The encryption types the rest of the system uses: no DES.
constexpr const char *kEnctypes =
    "aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96 arcfour-hmac-md5";

// The [libdefaults] keys a realm edit adds when the section lacks them, in
// this order; default_realm only when the default realm is set.
struct LibdefaultsKey {
    const char *key;
    const char *value;  // nullptr: the realm
};
// default_realm must stay at index 0. finish adds that entry only for a default realm, and take
// starts its search for existing keys at index 1.
constexpr LibdefaultsKey kLibdefaultsKeys[] = {
    {"default_realm", nullptr},
    {"ticket_lifetime", "24000"},
    {"default_keytab_name", "/etc/opt/keb/host.keytab"},
    {"default_etypes", kEnctypes},
    {"default_etypes_des", kEnctypes},
    {"default_tkt_enctypes", kEnctypes},
    {"default_tgs_enctypes", kEnctypes},
};
constexpr size_t kKeyCount = sizeof kLibdefaultsKeys / sizeof kLibdefaultsKeys[0];

// kNone stands for the lines before the first header. Like those of kOther, they are copied
// unchanged.
enum class Section { kNone, kLibdefaults, kRealms, kDomainRealm, kOther };

Section sectionOf(const std::string &name) {
    if (name == "libdefaults") return Section::kLibdefaults;
    if (name == "realms") return Section::kRealms;
    if (name == "domain_realm") return Section::kDomainRealm;
    return Section::kOther;
}

// One pass of the realm edit over the lines of the old file.
class RealmFilter {
public:
    // The edit is held by reference and must outlive the filter. filter_realm keeps to this by
    // using the filter within a single expression.
    explicit RealmFilter(const RealmEdit &edit) : edit_(edit) {}

    std::string run(const std::string &input) {
        for (const std::string &line : split_lines(input)) take(line);
        // The section the file ends in is finished where it stands, before
        // any missing section is appended after it.
        if (current_ == Section::kLibdefaults || current_ == Section::kRealms ||
            current_ == Section::kDomainRealm)
            finish(current_);
        // Sections that the file never had are appended in this fixed order, each after an empty
        // line, and finish fills them. An edit without servers removes a realm, so it does not
        // create [realms].
        for (Section s : {Section::kLibdefaults, Section::kRealms, Section::kDomainRealm}) {
            if (finished(s)) continue;
            if (s == Section::kRealms && edit_.servers.empty()) continue;
            write("");
            write(s == Section::kLibdefaults ? "[libdefaults]"
                  : s == Section::kRealms    ? "[realms]"
                                             : "[domain_realm]");
            current_ = s;
            finish(s);
        }
        return out_;
    }

private:
    void write(const std::string &line) { out_ += line + "\n"; }

    // Any section other than the first two maps to the domain_realm flag, so only the three edited
    // sections may be passed in.
    bool &finished(Section s) {
        return s == Section::kLibdefaults ? finished_libdefaults_
               : s == Section::kRealms    ? finished_realms_
                                          : finished_domain_realm_;
    }

    // Writes whatever the section still lacks at the point where it ends. The wrote_ flags make
    // repeated calls harmless: when a section appears twice in the file, the second finish finds
    // them set and adds nothing.
    void finish(Section s) {
        finished(s) = true;
        if (s == Section::kLibdefaults) {
            for (size_t i = 0; i < kKeyCount; i++) {
                // A key found in the file keeps its own value; the table only fills gaps.
                if (wrote_key_[i]) continue;
                if (i == 0 && !edit_.is_default) continue;
                write(keyLine(kLibdefaultsKeys[i].key,
                              kLibdefaultsKeys[i].value ? kLibdefaultsKeys[i].value : edit_.realm));
                wrote_key_[i] = true;
            }
        } else if (s == Section::kRealms) {
            // Nothing is added when the realm is being removed or its block has already been dealt
            // with.
            if (edit_.servers.empty() || wrote_realm_) return;
            // If the section ended inside an unclosed block of this realm, its opening line is
            // already in the output, so only the servers and the closing brace are added.
            if (!in_our_realm_) write(" " + edit_.realm + " = {");
            writeServers();
            write(" }");
            in_our_realm_ = false;
            wrote_realm_ = true;
        } else if (s == Section::kDomainRealm) {
            if (edit_.is_default && !wrote_mapping_) writeMapping();
        }
    }

    void writeServers() {
        write("  kdc = " + serverList(edit_.servers, "88"));
        write("  kpasswd_server = " + serverList(edit_.servers, "464"));
    }

    void writeMapping() {
        write(keyLine(edit_.host, edit_.realm));
        wrote_mapping_ = true;
    }

    void take(const std::string &line) {
        // This test comes before any section logic, so comments inside the realm's old block are
        // kept even though the settings around them are dropped.
        if (isBlankOrComment(line)) {
            write(line);
            return;
        }
        if (isHeader(line)) {
            // The old section is finished before the new header is written, so added lines still
            // belong to it. They land after any blank lines that ended the section.
            if (current_ == Section::kLibdefaults || current_ == Section::kRealms ||
                current_ == Section::kDomainRealm)
                finish(current_);
            current_ = sectionOf(headerName(line));
            write(line);
            // The new default_realm goes directly under the header. Old default_realm lines are
            // dropped further down, so one line remains wherever the old one stood.
            if (current_ == Section::kLibdefaults && edit_.is_default && !wrote_key_[0]) {
                write(keyLine("default_realm", edit_.realm));
                wrote_key_[0] = true;
            }
            return;
        }
        const std::string key = lineKey(line);
        switch (current_) {
        case Section::kLibdefaults:
            if (edit_.is_default && key == "default_realm") return;
            // Marks a key as present so that finish does not add a second one. The line itself is
            // copied with the value it had.
            for (size_t i = 1; i < kKeyCount; i++)
                if (key == kLibdefaultsKeys[i].key) wrote_key_[i] = true;
            write(line);
            return;
        case Section::kRealms:
            if (in_our_realm_) {
                // The new servers are written just before the block's own closing line, which is
                // reused. When the realm is being removed, the closing line goes too.
                if (isBlockEnd(line)) {
                    in_our_realm_ = false;
                    wrote_realm_ = true;
                    if (!edit_.servers.empty()) {
                        writeServers();
                        write(line);
                    }
                }
                return;  // the realm's old lines go
            }
            // Realm names are compared without regard to case, and the opening line is kept as it
            // was typed. On removal it is dropped and wrote_realm_ is set, so that finish does not
            // add the block again.
            if (isBlockHeader(line) && strcasecmp(key.c_str(), edit_.realm.c_str()) == 0) {
                in_our_realm_ = true;
                if (!edit_.servers.empty())
                    write(line);
                else
                    wrote_realm_ = true;
                return;
            }
            write(line);
            return;
        case Section::kDomainRealm:
            // The first mapping for this host is replaced where it stands and further ones are
            // dropped. The host is compared case-sensitively, unlike the realm above.
            if (edit_.is_default && !edit_.host.empty() && key == edit_.host) {
                if (!wrote_mapping_) writeMapping();
                return;
            }
            write(line);
            return;
        default:
            write(line);
            return;
        }
    }

    const RealmEdit &edit_;
    std::string out_;
    Section current_ = Section::kNone;
    bool finished_libdefaults_ = false, finished_realms_ = false, finished_domain_realm_ = false;
    bool wrote_key_[kKeyCount] = {};
    bool wrote_realm_ = false;
    bool in_our_realm_ = false;
    bool wrote_mapping_ = false;
};

// Takes an unsigned char so that bytes from 0x80 up, as in UTF-8 text, are not mistaken for values
// below 0x20.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// strchr also finds the terminating zero of its string, so a '\0' inside a value counts as special
// and is refused.
bool isSpecial(char c) { return std::strchr("{}[]=#", c) != nullptr; }

// A label has 1 to 63 letters, digits or hyphens, with no hyphen at either end. An underscore is
// refused.
bool validLabel(const std::string &label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
    for (char c : label)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    return true;
}

bool validIpv4(const std::string &text) {
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        size_t dot = text.find('.', pos);
        parts.push_back(text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    if (parts.size() != 4) return false;
    for (const std::string &p : parts) {
        unsigned v;
        if (p.empty() || p.size() > 3 || !keb::parse_decimal(p.c_str(), v) || v > 255) return false;
    }
    return true;
}

bool validHostName(const std::string &host) {
    if (host.empty() || host.size() > 253) return false;
    // A name of digits and dots only is meant as an address.
    if (host.find_first_not_of("0123456789.") == std::string::npos) return validIpv4(host);
    size_t pos = 0;
    for (;;) {
        size_t dot = host.find('.', pos);
        if (!validLabel(host.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos)))
            return false;
        if (dot == std::string::npos) return true;
        pos = dot + 1;
    }
}

// format must hold exactly one %s, which is filled with what.
void complain(int quiet, const char *format, const char *what) {
    if (quiet) return;
    std::fprintf(stderr, format, what);
    std::fflush(stderr);
}

}  // namespace

std::string filter_realm(const std::string &input, const RealmEdit &edit) {
    return RealmFilter(edit).run(input);
}

// A null value deletes the key; otherwise the new line goes right under the header and old lines
// with that key are dropped. Setting debug to 1 in [kebcd] turns " debug = 0" into " debug = 1".
// The same key in other sections is left alone.
std::string filter_section(const std::string &input, const std::string &section,
                           const std::string &key, const char *value) {
    std::string out;
    auto write = [&out](const std::string &line) { out += line + "\n"; };
    bool seen = false, inside = false;
    for (const std::string &line : split_lines(input)) {
        if (isBlankOrComment(line)) {
            write(line);
        } else if (isHeader(line)) {
            write(line);
            inside = headerName(line) == section;
            if (inside) {
                // A section given twice gets the key once, in its first part.
                if (value && !seen) write(keyLine(key, value));
                seen = true;
            }
        } else if (!(inside && lineKey(line) == key)) {
            write(line);
        }
    }
    // The section is created only when there is something to put in it. Deleting a key from a
    // section that does not exist adds nothing.
    if (!seen && value) {
        write("");
        write("[" + section + "]");
        write(keyLine(key, value));
        write("");
    }
    return out;
}

// Refuses blanks, control characters and the characters the line readers treat as syntax, so a
// word cannot break a line, open a section or start a comment.
bool valid_word(const std::string &word) {
    if (word.empty() || word.size() > 255) return false;
    for (char c : word)
        if (isControl(static_cast<unsigned char>(c)) || isBlank(c) || c == ' ' || isSpecial(c))
            return false;
    return true;
}

// Spaces are allowed inside a value but not at its ends. Tabs and newlines fail as control
// characters, so a value always stays on its one line.
bool valid_value(const std::string &value) {
    if (value.empty() || value.size() > 1024) return false;
    if (value.front() == ' ' || value.back() == ' ') return false;
    for (char c : value)
        if (isControl(static_cast<unsigned char>(c)) || isSpecial(c)) return false;
    return true;
}

// The port is optional and must lie in 1 to 65535: "dc1" and "dc1:1088" pass, "dc1:0" and
// "dc1:65536" do not. The text is split at the first colon, so "::1" leaves an empty host and is
// refused.
bool valid_server(const std::string &server) {
    size_t colon = server.find(':');
    if (colon != std::string::npos) {
        unsigned port;
        std::string digits = server.substr(colon + 1);
        if (digits.size() > 5 || !keb::parse_decimal(digits.c_str(), port) || port == 0 ||
            port > 65535)
            return false;
    }
    return validHostName(server.substr(0, colon));
}

// Returns 0 or an errno value; quiet suppresses the messages but not the code. The old file stays
// as it was until the final rename.
int rewrite_kebconf(const std::function<std::string(const std::string &)> &filter, int quiet) {
    struct stat st;
    // Only a missing directory is created. Other stat failures are left to the open below, which
    // reports them.
    if (stat(kKebConfDir, &st) != 0 && errno == ENOENT) {
        if (libkeb_file_create_path(kKebConfDir, 0755) != 0) {
            int e = errno ? errno : EIO;
            if (!quiet) {
                std::fprintf(stderr, "couldn't make keb.conf dir: %s, err = %s\n", kKebConfDir,
                             strerror(e));
                std::fflush(stderr);
            }
            return e;
        }
    }

    std::string old;
    {
        // A missing file is treated as empty text, so the filter builds the first keb.conf from
        // nothing. Any other open error ends the edit, because going on would replace settings
        // that could not be read.
        keb::UniqueFd in(open(kKebConfPath, O_RDONLY | O_CLOEXEC));
        if (!in && errno != ENOENT) {
            int e = errno;
            complain(quiet, "keb.conf is inaccessible, error = %s.\n", strerror(e));
            return e;
        }
        char buf[8192];
        for (ssize_t n; in && (n = read(in.get(), buf, sizeof buf)) != 0;) {
            // A read error must not pass for the end of the file: the filter would then see half
            // of the settings and the rest would be lost.
            if (n < 0) {
                if (errno == EINTR) continue;
                int e = errno;
                complain(quiet, "keb.conf is inaccessible, error = %s.\n", strerror(e));
                return e;
            }
            old.append(buf, size_t(n));
        }
    }
    const std::string text = filter(old);

    ReplaceSpec spec;
    spec.path = kKebConfPath;
    spec.temp_template = kKebConfTemplate;
    // Only the path and the template are set here; the other fields keep the defaults of
    // ReplaceSpec.
    const ReplaceResult r = replace_file(spec, text);
    switch (r.step) {
    case ReplaceStep::kNone:
        return 0;
    case ReplaceStep::kCreate:
        complain(quiet, "Temporary file could not be created, error = %s\n", strerror(r.error));
        break;
    case ReplaceStep::kWrite:
        complain(quiet, "Writing the new keb.conf failed, error = %s.\n", strerror(r.error));
        break;
    case ReplaceStep::kMode:
        complain(quiet, "Could not set the permissions for keb.conf, error = %s.\n",
                 strerror(r.error));
        break;
    case ReplaceStep::kRename:
        complain(quiet, "Creating the new keb.conf file failed with error: %s\n",
                 strerror(r.error));
        break;
    }
    return r.error;
}

// Readers of the path see either the old file or the complete new one. The template must lie on
// the same file system as the path, since rename cannot cross from one to another.
ReplaceResult replace_file(const ReplaceSpec &spec, const std::string &text) {
    ReplaceResult r;
    // EIO stands in when errno is 0, so a failed step never returns an error of 0, which callers
    // would take for success.
    auto fail = [&r](ReplaceStep step, int e) {
        r.step = step;
        r.error = e ? e : EIO;
        return r;
    };
    // mkostemp writes the chosen name into its argument, so it is given a copy and the spec stays
    // unchanged.
    std::string temp = spec.temp_template;
    keb::UniqueFd out(mkostemp(temp.data(), O_CLOEXEC));
    if (!out) return fail(ReplaceStep::kCreate, errno);
    // The name stays in the result after a failure, whether the file was kept or removed. It is
    // cleared only on success.
    r.temp = temp;
    bool keep = false;
    // From here on, each failure return deletes the temporary file unless keep is set.
    keb::ScopeExit remove_temp([&temp, &keep] {
        if (!keep) unlink(temp.c_str());
    });

    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(out.get(), text.data() + done, text.size() - done);
        // write may be interrupted or take only part of the text. done advances by what was
        // accepted and the loop sends the rest. A write of 0 bytes is an error, or the loop might
        // never end.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(ReplaceStep::kWrite, n < 0 ? errno : EIO);
        done += size_t(n);
    }
    // The data must be on disk before the rename. Otherwise a crash could leave an empty or
    // partial file under the real name.
    if (fsync(out.get()) != 0) return fail(ReplaceStep::kWrite, errno);
    // The owner first: fchown may clear set-id bits that the mode then gives back.
    if (spec.keep_owner && fchown(out.get(), spec.uid, spec.gid) != 0)
        return fail(ReplaceStep::kMode, errno);
    if (fchmod(out.get(), spec.mode) != 0) return fail(ReplaceStep::kMode, errno);
    // release gives up ownership first, so the descriptor is not closed a second time. close can
    // still report a late write error, which must stop the rename.
    if (close(out.release()) != 0) return fail(ReplaceStep::kWrite, errno);
    if (rename(temp.c_str(), spec.path.c_str()) != 0) {
        // The complete new text may be worth saving when only the rename failed, so the spec
        // decides whether it stays.
        keep = spec.keep_temp_on_rename_failure;
        return fail(ReplaceStep::kRename, errno);
    }
    keep = true;  // it is the file now
    r.temp.clear();
    // The rename itself is on disk only once the directory is.
    const size_t slash = spec.path.rfind('/');
    // "/etc/keb.conf" gives "/etc", "/keb.conf" gives "/" and a bare "keb.conf" gives ".".
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : spec.path.substr(0, slash);
    keb::UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Done where possible: the new file is already in place, so a failure here is not reported.
    if (d) fsync(d.get());
    return r;
}

// "a\nb" and "a\nb\n" both give {"a", "b"}; the final newline does not make an empty last line.
// The filters end each line they write with '\n', so their output is terminated even if the input
// was not. A '\r' stays part of its line.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

}  // namespace kebtool
