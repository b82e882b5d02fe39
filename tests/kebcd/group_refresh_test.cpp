// The group refresh against a scripted directory, which (unlike Samba) cuts
// long member lists into ranges and can host members of another domain of
// the forest: member DNs become the cached users' principal names, further
// parts come from the group's own object, foreign members from their own
// domain; requests' values are checked and escaped.
#include <signal.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "kebcd_test_env.h"

namespace keb::test {
namespace {

std::string member_dn(int i) { return "CN=m" + std::to_string(i) + ",OU=Many,DC=keb,DC=test"; }
std::string member_upn(int i) { return "m" + std::to_string(i) + "@keb.test"; }

// A group whose member list the directory sends in parts of `part` values
// (0: whole, as plain "member").
struct GroupObject {
    std::string cn;
    std::string gid;
    std::vector<std::string> members;
    int part = 0;
    std::string usn = "10";
    std::string dn() const { return "CN=" + cn + ",CN=Users,DC=keb,DC=test"; }

    // The part starting at `from`, under the name the server gives it.
    std::pair<std::string, std::vector<std::string>> member_part(size_t from) const {
        if (part == 0) return {"member", members};
        size_t to = std::min(members.size(), from + size_t(part));
        std::vector<std::string> v(members.begin() + long(std::min(from, members.size())),
                                   members.begin() + long(to));
        std::string range = to >= members.size()
                                ? std::to_string(from) + "-*"
                                : std::to_string(from) + "-" + std::to_string(to - 1);
        return {"member;range=" + range, v};
    }
    DirObject entry() const {
        EntryAttrs a = {
            {"samAccountName", {cn}}, {"distinguishedName", {dn()}}, {"uSNChanged", {usn}}};
        if (!gid.empty()) a.push_back({"gidNumber", {gid}});
        if (!members.empty()) a.push_back(member_part(0));
        return {dn(), a};
    }
};

class GroupRefreshTest : public WorkerEnv {
protected:
    void SetUp() override {
        WorkerEnv::SetUp();
        // Cached users m1..m1200 (the users table holds their DNs).
        for (int i = 1; i <= 1200; ++i)
            cache_user(member_dn(i), member_upn(i), std::to_string(30000 + i));
    }
    void cache_user(const std::string &dn, const std::string &upn, const std::string &uid) {
        std::string name = upn.substr(0, upn.find('@'));
        kebcache_userinfo ui{};
        ui.pw_name = name.data();
        std::string u = upn, g = "10000", gecos = name, home = "/home/" + name, shell = "/bin/sh",
                    d = dn, usn = "5";
        ui.upn = u.data();
        ui.uid_str = const_cast<char *>(uid.c_str());
        ui.gid_str = g.data();
        ui.gecos = gecos.data();
        ui.home = home.data();
        ui.shell = shell.data();
        ui.dn = d.data();
        ui.usn_changed_str = usn.data();
        int existed = 0;
        ASSERT_EQ(kebcache_user_add(G_kebcache, &ui, &existed), 0);
    }
    // The directory: groups for group searches, the further parts of the
    // group whose DN a base search names, and foreign users by DN.
    std::vector<DirObject> answer(const SeenSearch &s) {
        std::vector<DirObject> out;
        if (s.scope == 0) {  // further parts of one group's members
            for (const auto &g : groups)
                if (g.dn() == s.base && !s.attrs.empty()) {
                    const std::string &a = s.attrs[0];
                    size_t from = std::stoul(a.substr(a.find('=') + 1));
                    auto part = g.member_part(from);
                    if (empty_part_at && from == *empty_part_at) part.second.clear();
                    EntryAttrs attrs;
                    if (!part.second.empty()) attrs.push_back(part);
                    out.push_back({g.dn(), attrs});
                }
            return out;
        }
        if (s.base == "DC=other,DC=test") {
            for (const auto &[dn, upn] : foreign)
                if (s.asks(dn)) out.push_back({dn, {{"userPrincipalName", {upn}}}});
            return out;
        }
        if (s.asks("uidNumber") && !s.asks("samAccountName")) return out;  // the users' search
        for (const auto &g : groups)
            if (!g.gid.empty() &&
                (name_asked.empty() || (g.cn == name_asked && s.asks(name_asked))))
                out.push_back(g.entry());
        return out;
    }
    void start() {
        dir_server =
            std::make_unique<ScriptedDirectory>([this](const SeenSearch &s) { return answer(s); });
        connect(dir_server->port());
    }
    std::vector<std::string> cached_members(const std::string &name) {
        kebcache_groupinfo gi{};
        std::vector<std::string> out;
        std::string n = name;
        if (kebcache_group_get(G_kebcache, KEBCACHE_FLAG_CACHE_ONLY, &gi, nullptr) == 0) {
            do {
                if (gi.name && n == gi.name)
                    for (int i = 0; i < gi.member_count; ++i) out.push_back(gi.members[i]);
            } while (kebcache_group_get_next(G_kebcache, &gi) == 0);
        }
        kebcache_group_get_end(G_kebcache);
        kebcache_groupinfo_free(&gi);
        return out;
    }
    bool cached(const std::string &name) {
        kebcache_groupinfo gi{};
        bool found = false;
        if (kebcache_group_get(G_kebcache, KEBCACHE_FLAG_CACHE_ONLY, &gi, nullptr) == 0) {
            do found = found || (gi.name && name == gi.name);
            while (kebcache_group_get_next(G_kebcache, &gi) == 0);
        }
        kebcache_group_get_end(G_kebcache);
        kebcache_groupinfo_free(&gi);
        return found;
    }
    std::vector<SeenSearch> part_searches() {
        std::vector<SeenSearch> v;
        for (auto &s : dir_server->searches())
            if (s.scope == 0) v.push_back(s);
        return v;
    }
    void TearDown() override {
        disconnect();
        dir_server.reset();
        WorkerEnv::TearDown();
    }

    std::vector<GroupObject> groups;
    std::vector<std::pair<std::string, std::string>> foreign;
    std::string name_asked;
    std::optional<size_t> empty_part_at;
    std::unique_ptr<ScriptedDirectory> dir_server;
};

std::vector<std::string> many(int from, int to, std::string (*f)(int)) {
    std::vector<std::string> v;
    for (int i = from; i <= to; ++i) v.push_back(f(i));
    return v;
}

TEST_F(GroupRefreshTest, RangedMembersFollowTheRangeTheServerNames) {
    for (int part : {500, 1000, 1500}) {
        SCOPED_TRACE(part);
        groups = {{"big", "20000", many(1, 1200, member_dn), part}};
        start();
        ASSERT_EQ(group_update(KEBCD_FORCE), 0);
        EXPECT_EQ(cached_members("big@keb.test"),
                  many(1, 1200, member_upn));  // once each, in order
        auto parts = part_searches();
        const size_t expected = part >= 1200 ? 0 : (1200 + part - 1) / part - 1;
        ASSERT_EQ(parts.size(), expected);
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].base, groups[0].dn());  // the group's own object
            EXPECT_EQ(parts[i].attrs, std::vector<std::string>{
                                          "member;range=" + std::to_string((i + 1) * part) + "-*"});
        }
        disconnect();
        dir_server.reset();
    }
}

TEST_F(GroupRefreshTest, A437ValueAnswerAndAnEmptyPartEndTheMembers) {
    // All values in one answer flagged as ranged ("0-*"): nothing more asked.
    GroupObject g{"g437", "20001", many(1, 437, member_dn), 1000};
    groups = {g};
    start();
    ASSERT_EQ(group_update(KEBCD_FORCE), 0);
    EXPECT_EQ(cached_members("g437@keb.test").size(), 437u);
    EXPECT_TRUE(part_searches().empty());
    disconnect();
    dir_server.reset();
    // A server that says more follow and then sends a part that adds
    // nothing: the refresh stops there instead of asking for ever.
    groups = {{"gstop", "20002", many(1, 1200, member_dn), 500}};
    empty_part_at = 1000;
    start();
    ASSERT_EQ(group_update(KEBCD_FORCE), 0);
    EXPECT_EQ(cached_members("gstop@keb.test"), many(1, 1000, member_upn));
    EXPECT_EQ(part_searches().size(), 2u);
}

TEST_F(GroupRefreshTest, TwoGroupsOfOneGidKeepTheirOwnMembers) {
    groups = {{"ranged", "20003", many(1, 1200, member_dn), 500},
              {"small", "20003", many(1101, 1103, member_dn)}};
    start();
    ASSERT_EQ(group_update(KEBCD_FORCE), 0);
    EXPECT_EQ(cached_members("ranged@keb.test"), many(1, 1200, member_upn));
    EXPECT_EQ(cached_members("small@keb.test"), many(1101, 1103, member_upn));
}

TEST_F(GroupRefreshTest, ForeignMembersComeFromTheirDomainUnknownOwnOnesAreLeftOut) {
    const std::string f1 = "CN=x1,CN=Users,DC=other,DC=test",
                      f2 = "CN=x(2),CN=Users,DC=other,DC=test";
    foreign = {{f1, "x1@other.test"}, {f2, "x2@other.test"}};
    groups = {{"mixed",
               "20004",
               {f1, member_dn(1), "CN=gone,CN=Users,DC=keb,DC=test", f2, member_dn(2)}}};
    start();
    ASSERT_EQ(group_update(KEBCD_FORCE), 0);
    // Cached members first, in order; the foreign ones after them (the list
    // of unknown members is walked newest first).
    EXPECT_EQ(
        cached_members("mixed@keb.test"),
        (std::vector<std::string>{member_upn(1), member_upn(2), "x2@other.test", "x1@other.test"}));
    int foreign_searches = 0;
    for (auto &s : dir_server->searches()) foreign_searches += s.base == "DC=other,DC=test";
    EXPECT_EQ(foreign_searches, 2);
}

TEST_F(GroupRefreshTest, BadGroupValuesRejectTheGroup) {
    const std::string odd = "CN=odd,CN=Users,DC=keb,DC=test";
    cache_user(odd, "od:d@keb.test", "39999");
    groups = {
        {"fine", "20005", {member_dn(1)}}, {"gidabc", "abc", {}},          {"gidzero", "0", {}},
        {"gidwide", "4294967296", {}},     {"na:me", "20006", {}},         {"na,me", "20007", {}},
        {"oddmember", "20008", {odd}},     {"usnbad", "20009", {}, 0, "x"}};
    start();
    ASSERT_EQ(group_update(KEBCD_FORCE), 0);
    EXPECT_TRUE(cached("fine@keb.test"));
    for (const char *n : {"gidabc", "gidzero", "gidwide", "na:me", "na,me", "oddmember", "usnbad"})
        EXPECT_FALSE(cached(std::string(n) + "@keb.test")) << n;
}

TEST_F(GroupRefreshTest, GidInRealmChecksTheRequestAndKeepsTheRealm) {
    kebcache_realminfo ri{};
    ri.realm = const_cast<char *>("OTHER.TEST");
    ri.service = const_cast<char *>("ldap");
    ri.hostname = const_cast<char *>("127.0.0.1");
    ri.protocol = const_cast<char *>("tcp");
    ri.port = 389;
    ASSERT_EQ(kebcache_realminfo_add(G_kebcache, &ri), 0);
    groups = {{"ranged", "20010", many(1, 1200, member_dn), 500}};
    start();
    // No "@": refused before the blackout, which stays as it was.
    EXPECT_EQ(group_gid_realm_update(0, "513"), EINVAL);
    // Not a gid, or a realm this host does not know: refused, no search.
    EXPECT_EQ(group_gid_realm_update(KEBCD_FORCE, "abc@KEB.TEST"), EINVAL);
    EXPECT_EQ(group_gid_realm_update(KEBCD_FORCE, "20010@EVIL.TEST"), EINVAL);
    EXPECT_EQ(group_gid_realm_update(KEBCD_FORCE, "20010@KEB.TEST,DC=x"), EINVAL);
    EXPECT_TRUE(dir_server->searches().empty());
    EXPECT_EQ(G_group_state.next_hit_ms, 0);
    // A realm of the realms cache: searched below its own base, and the
    // group keeps that realm through its further parts.
    ASSERT_EQ(group_gid_realm_update(KEBCD_FORCE, "20010@OTHER.TEST"), 0);
    auto seen = dir_server->searches();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].base, "DC=OTHER,DC=TEST");
    EXPECT_EQ(cached_members("ranged@other.test").size(), 1200u);
    EXPECT_EQ(part_searches().size(), 2u);
    // The options are back as they were before the request.
    EXPECT_EQ(current_search_options().realm, "");
    EXPECT_EQ(current_search_options().base, "DC=keb,DC=test");
}

TEST_F(GroupRefreshTest, ByNameEscapesTheNameAndStartsTheBlackout) {
    groups = {{"a(b)*c", "20011", {member_dn(5)}}};
    name_asked = "a(b)*c";
    start();
    ASSERT_EQ(group_name_update(KEBCD_FORCE, "a(b)*c"), 0);
    // The filter parsed (an unescaped parenthesis would not) and carries
    // the name as one value.
    auto seen = dir_server->searches();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].asks("a(b)*c"));
    EXPECT_EQ(cached_members("a(b)*c@keb.test"), (std::vector<std::string>{member_upn(5)}));
    // The next unforced whole-table request within the interval: no search.
    EXPECT_EQ(group_update(0), 0);
    EXPECT_EQ(dir_server->searches().size(), 1u);
    // A group the directory does not have: ENOENT.
    name_asked = "nosuch";
    EXPECT_EQ(group_name_update(KEBCD_FORCE, "nosuch"), ENOENT);
}

TEST_F(GroupRefreshTest, TheMemberMapReadsTheUsersTableOncePerRefresh) {
    groups = {{"g1", "20012", many(1, 600, member_dn)},
              {"g2", "20013", many(601, 1200, member_dn)}};
    start();
    ASSERT_EQ(group_update(KEBCD_FORCE), 0);
    EXPECT_EQ(G_group_counters.table_reads, 1200);
    EXPECT_EQ(cached_members("g2@keb.test"), many(601, 1200, member_upn));
}

TEST_F(GroupRefreshTest, ShutDownPendingStopsBetweenGroupsAndTheTableStaysWhole) {
    groups = {{"first", "20020", {member_dn(1)}},
              {"ranged", "20021", many(1, 1200, member_dn), 500},
              {"last", "20022", {member_dn(2)}}};
    start();
    ASSERT_EQ(group_update(KEBCD_FORCE), 0);
    groups[0].members = {member_dn(3)};
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &term, &old), 0);
    raise(SIGTERM);
    EXPECT_EQ(group_update(KEBCD_FORCE), 0);
    struct timespec zero = {0, 0};
    EXPECT_EQ(sigtimedwait(&term, nullptr, &zero), SIGTERM);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    // Nothing of the stopped refresh was stored; what was there reads whole.
    EXPECT_EQ(cached_members("first@keb.test"), (std::vector<std::string>{member_upn(1)}));
    EXPECT_EQ(cached_members("ranged@keb.test").size(), 1200u);
    EXPECT_EQ(cached_members("last@keb.test"), (std::vector<std::string>{member_upn(2)}));
}

}  // namespace
}  // namespace keb::test
