// The init script as the system and kebtool run it: /etc/init.d/kebcd with
// one action word, kebcd installed as /opt/keb/sbin/kebcd (the built
// program bound there inside the sandbox).
#include "kebcd_fixture.h"

namespace keb::test {
namespace {

class KebcdInitScript : public KebcdTest {};

std::string init_script() {
    return (std::filesystem::path(__FILE__).parent_path() / "../../../kebcd/kebcd.init")
        .lexically_normal();
}

TEST_F(KebcdInitScript, StartsReportsRestartsAndStops) {
    Sandbox::Options o;
    o.tmpfs = {"/opt", "/etc/init.d", "/etc/default"};
    o.binds = {{"/opt/keb/sbin/kebcd", KEB_KEBCD_PATH}, {"/etc/init.d/kebcd", init_script()}};
    auto s = sandbox(o);
    // Options for kebcd come from /etc/default/kebcd; the harness's
    // KRB5_CONFIG must not hide keb.conf.
    ASSERT_EQ(s->run("echo 'KEBCD_OPTS=\"-t 0\"' > /etc/default/kebcd").status, 0);
    auto script = [&](const char *action) {
        return s->run(std::string("env -u KRB5_CONFIG /etc/init.d/kebcd ") + action);
    };

    auto st = script("status");
    EXPECT_EQ(st.status, 3) << st.out << st.err;
    EXPECT_EQ(st.out, "kebcd is not running.\n");

    auto start = script("start");
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    pid_t supervisor = pid_in_file(*s);
    ASSERT_GT(supervisor, 0);
    EXPECT_TRUE(s->alive(supervisor));
    EXPECT_GT(worker_of(*s, supervisor), 0);
    EXPECT_TRUE(wait_logged(
        6, "The kebcd time-sync interval is set to 0. kebcd will not syncronize time."));

    st = script("status");
    EXPECT_EQ(st.status, 0) << st.out << st.err;
    EXPECT_EQ(st.out, "kebcd is running (pid " + std::to_string(supervisor) + ").\n");
    auto again = script("start");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(pid_in_file(*s), supervisor);

    auto restart = script("restart");
    ASSERT_EQ(restart.status, 0) << restart.out << restart.err;
    pid_t second = pid_in_file(*s);
    EXPECT_NE(second, supervisor);
    EXPECT_FALSE(s->alive(supervisor));
    EXPECT_TRUE(s->alive(second));

    pid_t worker = worker_of(*s, second);
    auto stop = script("stop");
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_FALSE(s->alive(second));
    EXPECT_FALSE(s->alive(worker));
    EXPECT_FALSE(std::filesystem::exists(s->path(kPidFile)));
    EXPECT_EQ(count(6, "kebcd parent process exiting"), 2) << dump_log();
    st = script("status");
    EXPECT_EQ(st.status, 3);
    EXPECT_EQ(script("stop").status, 0);  // stopping a stopped kebcd is fine
    EXPECT_EQ(script("bogus").status, 2);
}

}  // namespace
}  // namespace keb::test
