// Serving the request socket: broken requests are closed without a reply
// and the worker keeps serving; a client that connects and says nothing
// holds the others only for the request time-out; only root forces.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "kebcd_test_env.h"
#include "malformed_requests.h"

namespace keb::test {
namespace {

class ServingTest : public WorkerEnv {
protected:
    void SetUp() override {
        WorkerEnv::SetUp();
        G_ipc_socket_path = dir_.file("sock");
        ASSERT_EQ(rqstrply_init(), 0);
    }
    void TearDown() override {
        rqstrply_deinit();
        G_ipc_socket_path = KEBCACHE_IPC_SOCKET_PATH;
        WorkerEnv::TearDown();
    }
    int dial() {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, G_ipc_socket_path.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        struct timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    }
    // Sends bytes (then ends its side) while the worker serves one
    // connection; what came back.
    std::string exchange(const Bytes &bytes, bool end_writing = true) {
        auto served = std::async(std::launch::async, [] { return rqstrply_handle_fds(); });
        int fd = dial();
        (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (end_writing) shutdown(fd, SHUT_WR);
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
        close(fd);
        served.get();
        return got;
    }
    static int reply_code(const std::string &reply) {
        if (reply.size() != 16) return -1;
        uint32_t v;
        std::memcpy(&v, reply.data() + 12, 4);
        return int(v);
    }
};

TEST_F(ServingTest, BrokenRequestsAreClosedWithoutReplyAndServingGoesOn) {
    for (const auto &c : malformed_requests()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(c.bytes), "");
    }
    // Still serving: a whole request is answered (no context: the search
    // cannot run, EINVAL).
    std::string reply =
        exchange(ipc_message({KEBCACHE_IPC_VERSION, 16, KEBCACHE_IPC_PASSWD_UPDATE_RQST, 0}));
    EXPECT_EQ(reply_code(reply), EINVAL);
}

TEST_F(ServingTest, ASilentClientHoldsTheOthersOnlyForTheRequestTimeOut) {
    auto served = std::async(std::launch::async, [] {
        rqstrply_handle_fds();
        return rqstrply_handle_fds();
    });
    int silent = dial();  // connects and sends nothing
    // A client of the library with its own 5-second steps still gets its
    // reply: it is not sent to the cache files.
    ipc_t c;
    ipc_socket(&c);
    ipc_buffer_t b{};
    ASSERT_EQ(libkebcache_ipc_build_passwd_update_rqst(0, &b), 0);
    ASSERT_EQ(ipc_connect(G_ipc_socket_path.c_str(), &c, 5), 0);
    ASSERT_EQ(ipc_send(&c, &b, 0, 5), 0);
    EXPECT_EQ(ipc_recv(&c, &b, 0, 5), 0);
    int result = -1;
    EXPECT_EQ(libkebcache_ipc_parse_rply(&b, &result), 0);
    EXPECT_EQ(result, EINVAL);
    ipc_close(&c);
    ipc_buffer_free(&b);
    served.get();
    // The silent one was closed without a reply.
    char x;
    EXPECT_EQ(recv(silent, &x, 1, 0), 0);
    close(silent);
}

TEST_F(ServingTest, OnlyRootForcesASearchWithinTheBlackout) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
    // The blackout is running.
    G_passwd_state.next_hit_ms = INT64_MAX;
    auto ask_forced_as = [&](uid_t uid) {
        auto served = std::async(std::launch::async, [] { return rqstrply_handle_fds(); });
        int pipefd[2];
        EXPECT_EQ(pipe(pipefd), 0);
        pid_t pid = fork();
        if (pid == 0) {
            if (uid != 0 && (setgid(65534) != 0 || setuid(uid) != 0)) _exit(100);
            ipc_t c;
            ipc_socket(&c);
            ipc_buffer_t b{};
            int result = -1;
            if (libkebcache_ipc_build_passwd_update_rqst(KEBCACHE_FLAG_FORCE, &b) != 0 ||
                ipc_connect(G_ipc_socket_path.c_str(), &c, 5) != 0 || ipc_send(&c, &b, 0, 5) != 0 ||
                ipc_recv(&c, &b, 0, 5) != 0 || libkebcache_ipc_parse_rply(&b, &result) != 0)
                _exit(101);
            (void)!write(pipefd[1], &result, sizeof result);
            _exit(0);
        }
        close(pipefd[1]);
        int result = -1;
        EXPECT_EQ(read(pipefd[0], &result, sizeof result), ssize_t(sizeof result));
        close(pipefd[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
        served.get();
        return result;
    };
    // The socket directory must let the other user in.
    chmod(dir_.c_str(), 0755);
    // Another user's force is dropped: answered from the blackout, 0.
    EXPECT_EQ(ask_forced_as(65534), 0);
    // Root's force searches (no context here: EINVAL).
    EXPECT_EQ(ask_forced_as(0), EINVAL);
}

}  // namespace
}  // namespace keb::test
