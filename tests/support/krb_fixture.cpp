/*
 * Supplies Kerberos tests with a private configuration, encoded KDC reply parts and a forged
 * service ticket. The reply builders nest: etype_info2() or etype_info() output can be one padata
 * value for method_data(), whose output can in turn be the e_data of kdc_error(). as_req_padata()
 * goes the other way and takes a client's request apart. Library failures surface as exceptions
 * through check(), except in as_req_padata(), where undecodable bytes give an empty list.
 */
#include "krb_fixture.h"

#include <stdlib.h>

#include <ctime>
#include <stdexcept>

#include "keb/kebkrb5.h"

namespace keb::test {

namespace {

void check(krb5_error_code ret, const char *what) {
    if (ret) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(ret));
}

Bytes to_bytes(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    return Bytes(b, b + n);
}

}  // namespace

// KRB5_CONFIG belongs to the whole process, so a context meant to use this text has to be made
// while the object lives. had_old_ tells an unset variable from one set to an empty value, so that
// the destructor can bring back either; nested objects must therefore end in reverse order.
KrbConfig::KrbConfig(const std::string &text) {
    dir_.write("krb5.conf", text);
    if (const char *old = getenv("KRB5_CONFIG")) {
        had_old_ = true;
        old_ = old;
    }
    setenv("KRB5_CONFIG", path().c_str(), 1);
}

KrbConfig::~KrbConfig() {
    if (had_old_)
        setenv("KRB5_CONFIG", old_.c_str(), 1);
    else
        unsetenv("KRB5_CONFIG");
}

KebContext::KebContext() { check(keb_krb5_init_context(&ctx_), "keb_krb5_init_context"); }
KebContext::~KebContext() { keb_krb5_free_context(ctx_); }

std::string krb_message(krb5_context ctx, krb5_error_code code) {
    return krb_error_text(ctx, code);
}

Bytes kdc_error(krb5_context ctx, krb5_error_code code, const Bytes *e_data, const char *realm) {
    KrbPrincipal server(ctx);
    check(krb5_make_principal(ctx, server.out(), realm, "krbtgt", realm, nullptr),
          "make_principal");
    krb5_data ed{e_data ? e_data->size() : 0,
                 e_data ? const_cast<uint8_t *>(e_data->data()) : nullptr};
    KrbData out;
    check(krb5_mk_error(ctx, code, nullptr, e_data ? &ed : nullptr, nullptr, server.get(), nullptr,
                        nullptr, out.get()),
          "krb5_mk_error");
    return to_bytes(out.data(), out.size());
}

Bytes method_data(const std::vector<std::pair<int, Bytes>> &padata) {
    // The items only point into padata, so nothing here is freed and padata must stay unchanged
    // until the encoding is done.
    std::vector<PA_DATA> items(padata.size());
    for (size_t i = 0; i < padata.size(); ++i) {
        items[i].padata_type = PADATA_TYPE(padata[i].first);
        items[i].padata_value.length = padata[i].second.size();
        items[i].padata_value.data = const_cast<uint8_t *>(padata[i].second.data());
    }
    METHOD_DATA md{unsigned(items.size()), items.data()};
    size_t len = length_METHOD_DATA(&md), size = 0;
    Bytes out(len);
    // The DER encoder writes from the end backwards, so it gets the address of the last byte: with
    // len 10 it starts at out[9] and finishes at out[0].
    check(encode_METHOD_DATA(out.data() + len - 1, len, &md, &size), "encode_METHOD_DATA");
    return out;
}

Bytes etype_info2(const std::vector<std::pair<krb5_enctype, std::string>> &entries) {
    std::vector<ETYPE_INFO2_ENTRY> items(entries.size());
    // Sized up front because each item keeps the address of its salts element, which a growing
    // vector could move. The salt is a C string here and so ends at its first NUL.
    std::vector<char *> salts(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        items[i].etype = entries[i].first;
        salts[i] = const_cast<char *>(entries[i].second.c_str());
        items[i].salt = &salts[i];
    }
    ETYPE_INFO2 info{unsigned(items.size()), items.data()};
    size_t len = length_ETYPE_INFO2(&info), size = 0;
    Bytes out(len);
    check(encode_ETYPE_INFO2(out.data() + len - 1, len, &info, &size), "encode_ETYPE_INFO2");
    return out;
}

Bytes etype_info(const std::vector<std::pair<krb5_enctype, std::string>> &entries) {
    std::vector<ETYPE_INFO_ENTRY> items(entries.size());
    // In this older form the salt is an octet string with its own length, so a NUL inside it is
    // kept.
    std::vector<heim_octet_string> salts(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        items[i].etype = entries[i].first;
        salts[i].length = entries[i].second.size();
        salts[i].data = const_cast<char *>(entries[i].second.data());
        items[i].salt = &salts[i];
    }
    ETYPE_INFO info{unsigned(items.size()), items.data()};
    size_t len = length_ETYPE_INFO(&info), size = 0;
    Bytes out(len);
    check(encode_ETYPE_INFO(out.data() + len - 1, len, &info, &size), "encode_ETYPE_INFO");
    return out;
}

std::vector<std::pair<int, Bytes>> as_req_padata(const Bytes &request) {
    std::vector<std::pair<int, Bytes>> out;
    AS_REQ req{};
    size_t used = 0;
    if (decode_AS_REQ(request.data(), request.size(), &req, &used) != 0) return out;
    // The padata field is optional, hence the null test. Its bytes are copied out because
    // free_AS_REQ releases the decoded ones.
    if (req.padata)
        for (unsigned i = 0; i < req.padata->len; ++i)
            out.emplace_back(int(req.padata->val[i].padata_type),
                             to_bytes(req.padata->val[i].padata_value.data,
                                      req.padata->val[i].padata_value.length));
    free_AS_REQ(&req);
    return out;
}

void forge_ticket(krb5_context ctx, krb5_ccache ccache, krb5_const_principal client,
                  krb5_const_principal server, const krb5_keyblock &service_key) {
    KrbKeyblock session(ctx);
    check(krb5_generate_random_keyblock(ctx, ETYPE_AES256_CTS_HMAC_SHA1_96, session.get()),
          "random key");
    time_t now = time(nullptr);

    EncTicketPart part{};
    part.flags.initial = 1;
    // The key, realm and name are borrowed from session and client, so part must not be handed to
    // a free function.
    part.key = *session.get();
    part.crealm = client->realm;
    part.cname = client->name;
    part.transited.tr_type = 0;
    part.authtime = now;
    part.endtime = now + 3600;
    size_t len = length_EncTicketPart(&part), size = 0;
    Bytes plain(len);
    check(encode_EncTicketPart(plain.data() + len - 1, len, &part, &size), "encode_EncTicketPart");

    krb5_crypto crypto = nullptr;
    check(krb5_crypto_init(ctx, &service_key, ETYPE_NULL, &crypto), "crypto_init");
    Ticket t{};
    t.tkt_vno = 5;
    t.realm = server->realm;
    t.sname = server->name;
    krb5_error_code ret = krb5_encrypt_EncryptedData(ctx, crypto, KRB5_KU_TICKET, plain.data(),
                                                     plain.size(), 1, &t.enc_part);
    // Released before the result is checked, so that a throw does not leak crypto; enc_part is
    // treated the same way after encode_Ticket.
    krb5_crypto_destroy(ctx, crypto);
    check(ret, "encrypt ticket");
    len = length_Ticket(&t);
    Bytes ticket(len);
    ret = encode_Ticket(ticket.data() + len - 1, len, &t, &size);
    free_EncryptedData(&t.enc_part);
    check(ret, "encode_Ticket");

    // The client's side of the ticket repeats the session key and times sealed inside it, since an
    // AP-REQ made with another key would not match what the server decrypts.
    KrbCreds creds(ctx);
    check(krb5_copy_principal(ctx, client, &creds->client), "copy client");
    check(krb5_copy_principal(ctx, server, &creds->server), "copy server");
    check(krb5_copy_keyblock_contents(ctx, session.get(), &creds->session), "copy key");
    creds->times.authtime = now;
    creds->times.starttime = now;
    creds->times.endtime = now + 3600;
    creds->flags.b.initial = 1;
    check(krb5_data_copy(&creds->ticket, ticket.data(), ticket.size()), "copy ticket");
    // Initialising empties the cache and sets its principal, so it has to come before the store.
    check(krb5_cc_initialize(ctx, ccache, const_cast<krb5_principal>(client)), "cc_initialize");
    check(krb5_cc_store_cred(ctx, ccache, creds.get()), "cc_store_cred");
}

}  // namespace keb::test
