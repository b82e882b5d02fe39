// The groups table and the /etc/group views of a group.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cache_fixture.h"
#include "fake_kebcd.h"
#include "keb/kebcache.h"

namespace {

using keb::test::CacheTest;
using keb::test::FakeKebcd;

class GroupsTest : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        ASSERT_EQ(kebcache_miscinfo_set(cache_, "defaultRealm", "keb.test"), 0);
    }

    // The raw member value of the stored record.
    std::string stored_member_value(const char *name) {
        kebdb_t *db = nullptr;
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_EQ(kebdb_init(&db, cachedir_.c_str(), KEBDB_GROUPS_FILE), 0);
        const char *const attrs[] = {"member", nullptr};
        kebcache_dbvals vals = nullptr;
        std::string v = "<none>";
        if (kebdb_get(db, "samAccountName", name, attrs, &vals) == 0) v = vals[0];
        kebdb_get_end(db);
        kebdb_deinit(db);
        return v;
    }
};

// Copies the members out as strings, so the result stays usable after the record is freed. The
// array must have one more slot than member_count: with three members, members[3] is the null that
// ends it.
std::vector<std::string> members_of(const kebcache_groupinfo &gi) {
    std::vector<std::string> out;
    for (int i = 0; i < gi.member_count; ++i) out.emplace_back(gi.members[i]);
    EXPECT_EQ(gi.members[gi.member_count], nullptr);
    return out;
}

TEST_F(GroupsTest, RoundTripByNameGidAndGidWithRealm) {
    // kebcd stores names as the directory spells them; the key is lower case.
    ASSERT_EQ(add_group("UnixGroup@KEB.TEST", "10000",
                        {"alice@keb.test", "bob.smith@keb.test", "carol@keb.test"}, "99"),
              0);
    ASSERT_EQ(add_group("empty@keb.test", "10001", {}), 0);
    // Members are stored as one value, joined by newlines with none after the last.
    EXPECT_EQ(stored_member_value("unixgroup@keb.test"),
              "alice@keb.test\nbob.smith@keb.test\ncarol@keb.test");
    EXPECT_EQ(stored_member_value("empty@keb.test"), "");

    const std::vector<std::string> three = {"alice@keb.test", "bob.smith@keb.test",
                                            "carol@keb.test"};
    kebcache_groupinfo gi;
    // Starts at -1, so the check for 0 shows that the lookup wrote it.
    int timed_out = -1;
    for (const char *name : {"unixgroup", "UNIXGROUP", "UnixGroup"}) {
        SCOPED_TRACE(name);
        // Flag 0x4 answers from the table without an exchange with kebcd, so no server is needed
        // here.
        ASSERT_EQ(kebcache_group_get_by_name(cache_, name, 0x4, &gi, &timed_out), 0);
        EXPECT_EQ(timed_out, 0);
        // A single lookup hands over a record that owns its members, whereas records met during an
        // enumeration have owns 0.
        EXPECT_EQ(gi.owns, 1);
        EXPECT_STREQ(gi.name, "unixgroup@keb.test");
        EXPECT_EQ(gi.gid, 10000u);
        EXPECT_STREQ(gi.gid_str, "10000");
        EXPECT_EQ(gi.usn_changed, 99);
        EXPECT_EQ(gi.member_count, 3);
        EXPECT_EQ(members_of(gi), three);
        // Must come before gi is filled again on the next pass. Freeing also resets members to
        // null.
        kebcache_groupinfo_free(&gi);
        EXPECT_EQ(gi.members, nullptr);
    }
    ASSERT_EQ(kebcache_group_get_by_gid(cache_, 10000, 0x4, &gi, nullptr), 0);
    EXPECT_EQ(members_of(gi), three);
    kebcache_groupinfo_free(&gi);
    ASSERT_EQ(kebcache_group_get_by_gid_realm(cache_, 10000, "keb.test", 0x4, &gi, nullptr), 0);
    EXPECT_STREQ(gi.name, "unixgroup@keb.test");
    kebcache_groupinfo_free(&gi);

    ASSERT_EQ(kebcache_group_get_by_name(cache_, "empty", 0x4, &gi, nullptr), 0);
    EXPECT_EQ(gi.member_count, 0);
    // A group without members still gets an array, holding just the ending null, so callers can
    // loop over it without a null check.
    ASSERT_NE(gi.members, nullptr);
    EXPECT_EQ(gi.members[0], nullptr);
    kebcache_groupinfo_free(&gi);

    // The lookup takes the name without its realm: the full name finds nothing, although it is
    // exactly the stored key.
    EXPECT_EQ(kebcache_group_get_by_name(cache_, "unixgroup@keb.test", 0x4, &gi, nullptr), ENOENT);
    EXPECT_EQ(kebcache_group_get_by_gid(cache_, 10002, 0x4, &gi, nullptr), ENOENT);
    // This removes the default realm but leaves the group in its table, so the next lookup fails
    // for want of a realm and not of a record.
    ASSERT_EQ(kebcache_miscinfo_clear(cache_), 0);
    EXPECT_EQ(kebcache_group_get_by_name(cache_, "unixgroup", 0x4, &gi, nullptr),
              ENOENT);  // no realm
}

// Storing turns NUL-separated names into newline-separated text, and this test pins that the
// conversion leaves nothing behind in the caller's buffer, name or member array.
TEST_F(GroupsTest, StoringLeavesTheCallersRecordAsItWas) {
    // A record as kebcd builds it: names appended to the member buffer.
    char buf[] = "alice@keb.test\0bsmith@keb.test\0";
    char name[] = "Staff@KEB.TEST";
    kebcache_groupinfo gi{};
    gi.name = name;
    gi.gid = 10005;
    gi.member_buf = buf;
    gi.member_buf_size = sizeof buf;
    // The cursor stands just past the last name's NUL. The two names take 15 and 16 bytes with
    // their NULs, so it is buf + 31; the array has 32 bytes because the literal adds a NUL of its
    // own.
    gi.member_cursor = buf + sizeof buf - 1;
    gi.member_count = 2;
    ASSERT_EQ(kebcache_group_add(cache_, &gi), 0);
    EXPECT_EQ(std::memcmp(buf, "alice@keb.test\0bsmith@keb.test\0", sizeof buf), 0);
    EXPECT_STREQ(gi.name, "Staff@KEB.TEST");  // stored lower case, the caller's string untouched
    EXPECT_EQ(stored_member_value("staff@keb.test"), "alice@keb.test\nbsmith@keb.test");

    // A read-back record stored again keeps its member array usable.
    kebcache_groupinfo back;
    ASSERT_EQ(kebcache_group_get_by_gid(cache_, 10005, 0x4, &back, nullptr), 0);
    // Stored twice on purpose: had the first call left newlines in the buffer, the second would
    // start from damaged names and the member pointers would show joined text.
    ASSERT_EQ(kebcache_group_add(cache_, &back), 0);
    ASSERT_EQ(kebcache_group_add(cache_, &back), 0);
    EXPECT_EQ(members_of(back), (std::vector<std::string>{"alice@keb.test", "bsmith@keb.test"}));
    kebcache_groupinfo_free(&back);
    EXPECT_EQ(stored_member_value("staff@keb.test"), "alice@keb.test\nbsmith@keb.test");

    const struct {
        const char *what;
        int count;
        size_t size;
    } refused[] = {
        {"more members than the buffer holds", 4, sizeof buf},
        {"a buffer cut inside a name", 2, 20},
        {"a negative count", -1, sizeof buf},
    };
    for (const auto &r : refused) {
        gi.member_count = r.count;
        gi.member_buf_size = r.size;
        EXPECT_EQ(kebcache_group_add(cache_, &gi), EINVAL) << r.what;
    }
    // The newline is the separator of the stored value, so a member containing one could not be
    // told from two members when read back.
    EXPECT_EQ(add_group("evil@keb.test", "10006", {"alice@keb.test\nroot@keb.test"}), EINVAL);
    EXPECT_EQ(kebcache_group_add(cache_, nullptr), EINVAL);
}

TEST_F(GroupsTest, EnumerationOwnsEachGroupsMembers) {
    std::map<std::string, size_t> want;
    // Group i gets i members, from none up to 19, so the counts all differ and members carried
    // over from a neighbouring group would show.
    for (int i = 0; i < 20; ++i) {
        std::vector<std::string> m;
        for (int k = 0; k < i; ++k) m.push_back("user" + std::to_string(k) + "@keb.test");
        std::string name = "group" + std::to_string(i) + "@keb.test";
        want[name] = m.size();
        ASSERT_EQ(add_group(name, std::to_string(30000 + i), m), 0);
    }
    // One record through the whole walk, never freed by the caller between
    // steps: each step releases the previous group's members (the leak
    // checker of the sanitizer build sees any that it drops).
    kebcache_groupinfo gi;
    // Keyed by name, so the order of the walk does not matter. A map would hide a group returned
    // twice; the count of the second walk covers that.
    std::map<std::string, size_t> got;
    int rc = kebcache_group_get(cache_, 0x4, &gi, nullptr);
    while (rc == 0) {
        EXPECT_EQ(gi.owns, 0);
        got[gi.name] = size_t(gi.member_count);
        rc = kebcache_group_get_next(cache_, &gi);
    }
    // ENOENT is the normal end of a walk. Another code here would mean that it broke off early.
    EXPECT_EQ(rc, ENOENT);
    EXPECT_EQ(kebcache_group_get_end(cache_), 0);
    EXPECT_EQ(got, want);
    // Comes after the walk has been closed, so the record must still be valid to free at that
    // point.
    kebcache_groupinfo_free(&gi);

    // Freeing each record, as kebcd does, works as well.
    rc = kebcache_group_get(cache_, 0x4, &gi, nullptr);
    int n = 0;
    // The body frees the record before the loop expression passes it to the next step, so that
    // step has to accept a record whose members are already gone. The comma counts the record in
    // the same expression.
    for (; rc == 0; rc = kebcache_group_get_next(cache_, &gi), ++n) kebcache_groupinfo_free(&gi);
    kebcache_group_get_end(cache_);
    EXPECT_EQ(n, 20);

    ASSERT_EQ(kebcache_groups_clear(cache_), 0);
    // Clearing a table that is already empty still succeeds. A table that does not exist gives
    // ESRCH instead.
    EXPECT_EQ(kebcache_groups_clear(cache_), 0);
    EXPECT_EQ(kebcache_group_get(cache_, 0x4, &gi, nullptr), ENOENT);
    kebcache_group_get_end(cache_);
    EXPECT_EQ(kebcache_group_get_attribute(), EINVAL);
}

// Gids are stored as text and judged on reading: "0" and "staff" are accepted by the add, then
// treated as absent by lookups and enumeration alike.
TEST_F(GroupsTest, GroupsWithoutAValidGidAreSkipped) {
    ASSERT_EQ(add_group("zero@keb.test", "0", {"alice@keb.test"}), 0);
    ASSERT_EQ(add_group("text@keb.test", "staff", {}), 0);
    ASSERT_EQ(add_group("good@keb.test", "10010", {}), 0);
    kebcache_groupinfo gi;
    EXPECT_EQ(kebcache_group_get_by_name(cache_, "zero", 0x4, &gi, nullptr), ENOENT);
    EXPECT_EQ(kebcache_group_get_by_gid(cache_, 0, 0x4, &gi, nullptr), ENOENT);
    // The two bad records must be passed over without ending the walk, wherever they come in the
    // table's order. A vector also shows a record returned twice.
    std::vector<std::string> names;
    for (int rc = kebcache_group_get(cache_, 0x4, &gi, nullptr); rc == 0;
         rc = kebcache_group_get_next(cache_, &gi))
        names.emplace_back(gi.name);
    kebcache_group_get_end(cache_);
    kebcache_groupinfo_free(&gi);
    EXPECT_EQ(names, std::vector<std::string>{"good@keb.test"});
}

TEST_F(GroupsTest, LookupsAskKebcdForTheirRefresh) {
    ASSERT_EQ(add_group("unixgroup@keb.test", "10000", {"alice@keb.test"}), 0);
    FakeKebcd server(socket_);
    server.answer(0);
    kebcache_groupinfo gi;
    // A string request starts with five 4-byte words (version, length, type, flags, string
    // length), so its text begins at byte 20, and the last byte is the NUL. Not for requests
    // without a string, which are just 16 bytes long.
    auto text = [](const std::vector<uint8_t> &m) {
        return std::string(m.begin() + 20, m.end() - 1);
    };
    // The type word starts at byte 8, little-endian. For 0x30005 the bytes are 05 00 03 00, so
    // byte 8 gives 5 and byte 10 gives 3 << 16.
    auto type = [](const std::vector<uint8_t> &m) {
        return uint32_t(m[8]) | uint32_t(m[10]) << 16;
    };

    ASSERT_EQ(kebcache_group_get_by_name(cache_, "UnixGroup", 0x2, &gi, nullptr), 0);
    kebcache_groupinfo_free(&gi);
    ASSERT_EQ(kebcache_group_get_by_gid_realm(cache_, 10000, "keb.test", 0x2, &gi, nullptr), 0);
    kebcache_groupinfo_free(&gi);
    // With 0x1 the lookup by gid sends 0x30006, the update of the group table, which carries no
    // string.
    ASSERT_EQ(kebcache_group_get_by_gid(cache_, 10000, 0x1, &gi, nullptr), 0);
    kebcache_groupinfo_free(&gi);
    auto rq = server.requests();
    ASSERT_EQ(rq.size(), 3u);
    EXPECT_EQ(type(rq[0]), 0x30005u);
    EXPECT_EQ(text(rq[0]), "UnixGroup");  // the name as given
    EXPECT_EQ(type(rq[1]), 0x30004u);
    EXPECT_EQ(text(rq[1]), "10000@keb.test");
    EXPECT_EQ(type(rq[2]), 0x30006u);

    // Without a record only the exchange happens, and its result is returned.
    server.answer(ENOENT);
    EXPECT_EQ(kebcache_group_get(cache_, 0x2, nullptr, nullptr), ENOENT);
    // With 0x4 there is nothing to ask and nothing to fill in, so the call succeeds without
    // connecting. The count of four is made up of the three lookups above and the 0x2 call before
    // this one.
    EXPECT_EQ(kebcache_group_get(cache_, 0x4, nullptr, nullptr), 0);
    EXPECT_EQ(server.connections(), 4);

    server.silent();
    int timed_out = 0;
    // A refresh that times out does not fail the lookup: the record already in the table is
    // returned, and timed_out tells the caller that it may be old.
    ASSERT_EQ(kebcache_group_get_by_name(cache_, "unixgroup", 0x2, &gi, &timed_out), 0);
    EXPECT_EQ(timed_out, 1);
    EXPECT_EQ(members_of(gi), std::vector<std::string>{"alice@keb.test"});
    kebcache_groupinfo_free(&gi);
}

TEST_F(GroupsTest, MissingTableIsReportedAsNotCreatedYet) {
    kebcache_t *empty = nullptr;
    // Opening the handle succeeds although nothing has created this directory; the missing table
    // shows up as ESRCH at the first access, distinct from the ENOENT of a table without a match.
    ASSERT_EQ(kebcache_init(&empty, (dir_ / "nothing").c_str(), 1), 0);
    kebcache_groupinfo gi;
    EXPECT_EQ(kebcache_group_get_by_gid(empty, 1, 0x4, &gi, nullptr), ESRCH);
    EXPECT_EQ(kebcache_group_get(empty, 0x4, &gi, nullptr), ESRCH);
    // Ending is harmless after a walk that failed to start, so callers can end it without looking
    // at the first result.
    EXPECT_EQ(kebcache_group_get_end(empty), 0);
    EXPECT_EQ(kebcache_groups_clear(empty), ESRCH);
    kebcache_deinit(empty);
}

std::string printed(const kebcache_groupinfo &gi, int strip_realm) {
    char *text = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&text, &len);
    kebcache_groupinfo_print(fp, &gi, strip_realm);
    // Closing the stream flushes it and settles text and len, so it must come before text is read.
    // The buffer then belongs to the caller and is released with free.
    fclose(fp);
    std::string s = text;
    free(text);
    return s;
}

TEST_F(GroupsTest, GroupLine) {
    // A member name far longer than any fixed line buffer.
    const std::string longname = std::string(600, 'x') + "@keb.test";
    ASSERT_EQ(add_group("unixgroup@keb.test", "10000", {"alice@keb.test", longname, "noatsign"}),
              0);
    ASSERT_EQ(add_group("empty@keb.test", "10001", {}), 0);
    kebcache_groupinfo gi;
    ASSERT_EQ(kebcache_group_get_by_name(cache_, "unixgroup", 0x4, &gi, nullptr), 0);
    EXPECT_EQ(printed(gi, 0),
              "unixgroup@keb.test:KEB:10000:alice@keb.test," + longname + ",noatsign\n");
    // Stripping cuts the group name and the members at the '@'. "noatsign" has none and is printed
    // whole.
    EXPECT_EQ(printed(gi, 1), "unixgroup:KEB:10000:alice," + std::string(600, 'x') + ",noatsign\n");
    kebcache_groupinfo_free(&gi);
    ASSERT_EQ(kebcache_group_get_by_name(cache_, "empty", 0x4, &gi, nullptr), 0);
    // A group without members keeps the colon before its empty last field.
    EXPECT_EQ(printed(gi, 1), "empty:KEB:10001:\n");
    kebcache_groupinfo_free(&gi);
}

// gr_mem holds pointers: a size computed for 4-byte pointers would overflow
// here. Checked under the sanitizers with the size the call asks for, and in
// a buffer that does not start on a pointer boundary.
TEST_F(GroupsTest, GroupStructureFitsItsBufferForAnyMemberCount) {
    for (int count : {0, 1, 1000}) {
        SCOPED_TRACE(count);
        std::vector<std::string> m;
        for (int k = 0; k < count; ++k) m.push_back("member" + std::to_string(k) + "@keb.test");
        std::string name = "g" + std::to_string(count) + "@keb.test";
        ASSERT_EQ(add_group(name, std::to_string(40000 + count), m), 0);
        kebcache_groupinfo gi;
        ASSERT_EQ(kebcache_group_get_by_gid(cache_, gid_t(40000 + count), 0x4, &gi, nullptr), 0);

        struct group gr;
        std::memset(&gr, 0, sizeof gr);
        char *buf = nullptr;
        size_t size = 0;
        // With the last argument 0 the call may not allocate, so an absent buffer of size 0 is too
        // small. With 1 it allocates, and sets buf and size for the caller, who frees the buffer.
        EXPECT_EQ(kebcache_groupinfo_to_group(&gi, &gr, &buf, &size, 0), ENOMEM);
        ASSERT_EQ(kebcache_groupinfo_to_group(&gi, &gr, &buf, &size, 1), 0);
        size_t strings = 0;
        for (const auto &s : m) strings += s.find('@') + 1;
        // A lower bound, since the group name, the password text and alignment padding need room
        // too. For one member and 8-byte pointers it is 8 + 2 * 8 = 24.
        EXPECT_GE(size, strings + (m.size() + 1) * sizeof(char *));

        // The same size, at an odd address, exactly as large as asked for.
        std::vector<char> raw(size + 1);
        // One byte past the start of the vector's aligned storage, so the pointer array needs
        // padding in front of it and the size asked for must already include that.
        char *odd = raw.data() + 1;
        // Copy into a heap block of exactly that size so the sanitizer sees
        // any write past it.
        char *exact = static_cast<char *>(malloc(size));
        size_t exact_size = size;
        for (char *target : {odd, exact}) {
            size_t sz = size;
            // The call gets the addresses of copies, so a changed pointer or size cannot spoil the
            // next pass. That b still equals target shows the caller's buffer was used and not
            // replaced.
            char *b = target;
            ASSERT_EQ(kebcache_groupinfo_to_group(&gi, &gr, &b, &sz, 0), 0);
            EXPECT_EQ(b, target);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(gr.gr_mem) % alignof(char *), 0u);
            EXPECT_STREQ(gr.gr_name, ("g" + std::to_string(count)).c_str());
            EXPECT_STREQ(gr.gr_passwd, "KEB");
            EXPECT_EQ(gr.gr_gid, gid_t(40000 + count));
            for (int k = 0; k < count; ++k)
                ASSERT_STREQ(gr.gr_mem[k], ("member" + std::to_string(k)).c_str());
            EXPECT_EQ(gr.gr_mem[count], nullptr);
            for (char **p = gr.gr_mem; *p; ++p) {
                EXPECT_GE(*p, b);
                EXPECT_LT(*p, b + sz);
            }
        }
        // One byte less than the size asked for must be refused, even in malloc's aligned block
        // where padding might not be needed.
        exact_size = size - 1;
        EXPECT_EQ(kebcache_groupinfo_to_group(&gi, &gr, &exact, &exact_size, 0), ENOMEM);
        free(exact);
        free(buf);
        kebcache_groupinfo_free(&gi);
    }
    kebcache_groupinfo gi{};
    struct group gr;
    size_t size = 0;
    EXPECT_EQ(kebcache_groupinfo_to_group(&gi, &gr, nullptr, &size, 1), EINVAL);
}

}  // namespace
