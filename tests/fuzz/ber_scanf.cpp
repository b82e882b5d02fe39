// What a directory server's reply reaches: ber_scanf and the element
// readers over one received message. The message is taken apart the way
// the operations read responses (result, bind credentials, referrals,
// entries with their values, response controls); then the first input octet
// picks one of several multi-letter formats, so that the clean-up of a
// failed ber_scanf runs over every allocating letter. Values decoded in
// place work on an exact-size copy, where a write past the data shows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "keb/ldap.h"

namespace {

struct Record {
    int other;
    struct berval bv;
};

void free_w(struct berval *w) {
    if (!w) return;
    for (struct berval *p = w; p->bv_val; ++p) free(p->bv_val);
    free(w);
}

// LDAPMessage ::= SEQUENCE { messageID, protocolOp, controls [0] OPTIONAL }
void decode_response(BerElement *ber) {
    ber_int_t id;
    ber_tag_t op;
    if (ber_scanf(ber, "{it", &id, &op) == LBER_DEFAULT) return;
    switch (op) {
    case 0x64: {  // SearchResultEntry: DN, then attributes with values
        char *dn = nullptr;
        if (ber_scanf(ber, "{a", &dn) == LBER_DEFAULT) return;
        free(dn);
        ber_len_t len;
        char *last;
        for (ber_tag_t t = ber_first_element(ber, &len, &last); t != LBER_DEFAULT;
             t = ber_next_element(ber, &len, last)) {
            char *name = nullptr;
            struct berval **vals = nullptr;
            if (ber_scanf(ber, "{a[V]}", &name, &vals) == LBER_DEFAULT) return;
            free(name);
            ber_bvecfree(vals);
        }
        break;
    }
    case 0x73: {  // SearchResultReference
        char **urls = nullptr;
        if (ber_scanf(ber, "{v", &urls) == LBER_DEFAULT) return;
        ber_memvfree(reinterpret_cast<void **>(urls));
        break;
    }
    default: {  // an LDAPResult, perhaps with referrals and bind credentials
        ber_int_t code;
        char *matched = nullptr, *text = nullptr;
        if (ber_scanf(ber, "{iaa", &code, &matched, &text) == LBER_DEFAULT) return;
        free(matched);
        free(text);
        ber_len_t len;
        if (ber_peek_tag(ber, &len) == 0xA3) {
            char **refs = nullptr;
            if (ber_scanf(ber, "v", &refs) == LBER_DEFAULT) return;
            ber_memvfree(reinterpret_cast<void **>(refs));
        }
        if (ber_peek_tag(ber, &len) == 0x87) {
            struct berval *cred = nullptr;
            if (ber_scanf(ber, "O}", &cred) == LBER_DEFAULT) return;
            ber_bvfree(cred);
        }
        break;
    }
    }
    LDAPControl **ctrls = nullptr;
    if (libldap_controls_get(ber, &ctrls) == 0) ldap_controls_free(ctrls);
}

void decode_format(BerElement *ber, uint8_t which) {
    ber_int_t i = 0, b = 0;
    ber_tag_t tag = 0;
    ber_len_t len = 0, bits = 0, size = 0, count = 0;
    char *a = nullptr, *a2 = nullptr, *bitbytes = nullptr, **v = nullptr, buf[64];
    struct berval o = {0, nullptr}, *O = nullptr, **V = nullptr, *W = nullptr, m;
    void *M = nullptr;
    size = sizeof buf;
    count = sizeof(Record);
    ber_len_t offset = offsetof(Record, bv);
    ber_tag_t rc = LBER_DEFAULT;
    switch (which % 8) {
    case 0:
        rc = ber_scanf(ber, "{iaoOBvVWM}", &i, &a, &o, &O, &bitbytes, &bits, &v, &V, &W, &M, &count,
                       offset);
        break;
    case 1:
        rc = ber_scanf(ber, "{tlxTbnsm", &tag, &len, &tag, &b, buf, &size, &m);
        break;
    case 2:
        rc = ber_scanf(ber, "[V]{W}[v]", &V, &W, &v);
        break;
    case 3:
        rc = ber_scanf(ber, "{M}", &M, &count, offset);
        break;
    case 4:
        rc = ber_scanf(ber, "{eaa{v}O", &i, &a, &a2, &v, &O);
        break;
    case 5:
        rc = ber_scanf(ber, "{{{{{{aB}}}}}}", &a, &bitbytes, &bits);
        break;
    case 6:
        rc = ber_scanf(ber, "xxxxmmmmi", &m, &m, &m, &m, &i);
        break;
    default:
        rc = ber_scanf(ber, "{iOVaW", &i, &O, &V, &a, &W);
        break;
    }
    (void)rc;
    // On failure ber_scanf has freed these and set them to NULL already.
    free(a);
    free(a2);
    free(o.bv_val);
    ber_bvfree(O);
    free(bitbytes);
    ber_memvfree(reinterpret_cast<void **>(v));
    ber_bvecfree(V);
    free_w(W);
    free(M);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    uint8_t which = data[0];
    struct berval bv = {ber_len_t(size - 1),
                        reinterpret_cast<char *>(const_cast<uint8_t *>(data + 1))};

    if (BerElement *ber = ber_init(&bv)) {
        decode_response(ber);
        ber_free(ber, 1);
    }
    if (BerElement *ber = ber_init(&bv)) {
        decode_format(ber, which);
        ber_free(ber, 1);
    }
    // In place over borrowed bytes of exactly the input's size.
    char *exact = static_cast<char *>(malloc(bv.bv_len ? bv.bv_len : 1));
    if (!exact) return 0;
    if (bv.bv_len) memcpy(exact, bv.bv_val, bv.bv_len);
    struct berval borrowed = {bv.bv_len, exact};
    if (BerElement *ber = ber_init_no_copy(&borrowed)) {
        decode_format(ber, which);
        ber_free(ber, 0);
    }
    free(exact);
    return 0;
}
