// kebtool nis-import: a NIS map file stored as one nisObject in the
// directory, written through the core's bound connection with the LDAP
// client's own add and modify operations.
//
// The whole map travels in one request (one add, or one replace of
// nisMapEntry), so a map that the directory refuses, too large for its
// nisMapEntry for one, leaves the directory as it was.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands.h"
#include "directory.h"
#include "keb/kebutil.h"
#include "keb/ldap.h"
#include "keb_internal/owners.h"

namespace {

char *filename = nullptr;
char *container = nullptr;
int overwrite = 0;

struct getargs import_args[] = {
    {nullptr, 'f', getargs::arg_string, &filename, "path to the NIS Map database file to import",
     "filename"},
    {nullptr, 'c', getargs::arg_string, &container,
     "DN of the container to create the NIS Map object in", "container"},
    {nullptr, 'o', getargs::arg_flag, &overwrite, "Overwrite existing NIS Map objects", nullptr},
};
constexpr int kImportArgs = sizeof import_args / sizeof import_args[0];

// Active Directory's and Samba's schema give nisMapEntry at most 1,024
// octets; a longer map is refused by the server as a whole.
constexpr size_t kNisMapEntryUpper = 1024;

// Sends nothing itself: waits for the response to msgid, which must carry
// `tag`, and turns its result into the context's error. 0 or a library code.
int finish_request(keb_ctx_t *ctx, LDAP *ld, int msgid, int tag, int *server_code) {
    keb::LdapMessagePtr message;
    int got = ldap_result(ld, msgid, 0, nullptr, message.out());
    if (got != tag) return libkeb_error_from_ldap_error(ctx, ld);
    int code = 0;
    char *text = nullptr;
    // The parse frees the message (its last argument).
    int parsed =
        ldap_parse_result(ld, message.release(), &code, nullptr, &text, nullptr, nullptr, 1);
    keb::UniqueMalloc<char> owned_text(text);
    if (parsed != 0) return libkeb_error_from_ldap_error(ctx, ld);
    *server_code = code;
    if (code != LDAP_SUCCESS) return libkeb_error_from_ldap_result(ctx, code, text);
    return 0;
}

// nisMapEntry as one binary value: the text's length decides, not a NUL.
struct EntryValue {
    explicit EntryValue(const std::string &text) {
        value.bv_len = ber_len_t(text.size());
        value.bv_val = const_cast<char *>(text.data());
    }
    struct berval value {};
    struct berval *values[2] = {&value, nullptr};
};

int createNISObject(keb_ctx_t *ctx, LDAP *ld, const char *map, const char *dn,
                    const std::string &text, int *server_code) {
    std::string description = std::string("Representation of the ") + map + " NIS map";
    char *cn_values[] = {const_cast<char *>(map), nullptr};
    char *class_values[] = {const_cast<char *>("top"), const_cast<char *>("nisObject"), nullptr};
    char *description_values[] = {description.data(), nullptr};
    EntryValue entry(text);
    LDAPMod cn{LDAP_MOD_ADD, const_cast<char *>("cn"), {cn_values}};
    LDAPMod object_class{LDAP_MOD_ADD, const_cast<char *>("objectClass"), {class_values}};
    LDAPMod map_name{LDAP_MOD_ADD, const_cast<char *>("nisMapName"), {cn_values}};
    LDAPMod map_entry{LDAP_MOD_ADD | LDAP_MOD_BVALUES, const_cast<char *>("nisMapEntry"), {}};
    map_entry.mod_bvalues = entry.values;
    LDAPMod desc{LDAP_MOD_ADD, const_cast<char *>("description"), {description_values}};
    // No nisMapFormat: the directory's RFC 2307 schema does not know it, and
    // an add naming it is refused as a whole.
    LDAPMod *mods[] = {&cn, &object_class, &map_name, &map_entry, &desc, nullptr};
    int msgid = 0;
    if (ldap_add_ext(ld, dn, mods, nullptr, nullptr, &msgid) != 0)
        return libkeb_error_from_ldap_error(ctx, ld);
    return finish_request(ctx, ld, msgid, LDAP_RES_ADD, server_code);
}

int setNISContents(keb_ctx_t *ctx, LDAP *ld, const char *dn, const std::string &text,
                   int *server_code) {
    EntryValue entry(text);
    LDAPMod map_entry{LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, const_cast<char *>("nisMapEntry"), {}};
    map_entry.mod_bvalues = entry.values;
    LDAPMod *mods[] = {&map_entry, nullptr};
    int msgid = 0;
    if (ldap_modify_ext(ld, dn, mods, nullptr, nullptr, &msgid) != 0)
        return libkeb_error_from_ldap_error(ctx, ld);
    return finish_request(ctx, ld, msgid, LDAP_RES_MODIFY, server_code);
}

// 1 when a map object named map lies directly below container, 0 when none
// does; -1 when the search failed (its error recorded on ctx).
int existsNISObject(keb_ctx_t *ctx, const char *container_dn, const char *map) {
    const std::string filter = "(nisMapName=" + kebtool::filter_value(map) + ")";
    int rc = keb_opt_set(ctx, KEB_OPTION_SEARCH_BASE, container_dn);
    if (rc == 0) rc = keb_opt_set(ctx, KEB_OPTION_SEARCH_SCOPE, "one");
    keb::KebAttrsPtr attrs;
    const char *names[] = {"distinguishedName", nullptr};
    if (rc == 0) rc = keb_attrs_find(ctx, names, filter.c_str(), attrs.out());
    if (attrs) {
        while (keb_attrs_find_continue(ctx, attrs.get()) == 0) {
        }
        attrs.reset();
    }
    keb_opt_set(ctx, KEB_OPTION_SEARCH_BASE, nullptr);
    keb_opt_set(ctx, KEB_OPTION_SEARCH_SCOPE, nullptr);
    if (rc == 0) return 1;
    return rc == ENOENT ? 0 : -1;
}

// The map text: every input line followed by "\n". 0; the errno of a read
// that failed.
int read_map(FILE *in, std::string &text) {
    char *line = nullptr;
    size_t size = 0;
    for (;;) {
        errno = 0;
        ssize_t n = libkeb_file_readline(in, &line, &size);
        if (n < 0) break;
        text.append(line, size_t(n));
        text += '\n';
    }
    int rc = 0;
    if (errno == ENOMEM)
        rc = ENOMEM;
    else if (std::ferror(in))
        rc = errno ? errno : EIO;
    std::free(line);
    return rc;
}

void reset_options() {
    filename = container = nullptr;
    overwrite = 0;
}

}  // namespace

struct getargs *nis_importArgs(int *count, const char **usage_tail) {
    *count = kImportArgs;
    *usage_tail = "{NIS Map name}";
    return import_args;
}

int doNISImport(keb_ctx_t *ctx, int argc, char **argv, int quiet) {
    reset_options();
    int optind = -1;
    if (getarg(import_args, kImportArgs, argc, argv, &optind) || argc - optind < 1 ||
        !*argv[optind])
        usageCommand("nis-import", 1);
    const char *map = argv[optind];
    if (std::strcmp(map, "passwd") == 0 || std::strcmp(map, "group") == 0) {
        SAY(stderr,
            "Sorry, you cannot import a passwd or group map.\nPlease use the kebtool load command to import groups "
            "and users.\n");
        return 1;
    }

    keb::UniqueFile file;
    FILE *in = stdin;
    if (filename) {
        file.reset(std::fopen(filename, "r"));
        if (!file) {
            SAY(stderr, "Could not open input file: %s, error = %s\n", filename,
                std::strerror(errno));
            return 1;
        }
        in = file.get();
    } else {
        SAY(stdout, "Waiting for input from stdin....\n");
        std::fflush(stdout);
    }
    std::string text;
    if (int rc = read_map(in, text)) {
        if (rc == ENOMEM) {
            SAY(stderr, "System out of memory.\n");
        } else {
            SAY(stderr, "Could not read input file: %s, error = %s\n",
                filename ? filename : "standard input", std::strerror(rc));
        }
        return 1;
    }
    // An attribute without values is not a valid add request: refused here,
    // before anything reaches the directory.
    if (text.empty()) {
        SAY(stderr, "The NIS Map input is empty: nothing was imported.\n");
        return 1;
    }

    keb::UniqueMalloc<char> computed;
    const char *where = container;
    if (!where) {
        char *dn = nullptr;
        if (libkeb_default_computer_container(libkeb_ctx_principal_name(ctx), &dn) != 0) {
            SAY(stderr, "System out of memory.\n");
            return 1;
        }
        computed.reset(dn);
        where = dn;
    }
    char *dn_raw = nullptr;
    if (libkeb_nismap_to_dn(ctx, map, where, &dn_raw) != 0) {
        SAY(stderr, "System out of memory.\n");
        return 1;
    }
    keb::UniqueMalloc<char> dn(dn_raw);

    LDAP *ld = nullptr;
    if (libkeb_ldap_get_bound_ld(ctx, nullptr, &ld) != 0) {
        SAY(stderr, "Could not bind to ldap server, error = %s\n", keb_error_string(ctx));
        return 1;
    }

    int exists = existsNISObject(ctx, where, map);
    if (exists < 0) {
        SAY(stderr, "Could not look for the NIS Map in %s, error = %s\n", where,
            keb_error_string(ctx));
        return 1;
    }
    int server_code = 0;
    auto too_large_hint = [&]() {
        if (server_code != LDAP_SUCCESS && text.size() > kNisMapEntryUpper)
            SAY(stderr,
                "The map text is %zu octets long: more than the directory may hold in nisMapEntry (%zu octets "
                "in its usual schema). Nothing was written.\n",
                text.size(), kNisMapEntryUpper);
    };
    if (exists) {
        if (!overwrite) {
            SAY(stderr, "Error: NIS Map already exists, use the overwrite option.\n");
            return 1;
        }
        if (setNISContents(ctx, ld, dn.get(), text, &server_code) != 0) {
            SAY(stderr, "Could not set NIS Map contents, err = %s\n", keb_error_string(ctx));
            too_large_hint();
            return 1;
        }
        SAY(stdout, "Successfully set the NIS Map contents\n");
        return 0;
    }
    if (createNISObject(ctx, ld, map, dn.get(), text, &server_code) != 0) {
        SAY(stderr, "Could not create NIS Map object, error = %s.\n", keb_error_string(ctx));
        too_large_hint();
        return 1;
    }
    SAY(stdout, "Created NIS Map object for %s at %s\n", map, dn.get());
    return 0;
}
