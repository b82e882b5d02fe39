// What kebcd's unit tests share: a scripted directory on the loopback
// interface that answers the worker's searches from a table of entries
// chosen per search, and a worker state (cache in a private directory, a
// library context on the scripted directory) set up and torn down per test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kebcd.h"
#include "keb/kebcache.h"
#include "ldap_script_server.h"
#include "temp_dir.h"
#include "worker.h"

namespace keb::test {

using EntryAttrs = std::vector<std::pair<std::string, std::vector<std::string>>>;
struct DirObject {
    std::string dn;
    EntryAttrs attrs;
};

// One search as the directory saw it.
struct SeenSearch {
    std::string base;
    int scope = -1;
    std::vector<std::string> attrs;
    std::string raw;  // the whole request: the filter's values appear in it
    bool asks(const std::string &text) const { return raw.find(text) != std::string::npos; }
};

inline std::string text_of_bytes(const Bytes &b) { return std::string(b.begin(), b.end()); }

inline SeenSearch parse_search(const Request &r) {
    SeenSearch s;
    s.raw = text_of_bytes(r.bytes);
    auto parts = ber_split(r.op_content);
    if (parts.size() >= 2) {
        s.base = text_of_bytes(parts[0].content);
        s.scope = parts[1].content.empty() ? -1 : parts[1].content[0];
    }
    if (parts.size() >= 8)
        for (auto &a : ber_split(parts[7].content)) s.attrs.push_back(text_of_bytes(a.content));
    return s;
}

// Answers every search with the entries `answer` picks; remembers them.
class ScriptedDirectory {
public:
    using Answer = std::function<std::vector<DirObject>(const SeenSearch &)>;
    explicit ScriptedDirectory(Answer answer, int connections = 64)
        : answer_(std::move(answer)), server_([this](Conn &c) { serve(c); }, connections) {}
    ~ScriptedDirectory() { server_.stop_accepting(); }
    int port() const { return server_.port(); }
    std::vector<SeenSearch> searches() {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        seen_.clear();
    }

private:
    void serve(Conn &c) {
        Request r;
        while (c.try_read_request(r)) {
            if (r.op != 0x63) continue;
            SeenSearch s = parse_search(r);
            {
                std::lock_guard<std::mutex> g(mu_);
                seen_.push_back(s);
            }
            for (const auto &o : answer_(s))
                c.send(ldap_message(r.msgid, ldap_entry_op(o.dn, o.attrs)));
            // The end of the search, with an empty paging cookie: the last page.
            Bytes cookie = ber_tlv(0x30, cat({ber_int(0), ber_str("")}));
            Bytes control = ber_tlv(0xA0, ber_tlv(0x30, cat({ber_str(LDAP_CONTROL_PAGEDRESULTS),
                                                             ber_str(text_of_bytes(cookie))})));
            c.send(ber_tlv(0x30, cat({ber_int(r.msgid), ldap_result_op(0x65, 0), control})));
        }
    }
    Answer answer_;
    std::mutex mu_;
    std::vector<SeenSearch> seen_;
    ScriptServer server_;  // last: its thread stops before the rest goes
};

// The worker's globals for one test: the cache in a private directory with
// the default schema, a context without identity on the scripted directory
// (anonymous, base DC=keb,DC=test), realm KEB.TEST.
class WorkerEnv : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kebcache_init(&G_kebcache, dir_.c_str(), 0), 0);
        ASSERT_EQ(schema_init(G_kebcache), 0);
        G_kebcd_realm = "KEB.TEST";
        G_kebcd_cmdline.update_interval = 600;
        G_sigterm = 0;
        reset_refresh_state();
        usn_server_forget();
    }
    void TearDown() override {
        if (G_keb) libkeb_free(G_keb, 0);
        G_keb = nullptr;
        forget_search_options();
        schema_deinit();
        if (G_kebcache) kebcache_deinit(G_kebcache);
        G_kebcache = nullptr;
    }
    void connect(int port) {
        ASSERT_EQ(libkeb_alloc(&G_keb, nullptr, 0, 0), 0);
        std::string servers = "127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(keb_opt_set(G_keb, KEB_OPTION_LDAP_SERVER_PORT, std::to_string(port).c_str()), 0);
        ASSERT_EQ(keb_opt_set(G_keb, KEB_OPTION_LDAP_SERVER_NAMES, servers.c_str()), 0);
        ASSERT_EQ(keb_opt_set(G_keb, KEB_OPTION_LDAP_ANONYMOUS, "1"), 0);
        ASSERT_EQ(keb_opt_set(G_keb, KEB_OPTION_SEARCH_BASE, "DC=keb,DC=test"), 0);
        SearchOptions o;
        o.base = "DC=keb,DC=test";
        ASSERT_EQ(apply_search_options(o), 0);
        struct timeval tv = {5, 0};
        ASSERT_EQ(keb_attrs_blocking_timeout(G_keb, &tv), 0);
    }
    // Frees the context so that the directory's connection closes.
    void disconnect() {
        if (G_keb) libkeb_free(G_keb, 0);
        G_keb = nullptr;
        forget_search_options();
    }
    TempDir dir_;
};

}  // namespace keb::test
