// The NIS map refresh: the NIS map objects directly below this host's
// computer container copied into the nismaps table.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kebcd.h"
#include "keb/log.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/owners.h"
#include "worker.h"

// Search base of the refresh; empty means that it has not been read yet.
std::string G_nismap_search_container;

namespace {

// The null-terminated index columns nismap_reset gives a newly created table.
const char *const G_nismap_index_keys[] = {"nisMapName", nullptr};

// The container is read once per process; a failed read is tried again at
// the next refresh.
int build_nismap_search_container() {
    if (!G_nismap_search_container.empty()) return 0;
    if (!G_kebcache) return EINVAL;
    char *raw = nullptr;
    int rc = kebcache_miscinfo_get(G_kebcache, KEBCACHE_MISC_COMPUTER_CONTAINER, &raw);
    // Takes ownership before rc is looked at, so the value is released on every path.
    keb::UniqueMalloc<char> value(raw);
    if (rc == 0 && value && *value)
        G_nismap_search_container = value.get();
    else if (rc == 0)
        rc = ENOENT;
    // A read that succeeds but yields no text becomes ENOENT, so nismap_update gives up instead of
    // searching with an empty base.
    return rc;
}

// Owns the text that the kebcache_nismapinfo in the find loop points into, so it has to outlive
// the kebcache_nismap_add call.
struct NismapRecord {
    std::string name, entry, usn_str;
    uint64_t usn = 0;
};

// Returns the code of the first attribute that can't be read; any nonzero result makes the loop
// skip the object. The name is read first because the log message below needs it.
int kebcd_keb_attrs_to_nismapinfo(keb_attrs_t *attrs, NismapRecord &r) {
    if (int rc = first_value(attrs, "nisMapName", r.name)) return rc;
    if (int rc = first_value(attrs, "nisMapEntry", r.entry)) return rc;
    if (int rc = first_value(attrs, "uSNChanged", r.usn_str)) return rc;
    if (!parse_usn(r.usn_str.c_str(), r.usn)) {
        keb_log(3, "Skipping nismap %s: uSNChanged \"%s\" is not a number", r.name.c_str(),
                r.usn_str.c_str());
        return EINVAL;
    }
    return 0;
}

// Stores the map objects of the search; the result is the search's (0 at
// its normal end), not a code of the last object looked at.
int nismap_keb_attrs_find_loop(keb_attrs_t *attrs) {
    // Turns false at the first failed add. The search is still read to its end, but later objects
    // are neither stored nor raise the watermark.
    bool storing = true;
    int rc;
    do {
        if (kebcd_stop_requested()) return 0;
        NismapRecord r;
        // In a do loop, continue goes on to the while condition, so a skipped object still
        // advances the search.
        if (!storing || kebcd_keb_attrs_to_nismapinfo(attrs, r) != 0) continue;
        kebcache_nismapinfo ni{};
        ni.owns = 1;
        ni.name = r.name.data();
        ni.entry = r.entry.data();
        // Keeps only the low 32 bits: 4294967301 becomes 5. The string beside it holds the full
        // number, and nismap_reset reads that one.
        ni.usn_changed = int(uint32_t(r.usn));
        ni.usn_changed_str = r.usn_str.data();
        if (int err = kebcache_nismap_add(G_kebcache, &ni)) {
            keb_log(3, "Could not add nismap %s to database, err = %s", r.name.c_str(),
                    strerror(err));
            storing = false;
            continue;
        }
        // Comes after the add, so an object that could not be stored does not count as seen.
        G_nismap_state.raise(r.usn);
    } while ((rc = keb_attrs_find_continue(G_keb, attrs)) == 0);
    return rc == ENOENT ? 0 : rc;
}

}  // namespace

int nismap_is_time_to_hit_ldap(int force) { return G_nismap_state.is_time_to_hit(force); }

int nismap_update(int flags) {
    if (!nismap_is_time_to_hit_ldap(flags & KEBCD_FORCE)) return 0;
    if (int rc = build_nismap_search_container()) {
        if (G_keb) libkeb_error_internal(G_keb, rc);
        keb_log(3, "Could not get nismap search container, err = %s",
                G_keb ? keb_error_string(G_keb) : strerror(rc));
        return rc;
    }
    // Kept so that the changed base and scope end with this refresh; every path below reaches the
    // call that puts these back.
    const SearchOptions outer = current_search_options();
    SearchOptions o = outer;
    o.base = G_nismap_search_container;
    o.scope = "one";
    int rc = 0;
    // The second round is for a moved server: update sequence numbers are counted per domain
    // controller, so the watermark is read again and the filter rebuilt from it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const uint64_t used = G_nismap_state.watermark;
        // LDAP filters have >= but no plain >, so with a watermark of 500 the object numbered 500
        // is found and stored again.
        const std::string filter = "(&(nisMapName=*)(uSNChanged>=" + std::to_string(used) + "))";
        keb::KebAttrsPtr attrs;
        rc = apply_search_options(o);
        if (rc == 0)
            rc = keb_attrs_find(G_keb, const_cast<const char **>(kebcache_nismap_attrs),
                                filter.c_str(), attrs.out());
        // No map object (or none changed since the watermark): nothing to store.
        if (rc == ENOENT) {
            rc = 0;
            break;
        }
        if (rc == 0 && usn_server_moved(attrs.get(), used)) continue;
        if (rc == 0) rc = nismap_keb_attrs_find_loop(attrs.get());
        break;
    }
    apply_search_options(outer);
    return rc;
}

// Restores the watermark from the numbers stored in the table, so that a restart need not begin
// from nothing. On ESRCH it creates the table instead.
void nismap_reset() {
    G_nismap_state.reset();
    keb::NismapInfo ni;
    int rc = kebcache_nismap_get(G_kebcache, KEBCACHE_FLAG_CACHE_ONLY, ni.get(), nullptr);
    if (rc == ESRCH) {
        kebcache_nismap_get_end(G_kebcache);
        if (int err = kebdb_create(G_kebcache->cachedir, "nismaps.kdb", G_nismap_index_keys, 0644))
            keb_log(2, "Couldn't create nismap db, err = %s", strerror(err));
        return;
    }
    while (rc == 0) {
        uint64_t usn = 0;
        // A record whose number is absent or unreadable is passed over without ending the walk.
        if (ni->usn_changed_str && parse_usn(ni->usn_changed_str, usn)) G_nismap_state.raise(usn);
        rc = kebcache_nismap_get_next(G_kebcache, ni.get());
    }
    kebcache_nismap_get_end(G_kebcache);
}
