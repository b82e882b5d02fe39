// Request and response controls (RFC 4511 4.1.11).

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "keb/ldap.h"
#include "keb_internal/keb_owners.h"
#include "ldap_private.h"

using namespace keb;
using keb::ldap::ber_failure;
using keb::ldap::record_error;

namespace {

// The controls of a message, after its protocol operation.
constexpr ber_tag_t kControlsTag = 0xA0;

}  // namespace

extern "C" {

// Frees the structure too, so the control and both its parts must be separate heap blocks.
KEB_EXPORT void ldap_control_free(LDAPControl *ctrl) {
    if (!ctrl) return;
    std::free(ctrl->ldctl_oid);
    std::free(ctrl->ldctl_value.bv_val);
    std::free(ctrl);
}

KEB_EXPORT void ldap_controls_free(LDAPControl **ctrls) {
    if (!ctrls) return;
    for (LDAPControl **c = ctrls; *c; ++c) ldap_control_free(*c);
    std::free(ctrls);
}

// Appends the controls at the element's current position. A null or empty list writes nothing at
// all, not even an empty wrapper. On failure, what was already written stays in the element, so
// the caller should discard it.
KEB_EXPORT int libldap_controls_put(LDAPControl **ctrls, BerElement *ber) {
    if (!ctrls || !*ctrls) return LDAP_SUCCESS;
    if (!ber || ber_printf(ber, "t{", kControlsTag) == -1) return LDAP_PARAM_ERROR;
    for (LDAPControl **p = ctrls; *p; ++p) {
        const LDAPControl *c = *p;
        if (!c->ldctl_oid || ber_printf(ber, "{s", c->ldctl_oid) == -1) return LDAP_PARAM_ERROR;
        // Criticality FALSE is the default and is left out (DER).
        if (c->ldctl_iscritical && ber_printf(ber, "b", 1) == -1) return LDAP_PARAM_ERROR;
        // A null bv_val leaves the value out, while a non-null one of length 0 is written as an
        // empty octet string.
        if (c->ldctl_value.bv_val && ber_printf(ber, "O", &c->ldctl_value) == -1)
            return LDAP_PARAM_ERROR;
        if (ber_printf(ber, "N}") == -1) return LDAP_ENCODING_ERROR;
    }
    return ber_printf(ber, "}") == -1 ? LDAP_ENCODING_ERROR : LDAP_SUCCESS;
}

// Missing controls are not an error: at the end of the data, or before another tag, the result is
// success with a null list. The list is handed over only when everything has decoded. On earlier
// returns its owner frees it with all controls read so far.
KEB_EXPORT int libldap_controls_get(BerElement *ber, LDAPControl ***ctrlsp) {
    if (!ctrlsp) return LDAP_SUCCESS;
    *ctrlsp = nullptr;
    errno = 0;  // see ber_failure
    if (!ber || !ber->ber_ptr || ber->ber_ptr >= ber->ber_end) return LDAP_SUCCESS;
    ber_len_t len;
    // Peeking first leaves the cursor in place when the next element is something else.
    ber_tag_t tag = ber_peek_tag(ber, &len);
    if (tag == LBER_DEFAULT) return ber_failure(LDAP_DECODING_ERROR);
    if (tag != kControlsTag) return LDAP_SUCCESS;
    ber_skip_tag(ber, &len);
    const char *end = ber->ber_ptr + len;

    size_t n = 0, cap = 4;
    // The extra slot keeps the array ended by NULL at every moment, which ldap_controls_free
    // relies on.
    LdapControlsPtr list(static_cast<LDAPControl **>(std::calloc(cap + 1, sizeof(LDAPControl *))));
    if (!list) return LDAP_NO_MEMORY;
    while (ber->ber_ptr < end) {
        if (n == cap) {
            // Growing from 4 to 8 controls asks for 9 slots. realloc does not clear the new ones,
            // so slots 4 to 8 are set to null below. If it fails, the old array is still owned and
            // gets freed.
            auto *grown = static_cast<LDAPControl **>(
                std::realloc(list.get(), (2 * cap + 1) * sizeof(LDAPControl *)));
            if (!grown) return LDAP_NO_MEMORY;
            // Releasing must come before the reset, which would otherwise free a block realloc has
            // already dealt with.
            list.release();  // moved into grown
            list.reset(grown);
            cap *= 2;
            for (size_t i = n; i <= cap; ++i) grown[i] = nullptr;
        }
        auto *c = static_cast<LDAPControl *>(std::calloc(1, sizeof(LDAPControl)));
        if (!c) return LDAP_NO_MEMORY;
        // The control joins the list before it is decoded, so a failure further down frees it
        // together with its partly filled fields.
        list.get()[n++] = c;
        // Control ::= SEQUENCE { controlType, criticality DEFAULT FALSE,
        // controlValue OPTIONAL }: whatever is present must fill it exactly.
        ber_len_t clen;
        if (ber_skip_tag(ber, &clen) == LBER_DEFAULT) return ber_failure(LDAP_DECODING_ERROR);
        const char *cend = ber->ber_ptr + clen;
        if (ber_get_stringa(ber, &c->ldctl_oid) == LBER_DEFAULT)
            return ber_failure(LDAP_DECODING_ERROR);
        // The cursor test keeps an optional member from being taken out of the next control. clen
        // can be reused because cend is already computed.
        if (ber->ber_ptr < cend && ber_peek_tag(ber, &clen) == LBER_BOOLEAN) {
            ber_int_t critical;
            if (ber_get_boolean(ber, &critical) == LBER_DEFAULT)
                return ber_failure(LDAP_DECODING_ERROR);
            c->ldctl_iscritical = critical ? char(0xFF) : 0;
        }
        // The 1 asks for an allocated copy, which ldap_control_free later releases.
        if (ber->ber_ptr < cend && ber_peek_tag(ber, &clen) == LBER_OCTETSTRING &&
            ber_get_stringbv(ber, &c->ldctl_value, 1) == LBER_DEFAULT)
            return ber_failure(LDAP_DECODING_ERROR);
        // Also catches members in the wrong order: with the value ahead of the criticality, the
        // criticality is left unread and the cursor stops short of cend.
        if (ber->ber_ptr != cend) return ber_failure(LDAP_DECODING_ERROR);
    }
    // The loop also ends when a control runs past the end of the list, and this refuses that case.
    if (ber->ber_ptr != end) return ber_failure(LDAP_DECODING_ERROR);
    *ctrlsp = list.release();
    return LDAP_SUCCESS;
}

// realSearchControlValue ::= SEQUENCE { size INTEGER, cookie OCTET STRING }
KEB_EXPORT int ldap_create_page_control(LDAP *ld, int pagesize, struct berval *cookie,
                                        char iscritical, LDAPControl **ctrlp) {
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    if (!ctrlp) return record_error(ld, LDAP_PARAM_ERROR);
    *ctrlp = nullptr;
    BerPtr ber(ber_alloc_t(LBER_USE_DER));
    if (!ber) return record_error(ld, LDAP_NO_MEMORY);
    errno = 0;  // see ber_failure
    // A null cookie is encoded as an empty one, which asks for the first page. Later pages pass
    // the cookie from ldap_parse_page_control.
    int rc = cookie ? ber_printf(ber.get(), "{iO}", pagesize, cookie)
                    : ber_printf(ber.get(), "{io}", pagesize, "", ber_len_t(0));
    BervalPtr value;
    if (rc == -1 || ber_flatten(ber.get(), value.out()) != 0)
        return record_error(ld, ber_failure(LDAP_PARAM_ERROR));
    // The encoder can go now, since value holds its own copy of the octets.
    ber.reset();
    LdapControlPtr c(static_cast<LDAPControl *>(std::calloc(1, sizeof(LDAPControl))));
    if (!c || !(c->ldctl_oid = strdup(LDAP_CONTROL_PAGEDRESULTS)))
        return record_error(ld, LDAP_NO_MEMORY);
    // The control takes the flattened octets; the emptied berval goes.
    c->ldctl_value = *value.get();
    // Clearing the pointer keeps the berval's owner from freeing octets the control now holds.
    value->bv_val = nullptr;
    value->bv_len = 0;
    c->ldctl_iscritical = iscritical;
    *ctrlp = c.release();
    return LDAP_SUCCESS;
}

// Uses the first paged-results control in the list. The outputs are written only on success, and
// the caller then releases the cookie with ber_bvfree. An empty cookie means the last page has
// been reached.
KEB_EXPORT int ldap_parse_page_control(LDAP *ld, LDAPControl **ctrls, int *countp,
                                       struct berval **cookiep) {
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    if (!ctrls || !countp || !cookiep) return record_error(ld, LDAP_PARAM_ERROR);
    const LDAPControl *paged = nullptr;
    for (LDAPControl **c = ctrls; *c && !paged; ++c)
        if ((*c)->ldctl_oid && std::strcmp((*c)->ldctl_oid, LDAP_CONTROL_PAGEDRESULTS) == 0)
            paged = *c;
    // Without the control the server has nothing more to page.
    if (!paged) return record_error(ld, LDAP_PARAM_ERROR);
    // Decoding runs on a private copy, so the control's own octets stay unchanged and the control
    // can be parsed again.
    BerPtr ber(ber_init(&paged->ldctl_value));
    if (!ber) return record_error(ld, LDAP_NO_MEMORY);
    ber_int_t count = 0;
    struct berval *cookie = nullptr;
    errno = 0;  // see ber_failure
    if (ber_scanf(ber.get(), "{iO}", &count, &cookie) == LBER_DEFAULT)
        return record_error(ld, ber_failure(LDAP_PARAM_ERROR));
    *countp = count;
    *cookiep = cookie;
    // Success is recorded as well, replacing an error left from an earlier call.
    return record_error(ld, LDAP_SUCCESS);
}

}  // extern "C"
