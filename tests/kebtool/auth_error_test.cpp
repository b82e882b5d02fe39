// The authentication error line, with a stand-in KDC that answers every
// request with one KRB-ERROR: a clock-skew error adds the timesync hint, any
// other error does not.
#include <gtest/gtest.h>
#include <time.h>

#include <initializer_list>
#include <string>

#include "fake_udp_server.h"
#include "kebtool_run.h"

namespace keb::test {
namespace {

const std::string kKebtool = KEB_KEBTOOL_PATH;
constexpr const char *kHint =
    "\nThe system time can be synchronized with the server by using the\n"
    "'kebtool timesync' command.  See the kebtool man page for details.\n";

// KRB-ERROR (RFC 4120 5.9.1) for the realm KEB.TEST's krbtgt, with the
// server time now, so that the library does not retry with an adjusted
// clock.
Bytes krb_error(uint8_t code) {
    char stime[16];
    time_t now = time(nullptr);
    strftime(stime, sizeof stime, "%Y%m%d%H%M%SZ", gmtime(&now));
    Bytes b;
    auto add = [&b](std::initializer_list<uint8_t> bytes) {
        for (uint8_t x : bytes) b.push_back(x);
    };
    add({0x7E, 0x54, 0x30, 0x52, 0xA0, 0x03, 0x02, 0x01, 0x05,  // pvno
         0xA1, 0x03, 0x02, 0x01, 0x1E,                          // msg-type KRB_ERROR
         0xA4, 0x11, 0x18, 0x0F});                              // stime
    for (int i = 0; i < 15; i++) b.push_back(uint8_t(stime[i]));
    add({0xA5, 0x03, 0x02, 0x01, 0x00,  // susec
         0xA6, 0x03, 0x02, 0x01, code,  // error-code
         0xA9, 0x0A, 0x1B, 0x08, 'K',  'E',  'B',  '.',  'T',  'E',  'S',
         'T',  0xAA, 0x1D, 0x30, 0x1B, 0xA0, 0x03, 0x02, 0x01, 0x02,  // NT-SRV-INST
         0xA1, 0x14, 0x30, 0x12, 0x1B, 0x06, 'k',  'r',  'b',  't',  'g',
         't',  0x1B, 0x08, 'K',  'E',  'B',  '.',  'T',  'E',  'S',  'T'});
    return b;
}

CommandResult authenticate_against(uint8_t code) {
    FakeUdpServer kdc(
        [code](const Bytes &, size_t) { return std::vector<Bytes>{krb_error(code)}; });
    TempDir dir;
    dir.write("krb5.conf",
              "[libdefaults]\n default_realm = KEB.TEST\n"
              "[realms]\n KEB.TEST = {\n  kdc = 127.0.0.1:" +
                  std::to_string(kdc.port()) + "\n }\n");
    return run_command(
        "env KRB5_CONFIG=" + dir.file("krb5.conf") + " KRB5CCNAME=FILE:/nonexistent/cc " +
        shell_words({kKebtool, "-u", "alice@KEB.TEST", "-w", "Some-Pass.1", "attrs", "alice"}));
}

TEST(AuthenticationError, ClockSkewAddsTheTimesyncHint) {
    CommandResult r = authenticate_against(37);  // KRB_AP_ERR_SKEW
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.err.rfind("Could not authenticate, error = ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("skew"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.size() - r.err.rfind(kHint), std::string(kHint).size()) << r.err;
}

TEST(AuthenticationError, OtherErrorsGiveNoHint) {
    CommandResult r = authenticate_against(6);  // KDC_ERR_C_PRINCIPAL_UNKNOWN
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Could not authenticate, error = ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("timesync"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Some-Pass.1"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace keb::test
