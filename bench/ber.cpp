// The BER layer against OpenLDAP's liblber, side by side in one run:
//   decode/*  one recorded search page of 1,000 entries (about 1 MB, every
//             message as the directory sent it), reading every value;
//   encode/*  a ModifyRequest adding 10,000 member DNs, flattened.
// liblber exports the same ber_ names as libkeb, so it is loaded with
// dlopen(RTLD_LOCAL | RTLD_DEEPBIND) and called through pointers; both sides
// run the same calls with the same format strings. The ratio ours/liblber is
// printed at the end (at most 1.0 is the target).
//
// KEB_BENCH_PAGE names another page file (concatenated LDAP messages). On a
// busy machine run with --benchmark_repetitions=8
// --benchmark_enable_random_interleaving=true: the ratio uses the medians.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "keb/ldap.h"

namespace {

// ---- liblber through dlopen. Its tags and lengths are unsigned long.
namespace ol {
using tag_t = unsigned long;
using len_t = unsigned long;
// Laid out like liblber's own struct berval but kept in this namespace, so it can't be mixed up
// with the global struct berval that decode_keb and encode_keb use.
struct berval {
    len_t bv_len;
    char *bv_val;
};
// One pointer for each liblber call the benchmark makes. Elements are passed as void *, since the
// code never looks inside one.
struct Api {
    void *(*alloc_t)(int);
    int (*printf)(void *, const char *, ...);
    tag_t (*scanf)(void *, const char *, ...);
    void *(*init)(struct berval *);
    int (*flatten)(void *, struct berval **);
    void (*free)(void *, int);
    void (*bvfree)(struct berval *);
    void (*bvecfree)(struct berval **);
    tag_t (*first_element)(void *, len_t *, char **);
    tag_t (*next_element)(void *, len_t *, const char *);
    // Stays false unless a library was loaded and every pointer was found; check it before calling
    // through the table.
    bool ok = false;
};
// All bits set, liblber's failure and end-of-list result in its own tag width. Compare results
// from this side with it, and those from keb with LBER_DEFAULT.
constexpr tag_t kDefault = ~0UL;

// Loads the library on the first call and keeps the table for the rest of the run. The handle is
// not closed, because the pointers lead into the loaded library.
const Api &api() {
    static Api a = [] {
        Api x{};
        // The names are tried in turn and the first that loads wins. If none does, the table goes
        // back with ok false and null pointers.
        void *h = dlopen("liblber.so.2", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (!h) h = dlopen("liblber-2.5.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (!h) h = dlopen("liblber.so", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (!h) return x;
        auto sym = [&](const char *n) { return dlsym(h, n); };
        x.alloc_t = reinterpret_cast<void *(*)(int)>(sym("ber_alloc_t"));
        x.printf = reinterpret_cast<int (*)(void *, const char *, ...)>(sym("ber_printf"));
        x.scanf = reinterpret_cast<tag_t (*)(void *, const char *, ...)>(sym("ber_scanf"));
        x.init = reinterpret_cast<void *(*)(struct berval *)>(sym("ber_init"));
        x.flatten = reinterpret_cast<int (*)(void *, struct berval **)>(sym("ber_flatten"));
        x.free = reinterpret_cast<void (*)(void *, int)>(sym("ber_free"));
        x.bvfree = reinterpret_cast<void (*)(struct berval *)>(sym("ber_bvfree"));
        x.bvecfree = reinterpret_cast<void (*)(struct berval **)>(sym("ber_bvecfree"));
        x.first_element =
            reinterpret_cast<tag_t (*)(void *, len_t *, char **)>(sym("ber_first_element"));
        x.next_element =
            reinterpret_cast<tag_t (*)(void *, len_t *, const char *)>(sym("ber_next_element"));
        x.ok = x.alloc_t && x.printf && x.scanf && x.init && x.flatten && x.free && x.bvfree &&
               x.bvecfree && x.first_element && x.next_element;
        return x;
    }();
    return a;
}
}  // namespace ol

// ---- the recorded page, split into its messages.
struct Page {
    // The offsets in messages index into this string, and the decoders point straight into it, so
    // it must not change once the page has been split.
    std::string bytes;
    std::vector<std::pair<size_t, size_t>> messages;  // offset, length
};

// Reads the page once, before any timing, and finds the message borders from the BER headers.
// Without the environment variable the path starts two levels above this source file:
// /src/bench/ber.cpp leads to /src/tests/ldap/fixtures. A file that can't be read gives no
// messages, which ready() and main() test for.
const Page &page() {
    static Page p = [] {
        Page pg;
        const char *env = std::getenv("KEB_BENCH_PAGE");
        std::filesystem::path path =
            env ? std::filesystem::path(env)
                : std::filesystem::path(__FILE__).parent_path().parent_path() /
                      "tests/ldap/fixtures/paging-page.ber";
        std::ifstream in(path, std::ios::binary);
        pg.bytes.assign(std::istreambuf_iterator<char>(in), {});
        const auto *b = reinterpret_cast<const uint8_t *>(pg.bytes.data());
        size_t off = 0, n = pg.bytes.size();
        // A header takes at least two octets, the tag and the first length octet.
        while (off + 2 <= n) {
            size_t len = b[off + 1], hdr = 2;
            // Long form: the low seven bits say how many big-endian length octets follow. For 30
            // 84 00 00 01 0A, k is 4, len becomes 266 and hdr 6, so the message takes 272 octets.
            if (len & 0x80) {
                size_t k = len & 0x7F;
                len = 0;
                for (size_t i = 0; i < k; ++i) len = len << 8 | b[off + 2 + i];
                hdr += k;
            }
            // A message cut short by the end of the file stops the split; the complete ones before
            // it are kept.
            if (off + hdr + len > n) break;
            pg.messages.emplace_back(off, hdr + len);
            off += hdr + len;
        }
        return pg;
    }();
    return p;
}

// Every DN has the same length, 41 octets, because the index is padded to five digits.
std::vector<std::string> member_dns() {
    std::vector<std::string> dns;
    for (int i = 0; i < 10000; ++i) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "CN=pageuser%05d,OU=Paging,DC=keb,DC=test", i);
        dns.emplace_back(buf);
    }
    return dns;
}

// What a decoder found in the page. main() compares these sums between the two sides, and
// BM_decode shows the first two as counters.
struct Totals {
    size_t entries = 0, values = 0, octets = 0;
};

// Both sides: every message: id and operation; for an entry its DN and
// every attribute with its values, whose octets are summed.
Totals decode_keb(const Page &pg) {
    Totals t;
    for (auto [off, len] : pg.messages) {
        // Covers one whole message, header included. The cast is there because bv_val is not
        // const.
        struct berval bv = {ber_len_t(len), const_cast<char *>(pg.bytes.data() + off)};
        BerElement *ber = ber_init(&bv);
        ber_int_t id;
        ber_tag_t op;
        char *dn = nullptr;
        // The t format only peeks at the operation's tag, so the next "{" still opens that
        // operation. 0x64 is a search result entry; other messages, such as the final search
        // result, stop here and add nothing to the totals.
        if (ber_scanf(ber, "{it", &id, &op) != LBER_DEFAULT && op == 0x64 &&
            ber_scanf(ber, "{a", &dn) != LBER_DEFAULT) {
            ++t.entries;
            free(dn);
            ber_len_t alen;
            char *last;
            // After the DN comes the attribute list. The first call enters it and sets last to its
            // end, which the later calls need to know when to return LBER_DEFAULT.
            for (ber_tag_t tag = ber_first_element(ber, &alen, &last); tag != LBER_DEFAULT;
                 tag = ber_next_element(ber, &alen, last)) {
                char *name = nullptr;
                struct berval **vals = nullptr;
                // Reads one attribute: its name, then its values as a null-terminated array of
                // pointers. The loop below also accepts a null array. A failure ends this entry
                // but not the page.
                if (ber_scanf(ber, "{a[V]}", &name, &vals) == LBER_DEFAULT) break;
                for (struct berval **v = vals; v && *v; ++v) {
                    ++t.values;
                    t.octets += (*v)->bv_len;
                }
                free(name);
                ber_bvecfree(vals);
            }
        }
        ber_free(ber, 1);
    }
    return t;
}

// Must stay step for step the same as decode_keb, or the time ratio would compare different work.
Totals decode_liblber(const Page &pg) {
    const ol::Api &L = ol::api();
    Totals t;
    for (auto [off, len] : pg.messages) {
        ol::berval bv = {len, const_cast<char *>(pg.bytes.data() + off)};
        void *ber = L.init(&bv);
        int id;
        ol::tag_t op;
        char *dn = nullptr;
        if (L.scanf(ber, "{it", &id, &op) != ol::kDefault && op == 0x64 &&
            L.scanf(ber, "{a", &dn) != ol::kDefault) {
            ++t.entries;
            // liblber allocates with malloc by default, so strings from the a format can go to
            // free().
            free(dn);
            ol::len_t alen;
            char *last;
            for (ol::tag_t tag = L.first_element(ber, &alen, &last); tag != ol::kDefault;
                 tag = L.next_element(ber, &alen, last)) {
                char *name = nullptr;
                ol::berval **vals = nullptr;
                if (L.scanf(ber, "{a[V]}", &name, &vals) == ol::kDefault) break;
                for (ol::berval **v = vals; v && *v; ++v) {
                    ++t.values;
                    t.octets += (*v)->bv_len;
                }
                free(name);
                L.bvecfree(vals);
            }
        }
        // ber_init copied the message into the element's own buffer; the 1 frees that copy, and
        // the page's bytes stay.
        L.free(ber, 1);
    }
    return t;
}

// Builds the request in three calls on one element: the first leaves three sequences open
// (message, operation, list of changes), the second writes one complete change, and the third
// closes the three. Returns the encoded size; out, if given, receives the octets.
size_t encode_keb(const std::vector<char *> &dns, std::string *out = nullptr) {
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    // The t format sets the tag of the sequence that follows, here 0x66 for a ModifyRequest. The
    // cast matters: the call is variadic, so the argument must already have the tag type's width.
    ber_printf(ber, "{it{s{", 7, ber_tag_t(0x66), "CN=biggroup,OU=Groups,DC=keb,DC=test");
    // The v format reads pointers until a null one, so dns must end with nullptr. The 0 is the add
    // operation.
    ber_printf(ber, "{e{s[v]N}N}", 0, "member", dns.data());
    ber_printf(ber, "N}N}N}");
    struct berval *flat = nullptr;
    // Flattening makes a separate berval, which is freed apart from the element.
    ber_flatten(ber, &flat);
    size_t n = flat->bv_len;
    if (out) out->assign(flat->bv_val, n);
    ber_bvfree(flat);
    ber_free(ber, 1);
    return n;
}

size_t encode_liblber(const std::vector<char *> &dns, std::string *out = nullptr) {
    const ol::Api &L = ol::api();
    // 1 is liblber's LBER_USE_DER, the same option encode_keb passes.
    void *ber = L.alloc_t(1);
    L.printf(ber, "{it{s{", 7, ol::tag_t(0x66), "CN=biggroup,OU=Groups,DC=keb,DC=test");
    L.printf(ber, "{e{s[v]N}N}", 0, "member", dns.data());
    L.printf(ber, "N}N}N}");
    ol::berval *flat = nullptr;
    L.flatten(ber, &flat);
    size_t n = flat->bv_len;
    if (out) out->assign(flat->bv_val, n);
    L.bvfree(flat);
    L.free(ber, 1);
    return n;
}

// Skips the benchmark with a message if either input is absent. The keb runs are skipped too when
// liblber is missing, as there would be nothing to compare them with.
bool ready(benchmark::State &state) {
    if (!ol::api().ok) {
        state.SkipWithError("liblber could not be loaded");
        return false;
    }
    if (page().messages.empty()) {
        state.SkipWithError(
            "no search page (tests/ldap/fixtures/paging-page.ber or KEB_BENCH_PAGE)");
        return false;
    }
    return true;
}

// The decoder is a template argument, so both sides share this loop and differ only in the
// function called.
template <Totals (*Decode)(const Page &)>
void BM_decode(benchmark::State &state) {
    if (!ready(state)) return;
    const Page &pg = page();
    Totals t;
    for (auto _ : state) {
        t = Decode(pg);
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * pg.bytes.size()));
    state.counters["entries"] = double(t.entries);
    state.counters["values"] = double(t.values);
    state.SetLabel(std::to_string(pg.bytes.size()) + " octets, " +
                   std::to_string(pg.messages.size()) + " messages");
}

template <size_t (*Encode)(const std::vector<char *> &, std::string *)>
void BM_encode(benchmark::State &state) {
    if (!ready(state)) return;
    // ptrs points into these strings, so the vector must not change while the loop runs. Building
    // them stays outside the timed part.
    static std::vector<std::string> dns = member_dns();
    std::vector<char *> ptrs;
    for (auto &d : dns) ptrs.push_back(d.data());
    // Ends the array for the v format.
    ptrs.push_back(nullptr);
    size_t n = 0;
    for (auto _ : state) {
        n = Encode(ptrs, nullptr);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * n));
    state.SetLabel("ModifyRequest, 10000 member DNs, " + std::to_string(n) + " octets");
}

// RatioReporter looks these names up as "decode" or "encode" plus "/keb" or "/liblber"; renaming
// one drops its ratio line.
BENCHMARK(BM_decode<decode_keb>)->Name("decode/keb")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode<decode_liblber>)->Name("decode/liblber")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_encode<encode_keb>)->Name("encode/keb")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_encode<encode_liblber>)->Name("encode/liblber")->Unit(benchmark::kMicrosecond);

// Collects the runs to print the ratios after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        // One time per benchmark: the run itself, or with repetitions the median.
        for (const auto &r : runs) {
            if (r.error_occurred) continue;
            // With repetitions the single runs are passed over and only the median is stored. The
            // key is the bare name, such as "decode/keb", without the repetition suffix, so
            // Finalize() finds it either way.
            if (r.run_type == Run::RT_Iteration && r.repetitions <= 1)
                times_[r.run_name.function_name] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                times_[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char *what : {"decode", "encode"}) {
            auto ours = times_.find(std::string(what) + "/keb"),
                 theirs = times_.find(std::string(what) + "/liblber");
            // A side that was filtered out or skipped has no time, and then no ratio is printed.
            // With 800 for keb and 1000 for liblber the line shows 0.800.
            if (ours != times_.end() && theirs != times_.end())
                std::printf("%s: keb/liblber time ratio %.3f\n", what,
                            ours->second / theirs->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

// Checks that both libraries agree before timing them. If the library or the page is missing the
// checks are passed over, and ready() reports the reason in each benchmark.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Both sides must have read the same page the same way.
    if (ol::api().ok && !page().messages.empty()) {
        Totals a = decode_keb(page()), b = decode_liblber(page());
        if (a.entries != b.entries || a.values != b.values || a.octets != b.octets) {
            std::fprintf(stderr, "decoders disagree: keb %zu/%zu/%zu, liblber %zu/%zu/%zu\n",
                         a.entries, a.values, a.octets, b.entries, b.values, b.octets);
            return 1;
        }
        // The encoders are held to a stricter test than the decoders: their output must match
        // octet for octet.
        std::vector<std::string> dns = member_dns();
        std::vector<char *> ptrs;
        for (auto &d : dns) ptrs.push_back(d.data());
        ptrs.push_back(nullptr);
        std::string ours, theirs;
        encode_keb(ptrs, &ours);
        encode_liblber(ptrs, &theirs);
        if (ours != theirs) {
            std::fprintf(stderr, "encoders disagree on the request\n");
            return 1;
        }
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
