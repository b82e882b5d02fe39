// What a password server (or anybody who can send a datagram from its
// address) reaches in the set-password client, and what a KDC's error data
// reaches in the salt suggestion. The first input byte picks the reply
// parser (0) or the METHOD-DATA salt reader (1). Nothing may crash, and a
// reply may only count as a success through the AP-REP road, which a random
// input cannot authenticate.
#include "krb5_additions.h"  // first: Heimdal's ASN.1 codecs as C

#include <cstdint>
#include <cstdlib>

#include "keb/kebkrb5.h"

namespace {

struct State {
    krb5_context ctx = nullptr;
    krb5_auth_context ac = nullptr;
    State() {
        if (krb5_init_context(&ctx) || krb5_auth_con_init(ctx, &ac)) std::abort();
        krb5_keyblock key;
        if (krb5_generate_random_keyblock(ctx, ETYPE_AES256_CTS_HMAC_SHA1_96, &key)) std::abort();
        krb5_auth_con_setkey(ctx, ac, &key);
        krb5_free_keyblock_contents(ctx, &key);
        krb5_auth_con_setflags(ctx, ac, KRB5_AUTH_CONTEXT_DO_SEQUENCE);
        krb5_set_warn_dest(ctx, nullptr);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static State s;
    if (size < 1) return 0;
    const uint8_t *p = data + 1;
    size_t n = size - 1;
    if (data[0] == 0) {
        int code = -1;
        krb5_data text;
        krb5_data_zero(&text);
        krb5_error_code ret = keb::process_setpw_reply(s.ctx, s.ac, p, n, &code, &text);
        if (ret == 0 && code == KEB_KPASSWD_SUCCESS) std::abort();
        krb5_data_free(&text);
    } else {
        keb::salts_from_method_data(p, n);
    }
    return 0;
}
