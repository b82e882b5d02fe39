// Message queues of an LDAP handle: encoded requests become wire buffers
// (GSS frames once a security layer is installed), wait in the send queue and
// are pushed; responses are read message by message, or frame by frame and
// unwrapped, kept in the receive list and handed out by message id through
// ldap_result.
//
// With a security layer the unwrapped octets are a byte stream, as SASL
// defines it: a peer may cut its output into wrap tokens anywhere (Samba cuts
// at 64 KiB), so one message can span tokens and one token can hold several
// messages, in any definite BER length form. What we send is cut into tokens
// no larger than the maximum the server announced, since a conforming server
// drops a larger frame.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "keb/ldap.h"
#include "keb_internal/bytes.h"
#include "keb_internal/clock.h"
#include "keb_internal/heimdal_owners.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/owners.h"
#include "keb_internal/secret.h"
#include "ldap_private.h"

namespace keb::ldap {
namespace {

// ------------------------------------------------------------ pending ids

bool is_pending(const LDAP *ld, int32_t id) {
    for (size_t i = 0; i < ld->ld_pending_count; ++i)
        if (ld->ld_pending[i] == id) return true;
    return false;
}

bool add_pending(LDAP *ld, int32_t id) {
    if (is_pending(ld, id)) return true;
    if (ld->ld_pending_count == ld->ld_pending_cap) {
        size_t cap = ld->ld_pending_cap ? ld->ld_pending_cap * 2 : 8;
        auto *p = static_cast<int32_t *>(std::realloc(ld->ld_pending, cap * sizeof(int32_t)));
        if (!p) return false;
        ld->ld_pending = p;
        ld->ld_pending_cap = cap;
    }
    ld->ld_pending[ld->ld_pending_count++] = id;
    return true;
}

void remove_pending(LDAP *ld, int32_t id) {
    for (size_t i = 0; i < ld->ld_pending_count; ++i) {
        if (ld->ld_pending[i] == id) {
            ld->ld_pending[i] = ld->ld_pending[--ld->ld_pending_count];
            return;
        }
    }
}

// ------------------------------------------------------------------ lists

void append(LDAPMessage *&first, LDAPMessage *&last, LDAPMessage *m) {
    m->lm_next = nullptr;
    m->lm_prev = last;
    if (last)
        last->lm_next = m;
    else
        first = m;
    last = m;
}

void unlink(LDAPMessage *&first, LDAPMessage *&last, LDAPMessage *m) {
    if (m->lm_prev)
        m->lm_prev->lm_next = m->lm_next;
    else
        first = m->lm_next;
    if (m->lm_next)
        m->lm_next->lm_prev = m->lm_prev;
    else
        last = m->lm_prev;
    m->lm_next = m->lm_prev = nullptr;
}

void stream_consume(LDAP *ld, size_t n);

size_t queued_octets(const LDAPMessage *m) {
    const BerElement *ber = m->lm_ber;
    return ber && ber->ber_end > ber->ber_buf ? size_t(ber->ber_end - ber->ber_buf) : 0;
}

LDAPMessage *take_received(LDAP *ld, int32_t msgid) {
    for (LDAPMessage *m = ld->ld_recv_first; m; m = m->lm_next) {
        if (m->lm_msgid == msgid) {
            unlink(ld->ld_recv_first, ld->ld_recv_last, m);
            if (ld->ld_recv_count) --ld->ld_recv_count;
            size_t octets = queued_octets(m);
            ld->ld_recv_octets -= std::min(ld->ld_recv_octets, octets);
            return m;
        }
    }
    return nullptr;
}

// Gives up the connection and everything queued on it: what the server sent
// can no longer be trusted to line up with what was asked.
void drop_connection(LDAP *ld) {
    libldap_disconnect(ld);
    while (LDAPMessage *m = ld->ld_recv_first) {
        unlink(ld->ld_recv_first, ld->ld_recv_last, m);
        libldap_message_free(m);
    }
    ld->ld_recv_count = 0;
    ld->ld_recv_octets = 0;
    libldap_message_free(ld->ld_receiving);
    ld->ld_receiving = nullptr;
    ld->ld_pending_count = 0;
    stream_consume(ld, ld->ld_stream_len);
}

// ------------------------------------------------------------ sealed stream

bool stream_append(LDAP *ld, const void *p, size_t n) {
    if (n == 0) return true;
    if (n > SIZE_MAX - ld->ld_stream_len) return false;
    size_t need = ld->ld_stream_len + n;
    if (need > ld->ld_stream_cap) {
        // Exactly what is needed, in 4 KiB steps: the stream holds one token
        // and a message's tail at most, and doubling would overshoot.
        size_t cap = (need + 4095) & ~size_t(4095);
        // Grow by hand rather than realloc, so no unwiped copy is left behind.
        auto *q = static_cast<unsigned char *>(std::malloc(cap));
        if (!q) return false;
        if (ld->ld_stream_len) std::memcpy(q, ld->ld_stream, ld->ld_stream_len);
        wipe(ld->ld_stream, ld->ld_stream_cap);
        std::free(ld->ld_stream);
        ld->ld_stream = q;
        ld->ld_stream_cap = cap;
    }
    std::memcpy(ld->ld_stream + ld->ld_stream_len, p, n);
    ld->ld_stream_len = need;
    return true;
}

void stream_consume(LDAP *ld, size_t n) {
    size_t rest = ld->ld_stream_len - n;
    if (rest) std::memmove(ld->ld_stream, ld->ld_stream + n, rest);
    wipe(ld->ld_stream + rest, n);
    ld->ld_stream_len = rest;
}

// Whole-second budget helpers for the C entry points.
struct SecondsBudget {
    explicit SecondsBudget(int *s) : seconds(s), deadline(deadline_from_seconds(s)) {}
    ~SecondsBudget() { seconds_from_deadline(deadline, seconds); }
    int *seconds;
    Deadline deadline;
};

}  // namespace

Deadline deadline_from_timeval(const struct timeval *tv) {
    if (!tv) return Deadline::never();
    int64_t ms = int64_t(tv->tv_sec) * 1000 + (int64_t(tv->tv_usec) + 999) / 1000;
    return Deadline::after_ms(ms > 0 ? ms : 0);
}

void timeval_from_deadline(const Deadline &d, bool timed_out, struct timeval *tv) {
    if (!tv || d.unlimited()) return;
    int ms = d.poll_ms();
    if (timed_out || ms <= 0) {
        tv->tv_sec = 0;
        tv->tv_usec = 0;
        return;
    }
    tv->tv_sec = ms / 1000;
    tv->tv_usec = (ms % 1000) * 1000;
}

int message_send(LDAP *ld, int msgid, int wrapped, BerPtr ber, const Deadline &deadline) {
    int rc = connect_until(ld, deadline);
    if (rc != LDAP_SUCCESS) return rc;
    MessagePtr m(libldap_message_create(msgid, wrapped));
    if (!m) return LDAP_NO_MEMORY;
    rc = frame_request(&m->lm_buf, wrapped ? ld->ld_gss_ctx : GSS_C_NO_CONTEXT, ld->ld_sec_layer,
                       ber.get(), wrapped ? ld->ld_server_maxbuf : 0);
    if (rc != LDAP_SUCCESS) return rc;
    if (!add_pending(ld, msgid)) return LDAP_NO_MEMORY;
    m->lm_ber = ber.release();
    append(ld->ld_send_first, ld->ld_send_last, m.release());
    // A blocking handle finishes its push here; a non-blocking one pushes what
    // the socket takes and leaves the rest to ldap_result.
    ld->ld_sock.nonblocking = ld->ld_nonblocking ? 1 : 0;
    return message_send_list(ld, deadline);
}

int message_send_list(LDAP *ld, const Deadline &deadline) {
    for (;;) {
        int resume = 1;
        if (!ld->ld_sending) {
            if (!ld->ld_send_first) return LDAP_SUCCESS;
            ld->ld_sending = ld->ld_send_first;
            resume = 0;
        }
        // The buffer holds whole frames already (prefixes included).
        int rc = socket_send(&ld->ld_sock, &ld->ld_sending->lm_buf, resume, 0, deadline);
        if (rc != LDAP_SUCCESS) return rc;
        LDAPMessage *done = ld->ld_sending;
        ld->ld_sending = nullptr;
        unlink(ld->ld_send_first, ld->ld_send_last, done);
        libldap_message_free(done);
    }
}

// The bodies of libldap_message_add_to_recvlist and
// libldap_message_add_wrapped_to_recvlist, which own msg whatever the result.
int add_to_recvlist(LDAP *ld, MessagePtr msg, int msgid, int *found);
int add_wrapped_to_recvlist(LDAP *ld, MessagePtr msg, int msgid, int *found);

static int recv_list(LDAP *ld, int msgid, int wrapped, const Deadline &deadline) {
    for (;;) {
        int resume = 1;
        if (!ld->ld_receiving) {
            ld->ld_receiving = libldap_message_create(0, wrapped);
            if (!ld->ld_receiving) return LDAP_NO_MEMORY;
            resume = 0;
        }
        LDAPMessage *m = ld->ld_receiving;
        int rc = socket_recv(&ld->ld_sock, &m->lm_buf, resume, m->lm_wrapped, deadline,
                             ld->ld_max_incoming);
        // A time-out keeps the progress as "would block" does: the octets read
        // so far belong to the message, and dropping them would leave the next
        // read in the middle of it.
        if (rc == LDAP_BUSY || rc == LDAP_TIMEOUT) return rc;
        MessagePtr got(std::exchange(ld->ld_receiving, nullptr));
        if (rc != LDAP_SUCCESS) return rc;
        int found = 0;
        rc = got->lm_wrapped ? add_wrapped_to_recvlist(ld, std::move(got), msgid, &found)
                             : add_to_recvlist(ld, std::move(got), msgid, &found);
        if (rc != LDAP_SUCCESS) return rc;
        if (found) return LDAP_SUCCESS;
        // A peer that keeps sending messages nobody waits for must not hold
        // the caller past its time-out: poll reports such a socket ready for
        // ever, so the deadline is checked between messages too.
        if (deadline.expired()) return LDAP_TIMEOUT;
    }
}

int message_recv(LDAP *ld, int msgid, int wrapped, const Deadline &deadline, LDAPMessage **msg) {
    *msg = take_received(ld, msgid);
    if (*msg) return LDAP_SUCCESS;
    int rc = recv_list(ld, msgid, wrapped, deadline);
    if (rc != LDAP_SUCCESS) return rc;
    *msg = take_received(ld, msgid);
    return *msg ? LDAP_SUCCESS : LDAP_DECODING_ERROR;
}

int result_until(LDAP *ld, int msgid, const Deadline &deadline, LDAPMessage **res) {
    *res = nullptr;
    int rc = message_send_list(ld, deadline);
    if (rc != LDAP_SUCCESS && rc != LDAP_BUSY) return rc;
    int wrapped = msgid != ld->ld_bind_msgid && ld->ld_gss_ctx != GSS_C_NO_CONTEXT &&
                  ld->ld_sec_layer != LDAP_SEC_LAYER_NONE;
    rc = message_recv(ld, msgid, wrapped, deadline, res);
    if (rc != LDAP_SUCCESS) return rc;
    if (!is_intermediate_response((*res)->lm_msgtype)) remove_pending(ld, msgid);
    return LDAP_SUCCESS;
}

int stream_feed(LDAP *ld, const unsigned char *octets, size_t n, int msgid, int *found) {
    if (!stream_append(ld, octets, n)) return LDAP_NO_MEMORY;
    size_t off = 0;
    int rc = LDAP_SUCCESS;
    while (off < ld->ld_stream_len) {
        size_t header, len;
        int r = libldap_parse_ldap_message_length(ld->ld_stream + off, ld->ld_stream_len - off,
                                                  &header, &len);
        if (r > 0) break;  // the header continues in the next token
        if (r < 0) {
            rc = LDAP_DECODING_ERROR;
            break;
        }
        // Refused as soon as the header says so: the tail never grows past
        // the maximum while the rest of an oversized message comes in.
        if (len > ld->ld_max_incoming || header + len > ld->ld_max_incoming) {
            rc = LDAP_MESSAGE_TOO_LARGE;
            break;
        }
        if (header + len > ld->ld_stream_len - off) break;  // the rest comes later
        MessagePtr m(libldap_message_create(0, 0));
        struct berval bv;
        bv.bv_len = ber_len_t(header + len);
        bv.bv_val = reinterpret_cast<char *>(ld->ld_stream + off);
        if (!m || ldapbuffer_init_from_berval(&m->lm_buf, GSS_C_NO_CONTEXT, 0, &bv) != 0) {
            rc = LDAP_NO_MEMORY;
            break;
        }
        off += header + len;
        int f = 0;
        rc = add_to_recvlist(ld, std::move(m), msgid, &f);
        if (f) *found = 1;
        if (rc != LDAP_SUCCESS) break;
    }
    // After a bad message the stream cannot be resynchronised: drop it all.
    stream_consume(ld, rc == LDAP_SUCCESS ? off : ld->ld_stream_len);
    return rc;
}

int add_to_recvlist(LDAP *ld, MessagePtr msg, int msgid, int *found) {
    struct berval bv;
    bv.bv_len = ber_len_t(msg->lm_buf.end - msg->lm_buf.start);
    bv.bv_val = reinterpret_cast<char *>(msg->lm_buf.start);
    msg->lm_ber = ber_init(&bv);
    // The element holds its own copy; the wire octets are not needed again.
    ldapbuffer_deinit(&msg->lm_buf);
    if (!msg->lm_ber) return LDAP_NO_MEMORY;
    // Only a response's operation tag may reach ldap_result, whose result
    // is the tag: 0, 51 (busy) or a negative number would read as a
    // time-out, "would block" or a failure.
    if (libldap_parse_msgid_and_protoop(msg.get()) != LDAP_SUCCESS ||
        !is_response_tag(msg->lm_msgtype))
        return LDAP_DECODING_ERROR;
    // Nobody waits for this id (any more): a response to a request that was
    // answered in full or given up, or an unsolicited notification.
    if (!is_pending(ld, msg->lm_msgid)) return LDAP_SUCCESS;
    size_t octets = queued_octets(msg.get());
    if (ld->ld_recv_count >= LDAP_MAX_QUEUED_RESPONSES ||
        octets > LDAP_MAX_QUEUED_OCTETS - ld->ld_recv_octets) {
        msg.reset();
        drop_connection(ld);
        return record_error(ld, LDAP_SERVER_DOWN);
    }
    if (msg->lm_msgid == msgid) *found = 1;
    append(ld->ld_recv_first, ld->ld_recv_last, msg.release());
    ++ld->ld_recv_count;
    ld->ld_recv_octets += octets;
    return LDAP_SUCCESS;
}

int add_wrapped_to_recvlist(LDAP *ld, MessagePtr msg, int msgid, int *found) {
    // Unwrapped straight into the stream's input, without the copy that
    // ldapgss_unwrap hands out: a page arrives as many 64 KiB tokens.
    OM_uint32 minor;
    gss_buffer_desc token;
    token.length = size_t(msg->lm_buf.end - msg->lm_buf.start);
    token.value = msg->lm_buf.start;
    int conf_state = 0;
    gss_qop_t qop = 0;
    GssBuffer plain;
    plain.set_secret();
    OM_uint32 major = gss_unwrap(&minor, ld->ld_gss_ctx, &token, plain.get(), &conf_state, &qop);
    msg.reset();
    if (major != GSS_S_COMPLETE) return LDAP_DECODING_ERROR;
    // Once sealing was agreed, a token that is only signed is a downgrade
    // (whoever can change the stream could read what follows).
    if ((ld->ld_sec_layer & LDAP_SEC_LAYER_CONFIDENTIALITY) && !conf_state)
        return LDAP_DECODING_ERROR;
    return stream_feed(ld, static_cast<const unsigned char *>(plain.data()), plain.size(), msgid,
                       found);
}

int frame_request(ldapbuffer *buf, gss_ctx_id_t gss_ctx, unsigned char layer, BerElement *ber,
                  uint32_t max_token) {
    struct berval *flat = nullptr;
    if (ber_flatten(ber, &flat) != 0 || !flat) return LDAP_NO_MEMORY;
    // A request may carry a password (unicodePwd): wipe the flat copy.
    ScopeExit free_flat([&] {
        wipe(flat->bv_val, flat->bv_len);
        ber_bvfree(flat);
    });
    if (flat->bv_len == 0) return LDAP_ENCODING_ERROR;
    if (gss_ctx == GSS_C_NO_CONTEXT) {
        int rc = ldapbuffer_init(buf, flat->bv_len);
        if (rc != LDAP_SUCCESS) return rc;
        std::memcpy(buf->start, flat->bv_val, flat->bv_len);
        return LDAP_SUCCESS;
    }

    // Largest plaintext whose token fits the server's maximum.
    size_t piece = flat->bv_len;
    if (max_token) {
        OM_uint32 minor, max_in = 0;
        int conf = (layer & LDAP_SEC_LAYER_CONFIDENTIALITY) ? 1 : 0;
        if (gss_wrap_size_limit(&minor, gss_ctx, conf, GSS_C_QOP_DEFAULT, max_token, &max_in) !=
                GSS_S_COMPLETE ||
            max_in == 0)
            return LDAP_ENCODING_ERROR;
        if (max_in < piece) piece = max_in;
    }
    ByteWriter frames;
    for (size_t off = 0; off < flat->bv_len; off += piece) {
        struct berval in, token = {0, nullptr};
        in.bv_len = ber_len_t(std::min(piece, size_t(flat->bv_len) - off));
        in.bv_val = flat->bv_val + off;
        int rc = ldapgss_wrap(gss_ctx, layer, &in, &token);
        if (rc != LDAP_SUCCESS) return rc;
        UniqueMalloc<char> owned(token.bv_val);
        frames.put_be32(token.bv_len);
        frames.put_bytes(token.bv_val, token.bv_len);
    }
    int rc = ldapbuffer_init(buf, frames.size());
    if (rc != LDAP_SUCCESS) return rc;
    std::memcpy(buf->start, frames.data(), frames.size());
    return LDAP_SUCCESS;
}

}  // namespace keb::ldap

using namespace keb;
using namespace keb::ldap;

extern "C" {

LDAPMessage *libldap_message_create(int msgid, int wrapped) {
    auto *m = static_cast<LDAPMessage *>(std::calloc(1, sizeof(LDAPMessage)));
    if (!m) return nullptr;
    m->lm_magic = LDAP_MAGIC;
    m->lm_msgid = msgid;
    m->lm_wrapped = wrapped ? 1 : 0;
    return m;
}

LDAPMessage *libldap_message_create_from_ber(LDAP *ld, int msgid, BerElement *ber, int wrapped) {
    if (!libldap_is_valid(ld) || !ber) return nullptr;
    MessagePtr m(libldap_message_create(msgid, wrapped));
    if (!m) return nullptr;
    int rc = guard_with(LDAP_NO_MEMORY, LDAP_ENCODING_ERROR, [&] {
        return frame_request(&m->lm_buf, wrapped ? ld->ld_gss_ctx : GSS_C_NO_CONTEXT,
                             ld->ld_sec_layer, ber, wrapped ? ld->ld_server_maxbuf : 0);
    });
    if (rc != LDAP_SUCCESS) return nullptr;
    m->lm_ber = ber;
    return m.release();
}

int libldap_message_send(LDAP *ld, int msgid, int wrapped, BerElement *ber) {
    BerPtr owned(ber);
    if (!libldap_is_valid(ld) || !ber) return LDAP_PARAM_ERROR;
    return guard(ld, LDAP_ENCODING_ERROR, [&] {
        return message_send(ld, msgid, wrapped, std::move(owned), Deadline::never());
    });
}

int libldap_message_send_list(LDAP *ld, int *seconds) {
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    SecondsBudget b(seconds);
    return message_send_list(ld, b.deadline);
}

int libldap_message_recv_list(LDAP *ld, int msgid, int wrapped, int *seconds) {
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    SecondsBudget b(seconds);
    return recv_list(ld, msgid, wrapped, b.deadline);
}

int libldap_message_recv(LDAP *ld, int msgid, int wrapped, int *seconds, LDAPMessage **msg) {
    if (!libldap_is_valid(ld) || !msg) return LDAP_PARAM_ERROR;
    SecondsBudget b(seconds);
    return message_recv(ld, msgid, wrapped, b.deadline, msg);
}

int libldap_message_add_to_recvlist(LDAP *ld, LDAPMessage *msg, int msgid, int *found) {
    MessagePtr owned(msg);
    if (!libldap_is_valid(ld) || !msg || !found) return LDAP_PARAM_ERROR;
    return add_to_recvlist(ld, std::move(owned), msgid, found);
}

int libldap_message_add_wrapped_to_recvlist(LDAP *ld, LDAPMessage *msg, int msgid, int *found) {
    MessagePtr owned(msg);
    if (!libldap_is_valid(ld) || !msg || !found) return LDAP_PARAM_ERROR;
    return add_wrapped_to_recvlist(ld, std::move(owned), msgid, found);
}

void libldap_message_free(LDAPMessage *msg) {
    if (!msg) return;
    ldapbuffer_deinit(&msg->lm_buf);
    if (msg->lm_ber) ber_free(msg->lm_ber, 1);
    msg->lm_magic = 0;
    std::free(msg);
}

int ldap_msgfree(LDAPMessage *msg) {
    if (!msg || msg->lm_magic != LDAP_MAGIC) return LDAP_PARAM_ERROR;
    int rc = libldap_parse_msgid_and_protoop(msg) == LDAP_SUCCESS ? int(msg->lm_msgtype)
                                                                  : LDAP_DECODING_ERROR;
    libldap_message_free(msg);
    return rc;
}

int libldap_parse_msgid_and_protoop(LDAPMessage *msg) {
    if (!msg || !msg->lm_ber) return LDAP_DECODING_ERROR;
    BerElement *ber = msg->lm_ber;
    ber->ber_ptr = ber->ber_buf;
    ber->ber_tag = ber->ber_ptr < ber->ber_end ? ber_tag_t(uint8_t(*ber->ber_ptr)) : LBER_DEFAULT;
    ber_int_t id = 0;
    ber_tag_t tag = LBER_DEFAULT;
    if (ber_scanf(ber, "{it", &id, &tag) == LBER_ERROR || tag == LBER_DEFAULT)
        return LDAP_DECODING_ERROR;
    msg->lm_msgid = id;
    msg->lm_msgtype = tag;
    return LDAP_SUCCESS;
}

int libldap_parse_ldap_message_length(const unsigned char *octets, size_t n, size_t *header,
                                      size_t *len) {
    if (!octets || !header || !len) return -1;
    if (n < 1) return 1;
    if (octets[0] != 0x30) return -1;
    keb::ByteReader r(octets, n);
    keb::TlvHeader t;
    switch (keb::read_tlv_header(r, keb::kLdapBer, t)) {
    case keb::Tlv::ok:
        *header = t.size;
        *len = t.length;
        return 0;
    case keb::Tlv::truncated:
        return 1;
    default:
        return -1;
    }
}

int libldap_forget_msgid(LDAP *ld, int msgid) {
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    remove_pending(ld, msgid);
    while (LDAPMessage *m = take_received(ld, msgid)) libldap_message_free(m);
    return LDAP_SUCCESS;
}

int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **res) {
    if (!libldap_is_valid(ld)) return -1;
    if (!res) {
        record_error(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    *res = nullptr;
    if (all) {
        record_error(ld, LDAP_NOT_SUPPORTED);
        return -1;
    }
    if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0 ||
                    (timeout->tv_sec == 0 && timeout->tv_usec == 0))) {
        record_error(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    Deadline deadline = deadline_from_timeval(timeout);
    int rc = guard(ld, LDAP_DECODING_ERROR, [&] { return result_until(ld, msgid, deadline, res); });
    timeval_from_deadline(deadline, rc == LDAP_TIMEOUT, timeout);
    record_error(ld, rc);
    switch (rc) {
    case LDAP_SUCCESS:
        return int((*res)->lm_msgtype);
    case LDAP_BUSY:
        return LDAP_BUSY;
    case LDAP_TIMEOUT:
        return 0;
    default:
        return -1;
    }
}

int ldapbuffer_init_from_BerElement(ldapbuffer *buf, gss_ctx_id_t gss_ctx, unsigned char layer,
                                    BerElement *ber, uint32_t max_token) {
    if (!buf || !ber) return LDAP_PARAM_ERROR;
    return guard_with(LDAP_NO_MEMORY, LDAP_ENCODING_ERROR,
                      [&] { return frame_request(buf, gss_ctx, layer, ber, max_token); });
}

int ldapgss_wrap(gss_ctx_id_t gss_ctx, unsigned char layer, const struct berval *in,
                 struct berval *out) {
    if (!in || !out) return LDAP_PARAM_ERROR;
    OM_uint32 minor;
    gss_buffer_desc plain;
    plain.length = in->bv_len;
    plain.value = in->bv_val;
    int conf_req = (layer & LDAP_SEC_LAYER_CONFIDENTIALITY) ? 1 : 0, conf_state = 0;
    GssBuffer token;
    if (gss_wrap(&minor, gss_ctx, conf_req, GSS_C_QOP_DEFAULT, &plain, &conf_state, token.get()) !=
        GSS_S_COMPLETE)
        return LDAP_ENCODING_ERROR;
    // A sealed layer that would send in the clear is a failure, not a fallback.
    if (conf_req && !conf_state) return LDAP_ENCODING_ERROR;
    out->bv_val = static_cast<char *>(std::malloc(token.size() + 1));
    if (!out->bv_val) return LDAP_NO_MEMORY;
    if (token.size()) std::memcpy(out->bv_val, token.data(), token.size());
    out->bv_val[token.size()] = '\0';
    out->bv_len = ber_len_t(token.size());
    return LDAP_SUCCESS;
}

int ldapgss_unwrap(gss_ctx_id_t gss_ctx, const struct berval *in, struct berval *out) {
    if (!in || !out) return LDAP_PARAM_ERROR;
    OM_uint32 minor;
    gss_buffer_desc token;
    token.length = in->bv_len;
    token.value = in->bv_val;
    int conf_state = 0;
    gss_qop_t qop = 0;
    GssBuffer plain;
    plain.set_secret();
    if (gss_unwrap(&minor, gss_ctx, &token, plain.get(), &conf_state, &qop) != GSS_S_COMPLETE)
        return LDAP_DECODING_ERROR;
    out->bv_val = static_cast<char *>(std::malloc(plain.size() + 1));
    if (!out->bv_val) return LDAP_NO_MEMORY;
    if (plain.size()) std::memcpy(out->bv_val, plain.data(), plain.size());
    out->bv_val[plain.size()] = '\0';
    out->bv_len = ber_len_t(plain.size());
    return LDAP_SUCCESS;
}

}  // extern "C"
