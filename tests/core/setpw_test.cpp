// The set-password client against a fake password server on loopback. The
// client's kadmin/changepw ticket is forged with a key the fake server holds,
// so the server takes the real AP-REQ and KRB-PRIV apart and answers with a
// real AP-REP and KRB-PRIV, or with whatever broken reply a case needs.
#include "krb_fixture.h"  // first: Heimdal's ASN.1 codecs as C

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>

#include "keb/keb.h"
#include "keb/kebkrb5.h"
#include "keb_internal/bytes.h"
#include "keb_internal/clock.h"
#include "krb5_additions.h"

namespace {

using namespace keb;
using namespace keb::test;

// Five tries. Each wait is 20 ms plus 20 ms doubled once more per try: 20 + 20 = 40, 20 + 40 = 60,
// up to 20 + 320 = 340, which makes 720 ms in all for a server that stays silent.
const SetpwSchedule kQuick{5, 20};  // waits of 40, 60, 100, 180 and 340 ms

// Builds a reply: three big-endian 16-bit fields (total length, version, AP-REP length), then the
// AP-REP, then the rest. length_delta falsifies the length field alone; the bytes sent stay the
// same. An empty AP-REP gives length 0, the form the KRB-ERROR cases use.
Bytes frame(uint16_t version, const Bytes &ap_rep, const Bytes &rest, int length_delta = 0) {
    ByteWriter w;
    // The total counts the 6 header bytes too: an AP-REP of 4 bytes with nothing after it gives
    // 10.
    w.put_be16(uint16_t(6 + ap_rep.size() + rest.size() + length_delta));
    w.put_be16(version);
    w.put_be16(uint16_t(ap_rep.size()));
    w.put_bytes(ap_rep.data(), ap_rep.size());
    w.put_bytes(rest.data(), rest.size());
    return w.bytes();
}

// The plain result, a two-byte code followed by the text. It travels encrypted through
// Session::priv, or in the clear as the e-data of a KRB-ERROR.
Bytes result_bytes(uint16_t code, const std::string &text) {
    ByteWriter w;
    w.put_be16(code);
    w.put_string(text);
    return w.bytes();
}

// What the fake server got from one request, and what it can answer with.
struct Session {
    // The context and auth context are borrowed from answer_request, so a Session is usable only
    // while the answer function runs.
    krb5_context k;
    krb5_auth_context ac;
    Bytes change_passwd_data;  // the decrypted KRB-PRIV
    // Call this before priv: the AP-REP announces the server's sequence number, and the KRB-PRIV
    // that follows uses it.
    Bytes ap_rep() {
        KrbData out;
        EXPECT_EQ(krb5_mk_rep(k, ac, out.get()), 0);
        auto *p = static_cast<const uint8_t *>(out.data());
        return Bytes(p, p + out.size());
    }
    Bytes priv(const Bytes &plain) {
        // krb5_data has no const form, hence the cast; krb5_mk_priv only reads its input.
        krb5_data in{plain.size(), const_cast<uint8_t *>(plain.data())};
        KrbData out;
        EXPECT_EQ(krb5_mk_priv(k, ac, &in, out.get(), nullptr), 0);
        auto *p = static_cast<const uint8_t *>(out.data());
        return Bytes(p, p + out.size());
    }
};

using Answer = std::function<std::vector<Bytes>(Session &)>;

class SetpwTest : public ::testing::Test {
protected:
    // Gives both sides one random key: it goes into the keytab under the service's name and into
    // the forged ticket in the client's cache. krb5_rd_req can open the ticket only because the
    // two match.
    void SetUp() override {
        // MEMORY caches and keytabs are found by name across the whole process, so the counter
        // keeps the tests apart. The first test gets 0 for its cache and 1 for its keytab.
        static std::atomic<int> n{0};
        ccname_ = "MEMORY:setpw-test-" + std::to_string(n++);
        ktname_ = "MEMORY:kpasswd-test-" + std::to_string(n++);
        ASSERT_EQ(krb5_parse_name(ctx_, "kadmin/changepw@R.TEST", service_.out()), 0);
        ASSERT_EQ(krb5_parse_name(ctx_, "Administrator@R.TEST", admin_.out()), 0);
        ASSERT_EQ(krb5_parse_name(ctx_, "alice@R.TEST", target_.out()), 0);
        KrbKeyblock key(ctx_);
        ASSERT_EQ(krb5_generate_random_keyblock(ctx_, ETYPE_AES256_CTS_HMAC_SHA1_96, key.get()), 0);
        ASSERT_EQ(krb5_kt_resolve(ctx_, ktname_.c_str(), keytab_.out()), 0);
        krb5_keytab_entry entry{};
        entry.principal = service_.get();
        entry.vno = 1;
        // A shallow copy: the entry shares its key bytes with `key`, so it must not be freed on
        // its own.
        entry.keyblock = *key.get();
        ASSERT_EQ(krb5_kt_add_entry(ctx_, keytab_.get(), &entry), 0);
        ASSERT_EQ(krb5_cc_resolve(ctx_, ccname_.c_str(), ccache_.out()), 0);
        forge_ticket(ctx_, ccache_.get(), admin_.get(), service_.get(), *key.get());
    }
    void TearDown() override {
        // krb5_cc_destroy also closes the handle, so release() takes it from the wrapper first to
        // prevent a second close. The test for null covers a SetUp that stopped before the cache
        // was opened.
        if (ccache_) krb5_cc_destroy(ctx_, ccache_.release());
    }

    // A password server that takes each request apart and answers as told.
    std::unique_ptr<FakeUdpServer> server(Answer answer) {
        // The handler needs the server's socket, but the server exists only once it has been built
        // with the handler. The shared pointer closes that circle: it is filled right after
        // construction, before the caller can learn the port and send anything. The handler also
        // captures the fixture, which must outlive the server.
        auto self = std::make_shared<std::atomic<FakeUdpServer *>>(nullptr);
        auto srv = std::make_unique<FakeUdpServer>([this, answer, self](const Bytes &req, size_t) {
            return answer_request(req, *self->load(), answer);
        });
        self->store(srv.get());
        return srv;
    }

    std::vector<Bytes> answer_request(const Bytes &req, FakeUdpServer &srv, const Answer &answer) {
        // A krb5_context must not be used by two threads at once, and ctx_ is busy in the client's
        // call while the request is answered, so this side has its own.
        KebContext k;
        ByteReader r(req.data(), req.size());
        uint16_t len = 0, version = 0, ap_req_len = 0;
        ByteReader ap_req;
        // Cuts the AP-REQ into its own reader and leaves r at the start of the KRB-PRIV. A request
        // too short for this gets no answer.
        if (!r.get_be16(len) || !r.get_be16(version) || !r.get_be16(ap_req_len) ||
            !r.get_sub(ap_req_len, ap_req))
            return {};
        EXPECT_EQ(len, req.size());
        EXPECT_EQ(version, 0xff80);
        KrbAuthContext ac(k);
        EXPECT_EQ(krb5_auth_con_init(k, ac.out()), 0);
        // Sequence numbers must be on before krb5_rd_req, so that the client's number is taken
        // over and the replies carry the server's.
        krb5_auth_con_setflags(k, ac.get(), KRB5_AUTH_CONTEXT_DO_SEQUENCE);
        // A KRB-PRIV names its sender's address, so the local one is taken from the server's
        // socket before priv can be called.
        krb5_auth_con_genaddrs(k, ac.get(), srv.fd(), KRB5_AUTH_CONTEXT_GENERATE_LOCAL_ADDR);
        KrbKeytab kt(k);
        // Opened again by name, because the fixture's handle belongs to ctx_.
        EXPECT_EQ(krb5_kt_resolve(k, ktname_.c_str(), kt.out()), 0);
        krb5_data in{ap_req.remaining(), const_cast<uint8_t *>(ap_req.cursor())};
        krb5_flags options = 0;
        // krb5_rd_req takes the address of a handle and would create a context if it were null.
        // This copy makes it fill the existing one, which ac still owns.
        krb5_auth_context acp = ac.get();
        KrbTicket ticket(k);
        if (krb5_rd_req(k, &acp, &in, nullptr, kt.get(), &options, ticket.out()) != 0) {
            ADD_FAILURE() << "rd_req failed";
            return {};
        }
        EXPECT_TRUE(options & AP_OPTS_MUTUAL_REQUIRED);
        krb5_data priv{r.remaining(), const_cast<uint8_t *>(r.cursor())};
        KrbData plain;
        // Works only after krb5_rd_req, which puts the session's keys into the auth context.
        EXPECT_EQ(krb5_rd_priv(k, ac.get(), &priv, plain.get(), nullptr), 0);
        auto *p = static_cast<const uint8_t *>(plain.data());
        Session s{k, ac.get(), Bytes(p, p + plain.size())};
        {
            // The test's thread owns the fixture, so the list is locked for the append. The lock
            // ends before the answer runs. A resent request adds another entry.
            std::lock_guard<std::mutex> lock(mu_);
            received_.push_back(s.change_passwd_data);
        }
        return answer(s);
    }

    // Runs the client and blocks until it has a result or the schedule is used up. The return
    // value tells whether the exchange worked; the server's verdict is in *code. Either text
    // pointer may be null.
    krb5_error_code set(const char *pw, int *code, std::string *code_text = nullptr,
                        std::string *text = nullptr, const SetpwSchedule &schedule = kQuick) {
        KrbData rcs, rs;
        krb5_error_code ret = set_password_scheduled(ctx_, ccache_.get(), pw, target_.get(), code,
                                                     rcs.get(), rs.get(), schedule);
        if (code_text) code_text->assign(static_cast<const char *>(rcs.data()), rcs.size());
        if (text) text->assign(static_cast<const char *>(rs.data()), rs.size());
        return ret;
    }

    // Servers add up on ctx_, so a loop that starts a new one per case has to clear the list
    // first.
    void add_kpasswd(uint16_t port) {
        ASSERT_EQ(
            keb_krb5_krbhst_add(ctx_, KEB_KRBHST_CHANGEPW, "R.TEST", "127.0.0.1", "udp", port), 0);
    }

    // Members are built in this order: the port before the configuration that names it, and the
    // configuration before the context. The handles below use ctx_ and, being declared after it,
    // are destroyed before it.
    uint16_t closed_ = closed_udp_port();
    // With DNS off and both configured servers on a closed port, a client that fell back on the
    // configuration would reach nothing, not a real server.
    KrbConfig conf_{
        "[libdefaults]\n default_realm = R.TEST\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
        " use_fallback = false\n"
        "[realms]\n R.TEST = {\n  kdc = 127.0.0.1:" +
        std::to_string(closed_) + "\n  kpasswd_server = 127.0.0.1:" + std::to_string(closed_) +
        "\n }\n"};
    KebContext ctx_;
    KrbPrincipal service_{ctx_}, admin_{ctx_}, target_{ctx_};
    KrbKeytab keytab_{ctx_};
    KrbCcache ccache_{ctx_};
    std::string ccname_, ktname_;
    std::mutex mu_;
    std::vector<Bytes> received_;
};

Answer accept_with(uint16_t code, std::string text, uint16_t version = 0xff80) {
    // Captures by value, because the function is called long after accept_with has returned.
    return [=](Session &s) {
        // Made in a statement of its own: the order in which call arguments are evaluated is not
        // fixed, and the AP-REP must come before the KRB-PRIV.
        Bytes rep = s.ap_rep();
        return std::vector<Bytes>{frame(version, rep, s.priv(result_bytes(code, text)))};
    };
}

TEST_F(SetpwTest, AuthenticatedSuccessSetsTheTargetsPassword) {
    auto srv = server(accept_with(0, ""));
    add_kpasswd(srv->port());
    int code = -1;
    std::string code_text;
    ASSERT_EQ(set("Passw0rd", &code, &code_text), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(code_text, krb5_passwd_result_to_string(ctx_, 0));

    // ChangePasswdData: [0] the password, [1] the target's name, [2] its realm.
    ASSERT_EQ(received_.size(), 1u);
    const Bytes &der = received_[0];
    ASSERT_GE(der.size(), 14u);
    EXPECT_EQ(der[0], 0x30);
    const Bytes head = {0xA0, 0x0A, 0x04, 0x08, 'P', 'a', 's', 's', 'w', '0', 'r', 'd'};
    // Skips the sequence's tag and its single length byte. The 12 bytes after them are field [0],
    // 10 bytes long, holding an octet string of 8 bytes, the password.
    EXPECT_EQ(Bytes(der.begin() + 2, der.begin() + 14), head);
    ChangePasswdDataMS cpd{};
    size_t used = 0;
    ASSERT_EQ(decode_ChangePasswdDataMS(der.data(), der.size(), &cpd, &used), 0);
    // Both fields are optional in the type and null when absent, so they are checked before they
    // are read.
    ASSERT_NE(cpd.targname, nullptr);
    ASSERT_NE(cpd.targrealm, nullptr);
    EXPECT_EQ(cpd.targname->name_string.len, 1u);
    EXPECT_STREQ(cpd.targname->name_string.val[0], "alice");
    EXPECT_STREQ(*cpd.targrealm, "R.TEST");
    // The decoder allocated the names inside cpd; this releases them.
    free_ChangePasswdDataMS(&cpd);
}

TEST_F(SetpwTest, ResultCodesPassThroughAndMapToLibraryCodes) {
    struct Case {
        uint16_t code;
        int keb_code;
    } cases[] = {{1, EINVAL}, {2, EINVAL}, {3, EINVAL}, {4, EFAULT}, {5, EPERM},
                 {6, EINVAL}, {7, EPERM},  {8, -1},     {42, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        auto srv = server(accept_with(c.code, "server says " + std::to_string(c.code)));
        // The server of the previous case is gone by now, so its address must leave the list
        // before the new one is added.
        keb_krb5_krbhst_clear(ctx_);
        add_kpasswd(srv->port());
        int code = -1;
        std::string text;
        // A refusal by the server is still a completed exchange, hence the return value 0 with the
        // reason in code.
        ASSERT_EQ(set("Passw0rd", &code, nullptr, &text), 0);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(text, "server says " + std::to_string(c.code));
        EXPECT_EQ(libkeb_setpw_result_to_keb_err_code(code), c.keb_code);
    }
}

// Replies that must not pass for a success; each gives its own outcome.
TEST_F(SetpwTest, BrokenAndUnauthenticatedRepliesNeverGiveSuccess) {
    // Used by the KRB-ERROR handlers, which run while the client works with ctx_. It is declared
    // before the servers and so outlives them.
    KebContext k;
    struct Case {
        const char *name;
        Answer answer;
        // The table also uses -1, for a nonzero code that is left open except that it must not be
        // KRB5_KDC_UNREACH.
        krb5_error_code ret;  // 0: understood as a failure with code 1 or `code`
        int code;             // when ret is 0
        const char *text;     // when ret is 0
        bool resent;          // the client tried again after the reply
    } cases[] = {
        {"version 1 reply is accepted", accept_with(0, "", 1), 0, 0, "", false},
        {"wrong version", accept_with(0, "", 5), 0, 1, "client: wrong version number (5)", false},
        {"length field one too many",
         [](Session &s) {
             Bytes rep = s.ap_rep();
             return std::vector<Bytes>{frame(0xff80, rep, s.priv(result_bytes(0, "")), 1)};
         },
         0, 1, "client: wrong len in reply", false},
        {"short datagram",
         [](Session &) {
             // Three bytes cannot hold the six-byte header.
             return std::vector<Bytes>{Bytes{0x00, 0x03, 0xff}};
         },
         0, 1, "client: wrong len in reply", false},
        {"AP-REP longer than the reply",
         [](Session &) {
             Bytes b = frame(0xff80, Bytes(4, 0x61), {});
             // Index 5 is the low byte of the AP-REP length, which goes from 4 to 40. The total of
             // 10 stays right, so the length check passes and only the AP-REP bound can catch it.
             b[5] = 40;  // claims 40 bytes of AP-REP
             return std::vector<Bytes>{b};
         },
         KEB_KPASSWD_NO_RESULT, 0, nullptr, true},
        {"KRB-PRIV result too short",
         [](Session &s) {
             Bytes rep = s.ap_rep();
             return std::vector<Bytes>{frame(0xff80, rep, s.priv(Bytes{0x00}))};
         },
         0, 1, "client: bad length in result", false},
        {"tampered KRB-PRIV",
         [](Session &s) {
             Bytes rep = s.ap_rep();
             Bytes priv = s.priv(result_bytes(0, ""));
             // Flips bits near the end, inside the encrypted part. The message still decodes, so
             // it is the integrity check that has to notice.
             priv[priv.size() - 3] ^= 0x55;
             return std::vector<Bytes>{frame(0xff80, rep, priv)};
         },
         KRB5KRB_AP_ERR_BAD_INTEGRITY, 0, nullptr, true},
        {"garbage AP-REP",
         [](Session &) {
             // The header is consistent (6 + 40 + 20 = 66 bytes), so the reply gets as far as the
             // decoder.
             return std::vector<Bytes>{frame(0xff80, Bytes(40, 0x6f), Bytes(20, 0x75))};
         },
         -1, 0, nullptr, true},
        {"KRB-ERROR claiming success",
         [&k](Session &) {
             // A KRB-ERROR is not encrypted, so a success in it proves nothing: the client drops
             // it and tries again. The next case shows that a failure code in the same place is
             // taken over at once.
             Bytes ed = result_bytes(0, "done");
             return std::vector<Bytes>{frame(1, {}, kdc_error(k, KRB5KRB_AP_ERR_BADMATCH, &ed))};
         },
         KEB_KPASSWD_NO_RESULT, 0, nullptr, true},
        {"KRB-ERROR with a failure",
         [&k](Session &) {
             Bytes ed = result_bytes(5, "not allowed");
             return std::vector<Bytes>{frame(1, {}, kdc_error(k, KRB5KRB_AP_ERR_BADMATCH, &ed))};
         },
         0, 5, "not allowed", false},
        {"KRB-ERROR without e-data",
         [&k](Session &) {
             return std::vector<Bytes>{
                 frame(1, {}, kdc_error(k, KRB5KRB_AP_ERR_BADMATCH, nullptr))};
         },
         KEB_KPASSWD_NO_RESULT, 0, nullptr, true},
        {"undecodable KRB-ERROR",
         [](Session &) { return std::vector<Bytes>{frame(1, {}, Bytes(12, 0x7e))}; }, -1, 0,
         nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        received_.clear();
        auto srv = server(c.answer);
        keb_krb5_krbhst_clear(ctx_);
        add_kpasswd(srv->port());
        int code = -1;
        std::string text;
        krb5_error_code ret = set("Passw0rd", &code, nullptr, &text);
        if (c.ret == -1) {
            EXPECT_NE(ret, 0);  // whatever Heimdal's decoder says
            EXPECT_NE(ret, KRB5_KDC_UNREACH);
        } else {
            EXPECT_EQ(ret, c.ret);
        }
        if (ret == 0) {
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(text, c.text);
        } else {
            EXPECT_EQ(code, -1);  // untouched
        }
        // A reply the client gives up on leads to all five tries, so the server counts 5 requests;
        // a reply that settles the matter leaves it at 1.
        EXPECT_EQ(srv->count(), c.resent ? size_t(kQuick.tries) : 1u);
    }
}

TEST_F(SetpwTest, NoPasswordServerGivesUnreachableWithTheRealm) {
    add_kpasswd(closed_udp_port());
    int code = -1;
    krb5_error_code ret = set("Passw0rd", &code);
    EXPECT_EQ(ret, KRB5_KDC_UNREACH);
    // The text is compared exactly, including the two spaces before "in".
    EXPECT_EQ(krb_message(ctx_, ret), "unable to reach any changepw server  in realm R.TEST");
    EXPECT_EQ(code, -1);
}

TEST_F(SetpwTest, SilentServerGetsFiveCopiesWithGrowingWaits) {
    FakeUdpServer silent;
    add_kpasswd(silent.port());
    int code = -1;
    int64_t start = monotonic_ms();
    EXPECT_EQ(set("Passw0rd", &code), KRB5_KDC_UNREACH);
    int64_t waited = monotonic_ms() - start;
    EXPECT_EQ(silent.count(), 5u);
    // Every try waited its whole time (the client's own clock: a lower bound
    // that load cannot break).
    EXPECT_GE(waited, 40 + 60 + 100 + 180 + 340);
}

TEST_F(SetpwTest, DeadAddressMovesOnToTheNextServer) {
    auto srv = server(accept_with(0, ""));
    // The dead address goes in first, so a result of 0 shows that the client got past it to the
    // working server.
    add_kpasswd(closed_udp_port());
    add_kpasswd(srv->port());
    int code = -1;
    ASSERT_EQ(set("Passw0rd", &code), 0);
    EXPECT_EQ(code, 0);
}

TEST_F(SetpwTest, ReplyParserRefusesTruncatedHeaders) {
    // Straight into the parser: every prefix of a header is refused without
    // reading past the datagram, and none is a success.
    Bytes full = frame(0xff80, {}, {});
    // The full header has 6 bytes, so n runs from 0 to 5 and the complete header is left out.
    for (size_t n = 0; n < full.size(); ++n) {
        int code = -1;
        KrbData text;
        // The auth context can be null because a truncated header is refused before any Kerberos
        // message is read. The refusal counts as an understood failure: return value 0 with code
        // 1.
        krb5_error_code ret = process_setpw_reply(ctx_, nullptr, full.data(), n, &code, text.get());
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(code, 1);
    }
}

}  // namespace
