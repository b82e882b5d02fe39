// The search filter compiler on any text. What compiles must be exactly one
// well-formed BER element, and the partly written filter of a refused text
// must still be a buffer the element can release.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keb/ldap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);  // NUL ends it early, as in C
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    if (!ber) return 0;
    int rc = libldap_filter_put(ber, text.c_str());
    if (rc == 0) {
        if (ber->ber_sos) abort();  // every element opened was closed
        struct berval *flat = nullptr;
        if (ber_flatten(ber, &flat) != 0) abort();
        BerElement *r = ber_init(flat);
        ber_len_t len;
        if (!r || ber_skip_tag(r, &len) == LBER_DEFAULT ||
            r->ber_end - r->ber_ptr != ptrdiff_t(len))
            abort();
        ber_free(r, 1);
        ber_bvfree(flat);
    } else if (rc != -1) {
        abort();
    }
    ber_free(ber, 1);
    return 0;
}
