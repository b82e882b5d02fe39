// Client of the set-password protocol (RFC 3244): sets any principal's
// password with the caller's credentials, over UDP to the realm's password
// servers (port 464 of the domain controllers).
//
// Message layout (big-endian):
//   request: length(2) version 0xff80(2) AP-REQ length(2) AP-REQ KRB-PRIV
//            (the KRB-PRIV's user data is the DER ChangePasswdData)
//   reply:   length(2) version 0xff80 or 1(2) AP-REP length(2)
//            AP-REP KRB-PRIV{result code(2) result string}
//         or AP-REP length 0 and KRB-ERROR{e-data: result code(2) string}
#include "krb5_additions.h"  // first: it declares Heimdal's ASN.1 codecs as C
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "keb/kebkrb5.h"
#include "keb_internal/boundary.h"
#include "keb_internal/bytes.h"
#include "keb_internal/clock.h"
#include "keb_internal/owners.h"
#include "keb_internal/secret.h"

namespace keb {
namespace {

constexpr uint16_t kRequestVersion = 0xff80;
constexpr uint16_t kReplyVersionOld = 1;  // what RFC 3244 servers answer with
constexpr size_t kHeaderSize = 6;
constexpr size_t kMaxReply = 1024;

krb5_error_code data_from_text(krb5_data *d, const std::string &s) {
    if (!d) return 0;
    return krb5_data_copy(d, s.data(), s.size());
}

// The client's own verdict on a reply it cannot take apart: result code 1.
krb5_error_code client_result(int *result_code, krb5_data *result_string, const std::string &text) {
    *result_code = KEB_KPASSWD_MALFORMED;
    return data_from_text(result_string, text);
}

// Result code and text from "code(2) text" (KRB-PRIV user data or e-data).
krb5_error_code split_result(const void *p, size_t n, int *result_code, krb5_data *result_string) {
    ByteReader r(p, n);
    uint16_t code = 0;
    r.get_be16(code);
    *result_code = code;
    if (!result_string) return 0;
    return krb5_data_copy(result_string, r.cursor(), r.remaining());
}

}  // namespace

krb5_error_code encode_change_passwd_data(krb5_context context, const char *newpw,
                                          krb5_const_principal target, SecretBytes &out) {
    ChangePasswdDataMS cpd{};
    cpd.newpasswd.data = const_cast<char *>(newpw);
    cpd.newpasswd.length = std::strlen(newpw);
    cpd.targname = const_cast<PrincipalName *>(&target->name);
    cpd.targrealm = const_cast<Realm *>(&target->realm);
    size_t len = length_ChangePasswdDataMS(&cpd);
    out.resize(len);
    size_t size = 0;
    // Heimdal's encoders write backwards, ending at the given last byte.
    int ret = encode_ChangePasswdDataMS(out.data() + len - 1, len, &cpd, &size);
    if (ret == 0 && size != len) ret = ASN1_OVERFLOW;
    if (ret) krb5_set_error_message(context, ret, "encoding ChangePasswdData failed");
    return ret;
}

krb5_error_code build_setpw_request(krb5_context context, krb5_auth_context ac, krb5_creds *creds,
                                    const char *newpw, krb5_const_principal target,
                                    ByteWriter &msg) {
    KrbData ap_req;
    krb5_auth_context acp = ac;
    krb5_error_code ret = krb5_mk_req_extended(
        context, &acp, AP_OPTS_MUTUAL_REQUIRED | AP_OPTS_USE_SUBKEY, nullptr, creds, ap_req.get());
    if (ret) return ret;
    SecretBytes plain;
    ret = encode_change_passwd_data(context, newpw, target, plain);
    if (ret) return ret;
    krb5_data user{plain.size(), plain.data()};
    KrbData priv;
    ret = krb5_mk_priv(context, ac, &user, priv.get(), nullptr);
    if (ret) return ret;
    size_t total = kHeaderSize + ap_req.size() + priv.size();
    if (total > 0xffff || ap_req.size() > 0xffff) {
        krb5_set_error_message(context, KRB5KRB_ERR_FIELD_TOOLONG, "set-password request too long");
        return KRB5KRB_ERR_FIELD_TOOLONG;
    }
    msg.put_be16(uint16_t(total));
    msg.put_be16(kRequestVersion);
    msg.put_be16(uint16_t(ap_req.size()));
    msg.put_bytes(ap_req.data(), ap_req.size());
    msg.put_bytes(priv.data(), priv.size());
    return 0;
}

krb5_error_code process_setpw_reply(krb5_context context, krb5_auth_context ac, const uint8_t *buf,
                                    size_t len, int *result_code, krb5_data *result_string) {
    ByteReader r(buf, len);
    uint16_t reply_len = 0, version = 0, ap_rep_len = 0;
    if (len < kHeaderSize || !r.get_be16(reply_len) || reply_len != len)
        return client_result(result_code, result_string, "client: wrong len in reply");
    r.get_be16(version);
    if (version != kRequestVersion && version != kReplyVersionOld)
        return client_result(result_code, result_string,
                             "client: wrong version number (" + std::to_string(version) + ")");
    r.get_be16(ap_rep_len);
    ByteReader ap_rep;
    if (!r.get_sub(ap_rep_len, ap_rep)) return KEB_KPASSWD_NO_RESULT;

    if (ap_rep_len != 0) {
        // The only road to success: the AP-REP proves the server holds the
        // ticket's key, and the KRB-PRIV is sealed with the session's subkey.
        krb5_data rep{ap_rep.remaining(), const_cast<uint8_t *>(ap_rep.cursor())};
        KrbApRepPart part(context);
        krb5_error_code ret = krb5_rd_rep(context, ac, &rep, part.out());
        if (ret) return ret;
        krb5_data priv_in{r.remaining(), const_cast<uint8_t *>(r.cursor())};
        KrbData plain;
        ret = krb5_rd_priv(context, ac, &priv_in, plain.get(), nullptr);
        if (ret) return ret;
        if (plain.size() < 2)
            return client_result(result_code, result_string, "client: bad length in result");
        return split_result(plain.data(), plain.size(), result_code, result_string);
    }

    // A KRB-ERROR is not authenticated: anybody who can send a datagram from
    // the server's address can forge one. It may report a failure, never a
    // success.
    krb5_data err_in{r.remaining(), const_cast<uint8_t *>(r.cursor())};
    KrbError err(context);
    krb5_error_code ret = krb5_rd_error(context, &err_in, err.get());
    if (ret) return ret;
    const heim_octet_string *ed = err->e_data;
    if (!ed || ed->length < 2) {
        krb5_warnx(context, "too short e_data to print anything usable");
        return KEB_KPASSWD_NO_RESULT;
    }
    uint16_t code = 0;
    ByteReader(ed->data, ed->length).get_be16(code);
    if (code == KEB_KPASSWD_SUCCESS) {
        krb5_set_error_message(context, KEB_KPASSWD_NO_RESULT,
                               "set-password: unauthenticated reply claims success");
        return KEB_KPASSWD_NO_RESULT;
    }
    return split_result(ed->data, ed->length, result_code, result_string);
}

namespace {

bool is_network_error(int e) {
    switch (e) {
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
    case ENOPROTOOPT:
    case EPROTONOSUPPORT:
    case ECONNRESET:
    case ETIMEDOUT:
    case EACCES:
    case EPERM:
    case EMSGSIZE:
        return true;
    default:
        return false;
    }
}

struct Exchange {
    krb5_context context;
    krb5_auth_context ac;
    krb5_creds *creds;
    const char *newpw;
    krb5_const_principal target;
    const SetpwSchedule &schedule;
    int *result_code;
    KrbData &result_string;
    // Outcome: understood, or the error to report when nothing was.
    bool understood = false;
    krb5_error_code result = KRB5_KDC_UNREACH;
};

// One address of one host. Returns a code that ends the whole exchange, or 0
// to go on (the exchange's result says whether a reply was understood).
krb5_error_code try_address(Exchange &x, const struct addrinfo *a, const char *host) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) return 0;  // e.g. an IPv6 address on a host without IPv6
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) < 0) return 0;
    krb5_error_code ret =
        krb5_auth_con_genaddrs(x.context, x.ac, fd.get(), KRB5_AUTH_CONTEXT_GENERATE_LOCAL_ADDR);
    if (ret) return ret;

    bool send_next = true;
    for (int i = 0; i < x.schedule.tries && !x.understood; ++i) {
        if (send_next) {
            ByteWriter msg;
            ret = build_setpw_request(x.context, x.ac, x.creds, x.newpw, x.target, msg);
            if (ret) return ret;
            if (::send(fd.get(), msg.data(), msg.size(), MSG_NOSIGNAL) < 0) {
                int e = errno;
                krb5_set_error_message(x.context, e, "sendmsg %s: %s", host, strerror(e));
                if (is_network_error(e)) return 0;  // this address is dead: the next one
                return e;
            }
        }
        send_next = true;
        struct pollfd p = {fd.get(), POLLIN, 0};
        int r = poll_until(&p, 1, Deadline::after_ms(x.schedule.wait_ms(i)));
        if (r < 0) return errno;
        if (r == 0) continue;  // nothing in time: send again
        uint8_t buf[kMaxReply];
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0) {
            int e = errno;
            krb5_set_error_message(x.context, e, "recvfrom %s: %s", host, strerror(e));
            if (is_network_error(e)) return 0;
            return e;
        }
        x.result_string.clear();
        ret = process_setpw_reply(x.context, x.ac, buf, size_t(n), x.result_code,
                                  x.result_string.get());
        if (ret == 0) {
            x.understood = true;
            break;
        }
        x.result_string.clear();
        x.result = ret;
        // An answer to an earlier copy of the request fails mutual
        // authentication; the answer to the latest copy may still come.
        if (ret == KRB5KRB_AP_ERR_MUT_FAIL && i > 0) send_next = false;
    }
    return 0;
}

}  // namespace

krb5_error_code set_password_scheduled(krb5_context context, krb5_ccache ccache, const char *newpw,
                                       krb5_principal targprinc, int *result_code,
                                       krb5_data *result_code_string, krb5_data *result_string,
                                       const SetpwSchedule &schedule) {
    if (result_code_string) krb5_data_zero(result_code_string);
    if (result_string) krb5_data_zero(result_string);

    // kadmin/changepw in the target's realm, upper-cased as host realms are.
    KrbPrincipal server(context);
    krb5_error_code ret = krb5_parse_name(context, "kadmin/changepw", server.out());
    if (ret) return ret;
    const char *target_realm = krb5_principal_get_realm(context, targprinc);
    krb5_realm from[2] = {const_cast<char *>(target_realm), nullptr};
    KrbRealms realm(context);
    ret = keb_krb5_copy_host_realm(context, from, realm.out());
    if (ret) return ret;
    ret = krb5_principal_set_realm(context, server.get(), realm.get()[0]);
    if (ret) return ret;

    KrbCreds in(context);
    ret = krb5_cc_get_principal(context, ccache, &in->client);
    if (ret) return ret;
    ret = krb5_copy_principal(context, server.get(), &in->server);
    if (ret) return ret;
    KrbCredsPtr creds(context);
    ret = krb5_get_credentials(context, 0, ccache, in.get(), creds.out());
    if (ret) return ret;
    std::string service_realm = krb5_principal_get_realm(context, creds.get()->server);

    KrbAuthContext ac(context);
    ret = krb5_auth_con_init(context, ac.out());
    if (ret) return ret;
    krb5_auth_con_setflags(context, ac.get(), KRB5_AUTH_CONTEXT_DO_SEQUENCE);

    KrbKrbhst hosts(context);
    ret = krb5_krbhst_init(context, service_realm.c_str(), KRB5_KRBHST_CHANGEPW, hosts.out());
    if (ret) return ret;

    int code = 0;
    KrbData text;
    Exchange x{context, ac.get(), creds.get(), newpw, targprinc, schedule, &code, text};
    krb5_krbhst_info *hi = nullptr;
    while (!x.understood && krb5_krbhst_next(context, hosts.get(), &hi) == 0) {
        // The request is one datagram; the TCP form (with its length prefix)
        // is not spoken, so the TCP entries of a host are passed over.
        if (hi->proto != krb5_krbhst_info::KRB5_KRBHST_UDP) continue;
        struct addrinfo *ai = nullptr;  // owned by the host entry
        if (krb5_krbhst_get_addrinfo(context, hi, &ai) != 0) continue;
        for (struct addrinfo *a = ai; a && !x.understood; a = a->ai_next) {
            ret = try_address(x, a, hi->hostname);
            if (ret) return ret;
        }
    }

    if (!x.understood) {
        if (x.result == KRB5_KDC_UNREACH)
            krb5_set_error_message(context, KRB5_KDC_UNREACH,
                                   "unable to reach any changepw server  in realm %s",
                                   service_realm.c_str());
        return x.result;
    }
    *result_code = code;
    if (result_code_string) {
        const char *s = krb5_passwd_result_to_string(context, code);
        ret = data_from_text(result_code_string, s ? s : "");
        if (ret) return ret;
    }
    if (result_string) {
        *result_string = *text.get();
        krb5_data_zero(text.get());
    }
    return 0;
}

}  // namespace keb

extern "C" KEB_EXPORT krb5_error_code keb_krb5_set_password(
    krb5_context context, krb5_ccache ccache, const char *newpw, krb5_principal targprinc,
    int *result_code, krb5_data *result_code_string, krb5_data *result_string) {
    if (!context || !ccache || !newpw || !targprinc || !result_code) return EINVAL;
    return keb::guard([&] {
        return keb::set_password_scheduled(context, ccache, newpw, targprinc, result_code,
                                           result_code_string, result_string, keb::SetpwSchedule{});
    });
}
