// Request and response controls (RFC 4511 4.1.11).

#include <cstdlib>
#include <cstring>

#include "keb/ldap.h"

namespace {

// The controls of a message, after its protocol operation.
constexpr ber_tag_t kControlsTag = 0xA0;

// Records a failure in the handle and returns it.
int fail(LDAP *ld, int code) {
    libldap_set_lderrno(ld, code, nullptr);
    return code;
}

}  // namespace

extern "C" {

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

KEB_EXPORT int libldap_controls_put(LDAPControl **ctrls, BerElement *ber) {
    if (!ctrls || !*ctrls) return LDAP_SUCCESS;
    if (!ber || ber_printf(ber, "t{", kControlsTag) == -1) return LDAP_PARAM_ERROR;
    for (LDAPControl **p = ctrls; *p; ++p) {
        const LDAPControl *c = *p;
        if (!c->ldctl_oid || ber_printf(ber, "{s", c->ldctl_oid) == -1) return LDAP_PARAM_ERROR;
        // Criticality FALSE is the default and is left out (DER).
        if (c->ldctl_iscritical && ber_printf(ber, "b", 1) == -1) return LDAP_PARAM_ERROR;
        if (c->ldctl_value.bv_val && ber_printf(ber, "O", &c->ldctl_value) == -1)
            return LDAP_PARAM_ERROR;
        if (ber_printf(ber, "N}") == -1) return LDAP_ENCODING_ERROR;
    }
    return ber_printf(ber, "}") == -1 ? LDAP_ENCODING_ERROR : LDAP_SUCCESS;
}

KEB_EXPORT int libldap_controls_get(BerElement *ber, LDAPControl ***ctrlsp) {
    if (!ctrlsp) return LDAP_SUCCESS;
    *ctrlsp = nullptr;
    if (!ber || !ber->ber_ptr || ber->ber_ptr >= ber->ber_end) return LDAP_SUCCESS;
    ber_len_t len;
    ber_tag_t tag = ber_peek_tag(ber, &len);
    if (tag == LBER_DEFAULT) return LDAP_DECODING_ERROR;
    if (tag != kControlsTag) return LDAP_SUCCESS;
    ber_skip_tag(ber, &len);
    const char *end = ber->ber_ptr + len;

    size_t n = 0, cap = 4;
    auto *list = static_cast<LDAPControl **>(std::calloc(cap + 1, sizeof(LDAPControl *)));
    if (!list) return LDAP_NO_MEMORY;
    int rc = LDAP_SUCCESS;
    while (ber->ber_ptr < end) {
        if (n == cap) {
            auto *grown = static_cast<LDAPControl **>(std::realloc(list, (2 * cap + 1) * sizeof(LDAPControl *)));
            if (!grown) {
                rc = LDAP_NO_MEMORY;
                break;
            }
            list = grown;
            cap *= 2;
            for (size_t i = n; i <= cap; ++i) list[i] = nullptr;
        }
        auto *c = static_cast<LDAPControl *>(std::calloc(1, sizeof(LDAPControl)));
        if (!c) {
            rc = LDAP_NO_MEMORY;
            break;
        }
        list[n++] = c;
        // Control ::= SEQUENCE { controlType, criticality DEFAULT FALSE,
        // controlValue OPTIONAL }: whatever is present must fill it exactly.
        ber_len_t clen;
        if (ber_skip_tag(ber, &clen) == LBER_DEFAULT) {
            rc = LDAP_DECODING_ERROR;
            break;
        }
        const char *cend = ber->ber_ptr + clen;
        if (ber_get_stringa(ber, &c->ldctl_oid) == LBER_DEFAULT) {
            rc = LDAP_DECODING_ERROR;
            break;
        }
        if (ber->ber_ptr < cend && ber_peek_tag(ber, &clen) == LBER_BOOLEAN) {
            ber_int_t critical;
            if (ber_get_boolean(ber, &critical) == LBER_DEFAULT) {
                rc = LDAP_DECODING_ERROR;
                break;
            }
            c->ldctl_iscritical = critical ? char(0xFF) : 0;
        }
        if (ber->ber_ptr < cend && ber_peek_tag(ber, &clen) == LBER_OCTETSTRING &&
            ber_get_stringbv(ber, &c->ldctl_value, 1) == LBER_DEFAULT) {
            rc = LDAP_DECODING_ERROR;
            break;
        }
        if (ber->ber_ptr != cend) {
            rc = LDAP_DECODING_ERROR;
            break;
        }
    }
    if (rc == LDAP_SUCCESS && ber->ber_ptr != end) rc = LDAP_DECODING_ERROR;
    if (rc != LDAP_SUCCESS) {
        ldap_controls_free(list);
        return rc;
    }
    *ctrlsp = list;
    return LDAP_SUCCESS;
}

// realSearchControlValue ::= SEQUENCE { size INTEGER, cookie OCTET STRING }
KEB_EXPORT int ldap_create_page_control(LDAP *ld, int pagesize, struct berval *cookie,
                                        char iscritical, LDAPControl **ctrlp) {
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    if (!ctrlp) return fail(ld, LDAP_PARAM_ERROR);
    *ctrlp = nullptr;
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    if (!ber) return fail(ld, LDAP_NO_MEMORY);
    int rc = cookie ? ber_printf(ber, "{iO}", pagesize, cookie)
                    : ber_printf(ber, "{io}", pagesize, "", ber_len_t(0));
    struct berval *value = nullptr;
    if (rc == -1 || ber_flatten(ber, &value) != 0) {
        ber_free(ber, 1);
        return fail(ld, LDAP_PARAM_ERROR);
    }
    ber_free(ber, 1);
    auto *c = static_cast<LDAPControl *>(std::calloc(1, sizeof(LDAPControl)));
    if (!c || !(c->ldctl_oid = strdup(LDAP_CONTROL_PAGEDRESULTS))) {
        std::free(c);
        ber_bvfree(value);
        return fail(ld, LDAP_NO_MEMORY);
    }
    c->ldctl_value = *value;  // the control takes the flattened octets
    std::free(value);
    c->ldctl_iscritical = iscritical;
    *ctrlp = c;
    return LDAP_SUCCESS;
}

KEB_EXPORT int ldap_parse_page_control(LDAP *ld, LDAPControl **ctrls, int *countp,
                                       struct berval **cookiep) {
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    if (!ctrls || !countp || !cookiep) return fail(ld, LDAP_PARAM_ERROR);
    const LDAPControl *paged = nullptr;
    for (LDAPControl **c = ctrls; *c && !paged; ++c)
        if ((*c)->ldctl_oid && std::strcmp((*c)->ldctl_oid, LDAP_CONTROL_PAGEDRESULTS) == 0) paged = *c;
    // Without the control the server has nothing more to page.
    if (!paged) return fail(ld, LDAP_PARAM_ERROR);
    BerElement *ber = ber_init(&paged->ldctl_value);
    if (!ber) return fail(ld, LDAP_NO_MEMORY);
    ber_int_t count = 0;
    struct berval *cookie = nullptr;
    ber_tag_t tag = ber_scanf(ber, "{iO}", &count, &cookie);
    ber_free(ber, 1);
    if (tag == LBER_DEFAULT) return fail(ld, LDAP_PARAM_ERROR);
    *countp = count;
    *cookiep = cookie;
    libldap_set_lderrno(ld, LDAP_SUCCESS, nullptr);
    return LDAP_SUCCESS;
}

}  // extern "C"
