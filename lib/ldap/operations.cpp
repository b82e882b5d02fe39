// LDAP operations: the requests libkeb sends (add, modify, delete, search,
// SASL bind), encoded with ber_printf and queued through the message layer,
// and the functions that take responses apart (results, bind credentials,
// references, entries and their attribute values).

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keb/ldap.h"
#include "keb_internal/clock.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/owners.h"
#include "ldap_private.h"

namespace keb::ldap {
namespace {

constexpr ber_tag_t kAddRequest = 0x68;
constexpr ber_tag_t kModifyRequest = 0x66;
constexpr ber_tag_t kDelRequest = 0x4A;
constexpr ber_tag_t kSearchRequest = 0x63;
constexpr ber_tag_t kBindRequest = 0x60;
constexpr ber_tag_t kAbandonRequest = 0x50;
// An AbandonRequest is a few dozen octets: if the socket will not take that
// much in this time the peer is not reading, and the rest of it goes out with
// the next request on this handle.
constexpr int kAbandonPushMs = 1000;
constexpr ber_tag_t kSaslCredentials = 0xA3;  // AuthenticationChoice sasl
constexpr ber_tag_t kServerSaslCreds = 0x87;  // BindResponse serverSaslCreds
constexpr ber_tag_t kReferral = 0xA3;         // LDAPResult referral
constexpr int kNeverDerefAliases = 0;
constexpr const char *kDefaultFilter = "(objectclass=*)";

// Requests go wrapped once a security layer is installed (binds never).
int request_wrapped(const LDAP *ld) {
    return ld->ld_gss_ctx != GSS_C_NO_CONTEXT && ld->ld_sec_layer != LDAP_SEC_LAYER_NONE;
}

// Ends the encoding of a request (its controls and the closing brace) and
// hands it to the message layer, which owns ber from then on.
int finish_and_send(LDAP *ld, BerPtr ber, int msgid, LDAPControl **serverctrls, int wrapped,
                    const Deadline &deadline) {
    if (libldap_controls_put(serverctrls, ber.get()) != LDAP_SUCCESS ||
        ber_printf(ber.get(), "N}") == -1)
        return record_error(ld, ber_failure(LDAP_ENCODING_ERROR));
    int rc = message_send(ld, msgid, wrapped, std::move(ber), deadline);
    if (rc != LDAP_SUCCESS && rc != LDAP_BUSY) record_error(ld, rc);
    return rc;
}

// Add and modify share their shape: DN, then a list of changes.
int send_changes(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls, int *msgidp,
                 bool modify) {
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    if (!dn || !mods || !msgidp) return record_error(ld, LDAP_PARAM_ERROR);
    BerPtr owned(ber_alloc_t(LBER_USE_DER));
    BerElement *ber = owned.get();
    if (!ber) return record_error(ld, LDAP_NO_MEMORY);
    int id = next_msgid(ld);
    bool ok = ber_printf(ber, "{it{s{", id, modify ? kModifyRequest : kAddRequest, dn) != -1;
    for (LDAPMod **m = mods; ok && *m; ++m) {
        const LDAPMod *mod = *m;
        if (!mod->mod_type) {
            ok = false;
            break;
        }
        bool binary = (mod->mod_op & LDAP_MOD_BVALUES) != 0;
        if (modify) {
            // Only the operation goes on the wire; callers keep flags of their
            // own above it (the core marks values it owns with 0x10000).
            int op = mod->mod_op & LDAP_MOD_OP_MASK;
            ok = binary ? ber_printf(ber, "{e{s[V]N}N}", op, mod->mod_type, mod->mod_bvalues) != -1
                        : ber_printf(ber, "{e{s[v]N}N}", op, mod->mod_type, mod->mod_values) != -1;
        } else {
            ok = binary ? ber_printf(ber, "{s[V]N}", mod->mod_type, mod->mod_bvalues) != -1
                        : ber_printf(ber, "{s[v]N}", mod->mod_type, mod->mod_values) != -1;
        }
    }
    if (!ok || ber_printf(ber, "N}N}") == -1)
        return record_error(ld, ber_failure(LDAP_ENCODING_ERROR));
    *msgidp = id;
    return finish_and_send(ld, std::move(owned), id, serverctrls, request_wrapped(ld),
                           Deadline::never());
}

// Records code for an entry point that hands out a pointer, and gives NULL.
std::nullptr_t no_result(LDAP *ld, int code) {
    record_error(ld, code);
    return nullptr;
}

bool entry_ok(LDAP *ld, LDAPMessage *entry) {
    if (!entry || entry->lm_magic != LDAP_MAGIC || entry->lm_msgtype != LDAP_RES_SEARCH_ENTRY) {
        record_error(ld, LDAP_PARAM_ERROR);
        return false;
    }
    return true;
}

// A decoding state over the entry's attribute list that ends where the list
// ends: the entry's element would otherwise run on into the message's
// controls. The copy shares the entry's buffer (release with ber_free(b, 0)
// when it was allocated). False when the entry does not decode.
bool open_attribute_list(LDAPMessage *entry, BerElement &it) {
    if (libldap_parse_msgid_and_protoop(entry) != LDAP_SUCCESS) return false;
    it = *entry->lm_ber;
    ber_len_t len = 0;
    if (ber_scanf(&it, "{xl{", &len) == LBER_ERROR) return false;
    if (len > ber_len_t(it.ber_end - it.ber_ptr)) return false;
    it.ber_end = it.ber_ptr + len;
    if (it.ber_ptr == it.ber_end) it.ber_tag = LBER_DEFAULT;
    return true;
}

// The next attribute's name (the cursor is left at its values); false at the
// end of the list or when it does not decode (failed set then).
bool next_attribute_name(BerElement &it, char **name, bool &failed) {
    *name = nullptr;
    failed = false;
    if (it.ber_ptr >= it.ber_end) return false;
    if (ber_scanf(&it, "{a", name) == LBER_ERROR) {
        failed = true;
        return false;
    }
    return true;
}

// Positions the element after the LDAPMessage's protocol op: where the
// response controls are.
bool seek_controls(LDAPMessage *res) {
    if (libldap_parse_msgid_and_protoop(res) != LDAP_SUCCESS) return false;
    BerElement *ber = res->lm_ber;
    ber->ber_ptr = ber->ber_buf;
    ber->ber_tag = ber->ber_ptr < ber->ber_end ? ber_tag_t(uint8_t(*ber->ber_ptr)) : LBER_DEFAULT;
    ber_int_t id;
    return ber_scanf(ber, "{ix", &id) != LBER_ERROR;
}

}  // namespace
}  // namespace keb::ldap

using namespace keb;
using namespace keb::ldap;

extern "C" {

int ldap_add_ext(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **serverctrls,
                 LDAPControl **, int *msgidp) {
    errno = 0;  // see ber_failure
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    return guard(ld, LDAP_ENCODING_ERROR,
                 [&] { return send_changes(ld, dn, attrs, serverctrls, msgidp, false); });
}

int ldap_modify_ext(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **serverctrls,
                    LDAPControl **, int *msgidp) {
    errno = 0;  // see ber_failure
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    return guard(ld, LDAP_ENCODING_ERROR,
                 [&] { return send_changes(ld, dn, mods, serverctrls, msgidp, true); });
}

int ldap_delete_ext(LDAP *ld, const char *dn, LDAPControl **serverctrls, LDAPControl **,
                    int *msgidp) {
    errno = 0;  // see ber_failure
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    if (!dn || !msgidp) return record_error(ld, LDAP_PARAM_ERROR);
    BerPtr ber(ber_alloc_t(LBER_USE_DER));
    if (!ber) return record_error(ld, LDAP_NO_MEMORY);
    int id = next_msgid(ld);
    if (ber_printf(ber.get(), "{its", id, kDelRequest, dn) == -1)
        return record_error(ld, ber_failure(LDAP_ENCODING_ERROR));
    *msgidp = id;
    return guard(ld, LDAP_ENCODING_ERROR, [&] {
        return finish_and_send(ld, std::move(ber), id, serverctrls, request_wrapped(ld),
                               Deadline::never());
    });
}

int ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                    int attrsonly, LDAPControl **serverctrls, LDAPControl **,
                    struct timeval *timeout, int sizelimit, int *msgidp) {
    errno = 0;  // see ber_failure
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    if (!msgidp) return record_error(ld, LDAP_PARAM_ERROR);
    if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0 ||
                    (timeout->tv_sec == 0 && timeout->tv_usec == 0)))
        return record_error(ld, LDAP_PARAM_ERROR);
    if (!base) base = ld->ld_defbase ? ld->ld_defbase : "";
    if (!filter) filter = kDefaultFilter;
    if (sizelimit == 0) sizelimit = ld->ld_sizelimit;
    int timelimit = ld->ld_timelimit;
    if (timeout) timelimit = int(timeout->tv_sec) + (timeout->tv_usec ? 1 : 0);

    BerPtr ber(ber_alloc_t(LBER_USE_DER));
    if (!ber) return record_error(ld, LDAP_NO_MEMORY);
    int id = next_msgid(ld);
    if (ber_printf(ber.get(), "{it{seeiib", id, kSearchRequest, base, scope, kNeverDerefAliases,
                   sizelimit, timelimit, attrsonly ? 1 : 0) == -1)
        return record_error(ld, ber_failure(LDAP_ENCODING_ERROR));
    int frc = libldap_filter_put(ber.get(), filter);
    if (frc != 0)
        return record_error(ld, frc == LDAP_NO_MEMORY ? LDAP_NO_MEMORY : LDAP_FILTER_ERROR);
    if (ber_printf(ber.get(), "{v}N}", attrs) == -1)
        return record_error(ld, ber_failure(LDAP_ENCODING_ERROR));
    *msgidp = id;
    // The caller's time-out also bounds the connect of a first request.
    return guard(ld, LDAP_ENCODING_ERROR, [&] {
        return finish_and_send(ld, std::move(ber), id, serverctrls, request_wrapped(ld),
                               deadline_from_timeval(timeout));
    });
}

int ldap_abandon_ext(LDAP *ld, int msgid, LDAPControl **serverctrls, LDAPControl **) {
    errno = 0;  // see ber_failure
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    // Whatever happens to the request, nothing more is wanted for msgid.
    libldap_forget_msgid(ld, msgid);
    // Nothing to tell a server we are not connected to.
    if (!libldap_is_connected(ld)) return LDAP_SUCCESS;
    BerPtr ber(ber_alloc_t(LBER_USE_DER));
    if (!ber) return record_error(ld, LDAP_NO_MEMORY);
    int id = next_msgid(ld);
    if (ber_printf(ber.get(), "{iti", id, kAbandonRequest, msgid) == -1)
        return record_error(ld, ber_failure(LDAP_ENCODING_ERROR));
    int rc = guard(ld, LDAP_ENCODING_ERROR, [&] {
        return finish_and_send(ld, std::move(ber), id, serverctrls, request_wrapped(ld),
                               Deadline::after_ms(kAbandonPushMs));
    });
    // The server never answers an abandon.
    libldap_forget_msgid(ld, id);
    return rc == LDAP_TIMEOUT ? LDAP_BUSY : rc;
}

int ldap_sasl_bind(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                   LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp) {
    errno = 0;  // see ber_failure
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    if (!cred || !msgidp) return record_error(ld, LDAP_PARAM_ERROR);
    *msgidp = 0;
    if (serverctrls || clientctrls) return record_error(ld, LDAP_CONTROL_NOT_FOUND);
    if (!mechanism) return record_error(ld, LDAP_AUTH_UNKNOWN);
    BerPtr ber(ber_alloc_t(LBER_USE_DER));
    if (!ber) return record_error(ld, LDAP_NO_MEMORY);
    int id = next_msgid(ld);
    if (ber_printf(ber.get(), "{it{ist{sON}N}}", id, kBindRequest, LDAP_VERSION3, dn ? dn : "",
                   kSaslCredentials, mechanism, cred) == -1)
        return record_error(ld, ber_failure(LDAP_ENCODING_ERROR));
    int rc = guard(ld, LDAP_ENCODING_ERROR,
                   [&] { return message_send(ld, id, 0, std::move(ber), Deadline::never()); });
    if (rc != LDAP_SUCCESS && rc != LDAP_BUSY) return record_error(ld, rc);
    ld->ld_bind_msgid = id;
    *msgidp = id;
    return rc;
}

void ldap_mods_free(LDAPMod **mods, int freemods) {
    if (!mods) return;
    for (LDAPMod **m = mods; *m; ++m) {
        if ((*m)->mod_op & LDAP_MOD_BVALUES)
            ber_bvecfree((*m)->mod_bvalues);
        else
            ber_memvfree(reinterpret_cast<void **>((*m)->mod_values));
        std::free((*m)->mod_type);
        std::free(*m);
    }
    if (freemods) std::free(mods);
}

int libldap_parse_result(LDAP *ld, BerElement *ber, int *errcodep, char **errmsgp,
                         char **matcheddnp, char ***referralsp) {
    errno = 0;  // see ber_failure
    if (!libldap_is_valid(ld) || !ber) return LDAP_PARAM_ERROR;
    ber_int_t code = 0;
    char *m = nullptr, *t = nullptr;
    if (ber_scanf(ber, "{iaa", &code, &m, &t) == LBER_ERROR)
        return record_error(ld, ber_failure(LDAP_DECODING_ERROR), nullptr, nullptr);
    UniqueMalloc<char> matched(m), text(t);
    // The handle keeps copies; the caller gets the decoded texts once the
    // rest has been read as well.
    record_error(ld, code, text.get(), matched.get());
    if (errcodep) *errcodep = code;
    LdapStringVecPtr refs;
    ber_len_t len;
    if (ber_peek_tag(ber, &len) == kReferral) {
        if (referralsp) {
            if (ber_scanf(ber, "v", refs.out()) == LBER_ERROR)
                return ber_failure(LDAP_DECODING_ERROR);
        } else if (ber_scanf(ber, "x") == LBER_ERROR) {
            return ber_failure(LDAP_DECODING_ERROR);
        }
    }
    if (matcheddnp) *matcheddnp = matched.release();
    if (errmsgp) *errmsgp = text.release();
    if (referralsp) *referralsp = refs.release();
    return LDAP_SUCCESS;
}

int ldap_parse_result(LDAP *ld, LDAPMessage *res, int *errcodep, char **matcheddnp, char **errmsgp,
                      char ***referralsp, LDAPControl ***serverctrlsp, int freeit) {
    errno = 0;  // see ber_failure
    bool res_ok = res && res->lm_magic == LDAP_MAGIC;
    MessagePtr owned(res_ok && freeit ? res : nullptr);
    if (!libldap_is_valid(ld) || !res_ok) {
        if (libldap_is_valid(ld)) record_error(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    if (errcodep) *errcodep = 0;
    if (matcheddnp) *matcheddnp = nullptr;
    if (errmsgp) *errmsgp = nullptr;
    if (referralsp) *referralsp = nullptr;
    if (serverctrlsp) *serverctrlsp = nullptr;

    char *m = nullptr, *t = nullptr, **r = nullptr;
    int rc = libldap_parse_msgid_and_protoop(res);
    if (rc == LDAP_SUCCESS)
        rc = libldap_parse_result(ld, res->lm_ber, errcodep, errmsgp ? &t : nullptr,
                                  matcheddnp ? &m : nullptr, referralsp ? &r : nullptr);
    UniqueMalloc<char> matched(m), text(t);
    LdapStringVecPtr refs(r);
    LdapControlsPtr ctrls;
    if (serverctrlsp) {
        int crc = seek_controls(res) ? libldap_controls_get(res->lm_ber, ctrls.out())
                                     : LDAP_DECODING_ERROR;
        if (crc != LDAP_SUCCESS && rc == LDAP_SUCCESS) rc = -1;
    }
    if (rc != LDAP_SUCCESS) {
        record_error(ld, rc == -1 ? LDAP_DECODING_ERROR : rc, errmsgp ? ld->ld_error : nullptr);
        return rc;
    }
    if (matcheddnp) *matcheddnp = matched.release();
    if (errmsgp) *errmsgp = text.release();
    if (referralsp) *referralsp = refs.release();
    if (serverctrlsp) *serverctrlsp = ctrls.release();
    return rc;
}

int ldap_parse_sasl_bind_result(LDAP *ld, LDAPMessage *res, struct berval **servercredp,
                                int freeit) {
    errno = 0;  // see ber_failure
    bool res_ok = res && res->lm_magic == LDAP_MAGIC;
    MessagePtr owned(res_ok && freeit ? res : nullptr);
    if (servercredp) *servercredp = nullptr;
    if (!libldap_is_valid(ld) || !res_ok || res->lm_msgtype != LDAP_RES_BIND) {
        if (libldap_is_valid(ld)) record_error(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    int code = 0;
    int rc = libldap_parse_msgid_and_protoop(res);
    if (rc == LDAP_SUCCESS)
        rc = libldap_parse_result(ld, res->lm_ber, &code, nullptr, nullptr, nullptr);
    BervalPtr creds;
    ber_len_t len;
    if (rc == LDAP_SUCCESS && ber_peek_tag(res->lm_ber, &len) == kServerSaslCreds &&
        ber_scanf(res->lm_ber, "O", creds.out()) == LBER_ERROR)
        rc = ber_failure(LDAP_DECODING_ERROR);
    owned.reset();
    if (rc != LDAP_SUCCESS) return record_error(ld, rc);
    if (servercredp) *servercredp = creds.release();
    if (code == LDAP_SUCCESS) ld->ld_bind_msgid = 0;
    record_error(ld, LDAP_SUCCESS, ld->ld_error);
    return code;
}

int ldap_parse_reference(LDAP *ld, LDAPMessage *res, char ***referralsp,
                         LDAPControl ***serverctrlsp, int freeit) {
    errno = 0;  // see ber_failure
    bool res_ok = res && res->lm_magic == LDAP_MAGIC;
    MessagePtr owned(res_ok && freeit ? res : nullptr);
    if (serverctrlsp) *serverctrlsp = nullptr;
    if (!libldap_is_valid(ld) || !res_ok || res->lm_msgtype != LDAP_RES_SEARCH_REFERENCE ||
        !referralsp) {
        if (libldap_is_valid(ld)) record_error(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    *referralsp = nullptr;
    LdapStringVecPtr refs;
    int rc = libldap_parse_msgid_and_protoop(res);
    if (rc == LDAP_SUCCESS && ber_scanf(res->lm_ber, "{v", refs.out()) == LBER_ERROR)
        rc = ber_failure(LDAP_DECODING_ERROR);
    if (rc == LDAP_SUCCESS && serverctrlsp &&
        (!seek_controls(res) || libldap_controls_get(res->lm_ber, serverctrlsp) != 0))
        rc = ber_failure(LDAP_DECODING_ERROR);
    if (rc != LDAP_SUCCESS) return record_error(ld, rc);
    *referralsp = refs.release();
    return rc;
}

char *ldap_get_dn(LDAP *ld, LDAPMessage *entry) {
    errno = 0;  // see ber_failure
    if (!libldap_is_valid(ld) || !entry_ok(ld, entry)) return nullptr;
    char *dn = nullptr;
    if (libldap_parse_msgid_and_protoop(entry) != LDAP_SUCCESS ||
        ber_scanf(entry->lm_ber, "{a", &dn) == LBER_ERROR)
        return no_result(ld, ber_failure(LDAP_DECODING_ERROR));
    return dn;
}

char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **berp) {
    errno = 0;  // see ber_failure
    if (!libldap_is_valid(ld)) return nullptr;
    if (!berp) return no_result(ld, LDAP_PARAM_ERROR);
    *berp = nullptr;
    if (!entry_ok(ld, entry)) return nullptr;
    BerIterPtr it(static_cast<BerElement *>(std::malloc(sizeof(BerElement))));
    if (!it) return no_result(ld, LDAP_NO_MEMORY);
    char *n = nullptr;
    bool failed = true;
    bool found =
        open_attribute_list(entry, *it.get()) && next_attribute_name(*it.get(), &n, failed);
    UniqueMalloc<char> name(n);
    if (found && ber_scanf(it.get(), "x") != LBER_ERROR) {
        it->ber_borrowed = 1;  // the entry's buffer: released with ber_free(it, 0)
        *berp = it.release();
        return name.release();
    }
    // An entry without attributes (attribute list "1.1") ends the walk at once.
    if (failed) record_error(ld, ber_failure(LDAP_DECODING_ERROR));
    return nullptr;
}

char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber) {
    errno = 0;  // see ber_failure
    if (!libldap_is_valid(ld)) return nullptr;
    if (!ber || !entry_ok(ld, entry)) return no_result(ld, LDAP_PARAM_ERROR);
    char *n = nullptr;
    bool failed;
    bool found = next_attribute_name(*ber, &n, failed);
    UniqueMalloc<char> name(n);
    if (found && ber_scanf(ber, "x") != LBER_ERROR) return name.release();
    if (failed || ber->ber_ptr < ber->ber_end) record_error(ld, ber_failure(LDAP_DECODING_ERROR));
    return nullptr;
}

char **ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *attr) {
    errno = 0;  // see ber_failure
    if (!libldap_is_valid(ld)) return nullptr;
    if (!attr) return no_result(ld, LDAP_PARAM_ERROR);
    if (!entry_ok(ld, entry)) return nullptr;
    return guard_ptr<char *>(ld, LDAP_DECODING_ERROR, [&]() -> char ** {
        BerElement it;
        if (!open_attribute_list(entry, it)) return no_result(ld, ber_failure(LDAP_DECODING_ERROR));
        // Active Directory sends a long value list in parts, under the name
        // followed by ";range=low-high": such a name matches as well, and the
        // caller learns from LDAP_PARTIAL_VALUES that it got one range.
        std::string prefix = std::string(attr) + ";range=";
        char *name;
        bool failed;
        while (next_attribute_name(it, &name, failed)) {
            UniqueMalloc<char> owned(name);
            bool exact = strcasecmp(name, attr) == 0;
            bool ranged = !exact && std::strlen(name) > prefix.size() &&
                          strncasecmp(name, prefix.c_str(), prefix.size()) == 0;
            if (!exact && !ranged) {
                if (ber_scanf(&it, "x") == LBER_ERROR) {
                    failed = true;
                    break;
                }
                continue;
            }
            char **vals = nullptr;
            if (ber_scanf(&it, "[v]", &vals) == LBER_ERROR)
                return no_result(ld, ber_failure(LDAP_DECODING_ERROR));
            if (vals) {
                record_error(ld, ranged ? LDAP_PARTIAL_VALUES : LDAP_SUCCESS);
                return vals;
            }
            // Present without values: another attribute of that name may follow.
        }
        return no_result(ld, failed ? ber_failure(LDAP_DECODING_ERROR) : LDAP_NO_SUCH_ATTRIBUTE);
    });
}

struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *attr) {
    errno = 0;  // see ber_failure
    if (!libldap_is_valid(ld)) return nullptr;
    if (!attr) return no_result(ld, LDAP_PARAM_ERROR);
    if (!entry_ok(ld, entry)) return nullptr;
    BerElement it;
    if (!open_attribute_list(entry, it)) return no_result(ld, ber_failure(LDAP_DECODING_ERROR));
    char *name;
    bool failed;
    while (next_attribute_name(it, &name, failed)) {
        UniqueMalloc<char> owned(name);
        if (strcasecmp(name, attr) != 0) {
            if (ber_scanf(&it, "x") == LBER_ERROR) break;
            continue;
        }
        struct berval **vals = nullptr;
        if (ber_scanf(&it, "[V]", &vals) == LBER_ERROR) break;
        record_error(ld, LDAP_SUCCESS);
        return vals;
    }
    return no_result(ld, ber_failure(LDAP_DECODING_ERROR));
}

int ldap_count_values(char **vals) {
    int n = 0;
    if (vals)
        while (vals[n]) ++n;
    return n;
}

int ldap_count_values_len(struct berval **vals) {
    int n = 0;
    if (vals)
        while (vals[n]) ++n;
    return n;
}

void ldap_value_free(char **vals) { ber_memvfree(reinterpret_cast<void **>(vals)); }

void ldap_value_free_len(struct berval **vals) { ber_bvecfree(vals); }

}  // extern "C"
