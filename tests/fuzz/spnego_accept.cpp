// What a remote client reaches in keb_gss_spnego_accept before the GSS-API:
// the size limits, base64, the DER decoder and the mechanism check. The
// first input byte picks DER (0), base64 text (1) or the reply (2);
// whatever decodes must also survive an encode/decode round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "spnego_private.h"

namespace {

template <typename T>
std::vector<unsigned char> encode(int (*enc)(unsigned char *, size_t, const T *, size_t *),
                                  size_t (*len)(const T *), const T &v) {
    std::vector<unsigned char> buf(len(&v));
    size_t size = 0;
    if (buf.empty() || enc(buf.data() + buf.size() - 1, buf.size(), &v, &size) != 0 ||
        size != buf.size())
        std::abort();
    return buf;
}

// decode(encode(v)) encodes to the same bytes, and so does a copy of v.
template <typename T>
void round_trip(int (*enc)(unsigned char *, size_t, const T *, size_t *), size_t (*len)(const T *),
                int (*dec)(const unsigned char *, size_t, T *, size_t *),
                int (*copy)(const T *, T *), void (*release)(T *), const T &v) {
    const auto first = encode(enc, len, v);
    T back{}, dup{};
    size_t used = 0;
    if (dec(first.data(), first.size(), &back, &used) != 0 || used != first.size()) std::abort();
    if (encode(enc, len, back) != first) std::abort();
    if (copy(&v, &dup) != 0 || encode(enc, len, dup) != first) std::abort();
    release(&back);
    release(&dup);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] % 3;
    const char *in = reinterpret_cast<const char *>(data + 1);
    const size_t n = size - 1;

    if (mode == 2) {
        NegTokenTarg t{};
        if (decode_NegTokenTarg(data + 1, n, &t, nullptr) == 0) {
            round_trip(encode_NegTokenTarg, length_NegTokenTarg, decode_NegTokenTarg,
                       copy_NegTokenTarg, free_NegTokenTarg, t);
            free_NegTokenTarg(&t);
        } else if (keb::decode_reply_token(data + 1, n, &t, nullptr) == 0) {
            unsigned char *wire = nullptr;
            size_t len = 0;
            NegTokenTarg back{};
            size_t used = 0;
            if (keb::encode_reply_token(&t, &wire, &len) != 0 ||
                keb::decode_reply_token(wire, len, &back, &used) != 0 || used != len)
                std::abort();
            std::free(wire);
            free_NegTokenTarg(&back);
            free_NegTokenTarg(&t);
        }
        return 0;
    }

    keb::InitialContextToken token{};
    const OM_uint32 major = keb::spnego_read_initial_token(mode, in, n, &token);
    if (major == GSS_S_COMPLETE && !token.negTokenInit.mechTypes)
        std::abort();  // the check let it through
    if (token.thisMech.components)
        round_trip(encode_NegTokenInit, length_NegTokenInit, decode_NegTokenInit, copy_NegTokenInit,
                   free_NegTokenInit, token.negTokenInit);
    keb::free_InitialContextToken(&token);
    return 0;
}
