// The NIS map refresh against a scripted directory and the realms refresh
// schedule.
#include "kebcd_test_env.h"
#include "keb_internal/clock.h"

namespace keb::test {
namespace {

// Runs the NIS map refresh against a scripted directory and reads the outcome back from the cache,
// the recorded searches and the global watermark. The container reaches the refresh through the
// cache's misc info, so a test stores it there before it calls nismap_update. The realms schedule
// needs no directory: it is driven through its two globals alone.
const char *const kContainer = "CN=Computers,DC=keb,DC=test";

// An empty entry leaves the nisMapEntry attribute out altogether instead of sending it with an
// empty value.
DirObject map_object(const std::string &name, const std::string &entry, const std::string &usn) {
    EntryAttrs a = {{"nisMapName", {name}}, {"uSNChanged", {usn}}};
    if (!entry.empty()) a.push_back({"nisMapEntry", {entry}});
    return {"CN=" + name + "," + kContainer, a};
}

class NismapTest : public WorkerEnv {
protected:
    void SetUp() override {
        WorkerEnv::SetUp();
        // The container is a global, so one left by an earlier test could reach the test that
        // expects none.
        G_nismap_search_container.clear();
    }
    // Gives "" both when the lookup fails and when the map has no entry text.
    std::string cached_entry(const std::string &name) {
        kebcache_nismapinfo ni{};
        if (kebcache_nismap_get_by_name(G_kebcache, name.c_str(), KEBCACHE_FLAG_CACHE_ONLY, &ni,
                                        nullptr) != 0)
            return "";
        std::string e = ni.entry ? ni.entry : "";
        kebcache_nismapinfo_free(&ni);
        return e;
    }
};

TEST_F(NismapTest, WithoutAComputerContainerNothingIsSearched) {
    ScriptedDirectory dir([](const SeenSearch &) { return std::vector<DirObject>{}; });
    connect(dir.port());
    EXPECT_EQ(nismap_update(KEBCD_FORCE), ENOENT);
    EXPECT_TRUE(dir.searches().empty());
    disconnect();
}

TEST_F(NismapTest, MapsBelowTheContainerAreStoredAndTheResultIsTheSearchs) {
    ASSERT_EQ(kebcache_miscinfo_set(G_kebcache, KEBCACHE_MISC_COMPUTER_CONTAINER, kContainer), 0);
    std::vector<DirObject> objects = {
        map_object("auto.home", "* srv:/home/&", "40"), map_object("netgroup", "(h,u,d)", "41"),
        map_object("broken", "", "42")};  // the last lacks nisMapEntry
    // The lambda holds objects by reference, so objects is declared first and outlives the
    // directory's thread.
    ScriptedDirectory dir([&](const SeenSearch &) { return objects; });
    connect(dir.port());
    EXPECT_EQ(nismap_update(KEBCD_FORCE), 0);
    EXPECT_EQ(cached_entry("auto.home"), "* srv:/home/&");
    EXPECT_EQ(cached_entry("netgroup"), "(h,u,d)");
    EXPECT_EQ(cached_entry("broken"), "");
    auto seen = dir.searches();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].base, kContainer);
    EXPECT_EQ(seen[0].scope, 1);               // directly below the container
    // The object without an entry has 42 itself; counting it would have given 43.
    EXPECT_EQ(G_nismap_state.watermark, 42u);  // one more than the highest stored (41)
    // The options are back as they were.
    EXPECT_EQ(current_search_options().base, "DC=keb,DC=test");
    // The watermark comes back from the cache after a reset.
    nismap_reset();
    EXPECT_EQ(G_nismap_state.watermark, 42u);  // one more than the highest stored (41)
    EXPECT_EQ(nismap_update(KEBCD_FORCE), 0);
    EXPECT_TRUE(dir.searches()[1].asks("42"));
    disconnect();
}

TEST(RealmsSchedule, IntervalZeroNeverAndOtherwiseOncePerInterval) {
    G_kebcd_cmdline.realmscache_sync_interval = 0;
    // A next sync time of 0 lies in the past, so the interval alone decides the first calls.
    G_realms_next_sync_ms = 0;
    EXPECT_EQ(is_time_to_sync(), 0);
    G_kebcd_cmdline.realmscache_sync_interval = -5;
    EXPECT_EQ(is_time_to_sync(), 0);
    G_kebcd_cmdline.realmscache_sync_interval = 30;
    EXPECT_EQ(is_time_to_sync(), 1);
    EXPECT_EQ(is_time_to_sync(), 0);  // within the interval
    // Moves the deadline 1 ms into the past instead of waiting for the interval to go by.
    G_realms_next_sync_ms = keb::monotonic_ms() - 1;
    EXPECT_EQ(is_time_to_sync(), 1);
    // The global outlives this test, so it is put back to 0 for those that follow.
    G_realms_next_sync_ms = 0;
}

}  // namespace
}  // namespace keb::test
