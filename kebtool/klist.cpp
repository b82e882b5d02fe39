// kebtool klist: the credentials cache in the form of the Kerberos library's
// own klist (a table, or a verbose block per ticket with its decoded
// encryption types, flags and addresses).
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

// These Heimdal headers carry no extern "C" of their own (krb5.h pulls in
// the ASN.1 one, so it comes first).
extern "C" {
#include <krb5-types.h>
#include <krb5_asn1.h>
#include <parse_time.h>
#include <rtbl.h>
}
#include <krb5.h>

#include "commands.h"
#include "keb/kebkrb5.h"

namespace {

// Both switches are written by getarg through the pointers in klist_args and read once, when
// doKList hands them to print_tickets.
int do_flags = 0;
int do_verbose = 0;

// The first entry has no long name, so flags are asked for with -f alone, while verbose takes -v
// or --verbose. doKList passes the number of entries as a literal 2, which has to change along
// with this table.
struct getargs klist_args[] = {
    {nullptr, 'f', getargs::arg_flag, &do_flags, nullptr, nullptr},
    {"verbose", 'v', getargs::arg_flag, &do_verbose, "verbose output", nullptr},
};

// ctime's text from the month on: 15 characters (month, day, time of day)
// or 20 with the year.
std::string printable_time(time_t t, size_t length) {
    char buf[32];
    // ctime_r yields text such as "Thu Jan  1 00:00:00 1970" plus a newline. Skipping 4 characters
    // drops the weekday; 15 more give "Jan  1 00:00:00" and 20 add " 1970", which stops just short
    // of the newline. A time it cannot convert becomes an empty string.
    if (!ctime_r(&t, buf)) return "";
    return std::string(buf + 4, length);
}

// A name that cannot be formed ends the process with status 1 through krb5_err, so callers need no
// error path. The library's string is copied before it is freed.
std::string unparsed(krb5_context k, krb5_const_principal p) {
    char *name = nullptr;
    krb5_error_code ret = krb5_unparse_name(k, p, &name);
    if (ret != 0) krb5_err(k, 1, ret, "krb5_unparse_name");
    std::string s = name;
    krb5_xfree(name);
    return s;
}

// One letter per set flag, in klist's order.
std::string flag_letters(const TicketFlags &f) {
    // Upper and lower case tell related flags apart, as F for forwardable and f for forwarded. A
    // ticket that is forwardable, renewable, initial and pre-authenticated gives "FRIA". The last
    // three names in flag_names have no letter here.
    std::string s;
    if (f.forwardable) s += 'F';
    if (f.forwarded) s += 'f';
    if (f.proxiable) s += 'P';
    if (f.proxy) s += 'p';
    if (f.may_postdate) s += 'D';
    if (f.postdated) s += 'd';
    if (f.renewable) s += 'R';
    if (f.initial) s += 'I';
    if (f.invalid) s += 'i';
    if (f.pre_authent) s += 'A';
    if (f.hw_authent) s += 'H';
    return s;
}

std::string flag_names(const TicketFlags &f) {
    // The order of this array is the order of the printed names, and it differs from flag_letters:
    // invalid comes before renewable here.
    const std::pair<bool, const char *> names[] = {
        {f.forwardable, "forwardable"},
        {f.forwarded, "forwarded"},
        {f.proxiable, "proxiable"},
        {f.proxy, "proxy"},
        {f.may_postdate, "may-postdate"},
        {f.postdated, "postdated"},
        {f.invalid, "invalid"},
        {f.renewable, "renewable"},
        {f.initial, "initial"},
        {f.pre_authent, "pre-authenticated"},
        {f.hw_authent, "hw-authenticated"},
        {f.transited_policy_checked, "transited-policy-checked"},
        {f.ok_as_delegate, "ok-as-delegate"},
        {f.anonymous, "anonymous"},
    };
    std::string s;
    for (auto [set, name] : names) {
        if (!set) continue;
        if (!s.empty()) s += ", ";
        s += name;
    }
    return s;
}

// Adds one cell to every column of the table, so that the rows stay aligned. The headings act as
// lookup keys and must match those in print_tickets exactly, leading blanks included.
void print_cred(krb5_context k, const krb5_creds &c, rtbl_t table, int flags) {
    krb5_timestamp now;
    krb5_timeofday(k, &now);
    // A start time of zero means the ticket carries none, and the authentication time stands in
    // for it.
    rtbl_add_column_entry(
        table, "  Issued",
        printable_time(c.times.starttime ? c.times.starttime : c.times.authtime, 15).c_str());
    // An end time equal to the current time already shows as expired. The temporary string lives
    // until the call returns, so its c_str() is valid throughout.
    rtbl_add_column_entry(
        table, "  Expires",
        c.times.endtime > now ? printable_time(c.times.endtime, 15).c_str() : ">>>Expired<<<");
    // The same flags value decides in print_tickets whether this column exists.
    if (flags) rtbl_add_column_entry(table, "Flags", flag_letters(c.flags.b).c_str());
    rtbl_add_column_entry(table, "  Principal", unparsed(k, c.server).c_str());
}

void print_cred_verbose(krb5_context k, const krb5_creds &c) {
    char *server = nullptr;
    if (krb5_unparse_name(k, c.server, &server) != 0) std::exit(1);
    std::printf("Server: %s\n", server);
    krb5_xfree(server);

    Ticket t;
    size_t len = 0;
    // The ticket's own encryption type and key version are found only in its encoded form, whose
    // outer part can be read without a key. If decoding fails, these lines are left out and the
    // rest of the block is still printed.
    if (decode_Ticket(static_cast<const unsigned char *>(c.ticket.data), c.ticket.length, &t,
                      &len) == 0) {
        char *name = nullptr;
        std::printf("Ticket etype: ");
        if (krb5_enctype_to_string(k, static_cast<krb5_enctype>(t.enc_part.etype), &name) == 0) {
            std::printf("%s", name);
            std::free(name);
        } else {
            std::printf("unknown(%d)", int(t.enc_part.etype));
        }
        // The key version is an optional field, held as a pointer that is null when absent.
        if (t.enc_part.kvno) std::printf(", kvno %d", int(*t.enc_part.kvno));
        std::printf("\n");
        // The session key's type gets a line only when it differs from the ticket's.
        if (c.session.keytype != t.enc_part.etype) {
            char *key = nullptr;
            krb5_error_code ret =
                krb5_enctype_to_string(k, static_cast<krb5_enctype>(c.session.keytype), &key);
            if (ret == 0) {
                std::printf("Session key: %s\n", key);
                std::free(key);
            } else {
                krb5_warn(k, ret, "session keytype");
            }
        }
        free_Ticket(&t);
    }
    krb5_timestamp now;
    krb5_timeofday(k, &now);
    std::printf("Auth time:  %s\n", printable_time(c.times.authtime, 20).c_str());
    if (c.times.authtime != c.times.starttime)
        std::printf("Start time: %s\n", printable_time(c.times.starttime, 20).c_str());
    std::printf("End time:   %s", printable_time(c.times.endtime, 20).c_str());
    if (now > c.times.endtime) std::printf(" (expired)");
    std::printf("\n");
    if (c.flags.b.renewable)
        std::printf("Renew till: %s\n", printable_time(c.times.renew_till, 20).c_str());
    std::printf("Ticket flags: %s\n", flag_names(c.flags.b).c_str());
    std::printf("Addresses: ");
    for (unsigned i = 0; i < c.addresses.len; ++i) {
        char buf[128];
        size_t n = 0;
        if (i) std::printf(", ");
        if (krb5_print_address(&c.addresses.val[i], buf, sizeof buf, &n) == 0)
            std::printf("%s", buf);
    }
    std::printf("\n\n");
}

// In verbose mode each ticket is printed as it is read; otherwise rows gather in a table that is
// printed after the last one. The caller keeps ownership of the cache and the principal.
void print_tickets(krb5_context k, krb5_ccache cc, krb5_principal principal, int verbose,
                   int flags) {
    // The width 17 is the length of "Credentials cache", so the shorter labels are padded on the
    // left and the colons line up.
    std::printf("%17s: %s:%s\n", "Credentials cache", krb5_cc_get_type(k, cc),
                krb5_cc_get_name(k, cc));
    std::printf("%17s: %s\n", "Principal", unparsed(k, principal).c_str());
    if (verbose) {
        std::printf("%17s: %d\n", "Cache version", krb5_cc_get_version(k, cc));
        int32_t sec = 0, usec = 0;
        krb5_get_kdc_sec_offset(k, &sec, &usec);
        if (sec != 0) {
            char buf[1024];
            // unparse_time gets the magnitude and the sign is printed separately: an offset of -90
            // is passed as 90 with "-" put in front.
            unparse_time(sec < 0 ? -sec : sec, buf, sizeof buf);
            std::printf("%17s: %s%s\n", "KDC time offset", sec < 0 ? "-" : "", buf);
        }
    }
    std::printf("\n");

    krb5_cc_cursor cursor;
    krb5_error_code ret = krb5_cc_start_seq_get(k, cc, &cursor);
    if (ret != 0) krb5_err(k, 1, ret, "krb5_cc_start_seq_get");
    rtbl_t table = nullptr;
    // Columns appear in the order they are added here. The table stays null in verbose mode, which
    // the end of the function relies on.
    if (!verbose) {
        table = rtbl_create();
        rtbl_add_column(table, "  Issued", 0);
        rtbl_add_column(table, "  Expires", 0);
        if (flags) rtbl_add_column(table, "Flags", 0);
        rtbl_add_column(table, "  Principal", 0);
        rtbl_set_prefix(table, "  ");
        // The empty prefix overrides the table's two blanks for the first column.
        rtbl_set_column_prefix(table, "  Issued", "");
    }
    krb5_creds creds;
    // Any nonzero return ends the loop, the end of the cache among them. Each credential read
    // fills creds with allocated contents, which must be freed before the next pass, also on the
    // path that skips an entry.
    while (krb5_cc_next_cred(k, cc, &cursor, &creds) == 0) {
        // The cache's own configuration entries are no tickets.
        if (krb5_is_config_principal(k, creds.server)) {
            krb5_free_cred_contents(k, &creds);
            continue;
        }
        if (verbose)
            print_cred_verbose(k, creds);
        else
            print_cred(k, creds, table, flags);
        krb5_free_cred_contents(k, &creds);
    }
    ret = krb5_cc_end_seq_get(k, cc, &cursor);
    if (ret != 0) krb5_err(k, 1, ret, "krb5_cc_end_seq_get");
    if (table) {
        // Column widths depend on all rows, so the table can be formatted only once reading is
        // over.
        rtbl_format(table, stdout);
        rtbl_destroy(table);
    }
}

}  // namespace

// Reports no options to the caller, because doKList parses klist_args itself.
struct getargs *klistArgs(int *count, const char **usage_tail) {
    *count = 0;
    *usage_tail = nullptr;
    return nullptr;
}

int doKList(keb_ctx_t *, int argc, char **argv, int) {
    // getarg advances the index before it looks, so starting at -1 makes argv[0] the first word
    // examined.
    int optidx = -1;
    if (argc > 0 && getarg(klist_args, 2, argc, argv, &optidx) != 0) usageCommand("klist", 1);
    // A context of the library's kind: it reads keb.conf like every other.
    krb5_context k = nullptr;
    if (keb_krb5_init_context(&k) != 0) return 0;
    // Frees the context on every return below. It runs after the explicit krb5_cc_close, which
    // still needs the context.
    struct Free {
        krb5_context k;
        ~Free() { keb_krb5_free_context(k); }
    } owner{k};
    const char *name = krb5_cc_default_name(k);
    krb5_ccache cc = nullptr;
    krb5_error_code ret = krb5_cc_resolve(k, name, &cc);
    if (ret != 0) {
        const char *text = krb5_get_error_message(k, ret);
        std::printf("Could not resolve credentials cache: %s, due to error: %s\n", name, text);
        krb5_free_error_message(k, text);
        return 0;
    }
    krb5_principal principal = nullptr;
    // Resolving a cache name does not require the cache to exist, so a missing cache shows up
    // here, and any failure to read the principal is reported as an empty cache.
    if (krb5_cc_get_principal(k, cc, &principal) != 0) {
        std::printf("Empty credentials cache\n");
    } else {
        print_tickets(k, cc, principal, do_verbose, do_flags);
        krb5_free_principal(k, principal);
    }
    krb5_cc_close(k, cc);
    std::fflush(stdout);
    return 0;
}
