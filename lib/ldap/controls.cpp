// Request and response controls (RFC 4511 4.1.11).

#include <cstdlib>
#include <cstring>

#include "keb/ldap.h"

namespace {

// The controls of a message, after its protocol operation.
constexpr ber_tag_t kControlsTag = 0xA0;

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

}  // extern "C"
