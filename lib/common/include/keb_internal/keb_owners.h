// RAII owners for libkeb's own handles and records, as heimdal_owners.h has
// them for Heimdal's: LDAP connections, BER elements, messages, controls and
// bervals; table and cache handles; contexts and directory sessions; the
// cache records and the value arrays the core hands out. Error paths return
// early and these free what was made so far.
//
// Each section appears only where its layer's public header is on the include
// path, so the LDAP client, the cache store, the core, the programs and the
// tests can all use this one header without a layer seeing the ones above it.
//
// Out-parameters: `out()` frees what the owner holds and hands the callee the
// empty slot, e.g.
//     keb::LdapMessagePtr res;
//     if (ldap_result(ld, id, 1, &tv, res.out()) <= 0) ...
#pragma once

#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>

namespace keb {

// A unique_ptr to T released by Free, with an out() slot for C out-params.
template <typename T, auto Free>
class CHandle {
public:
    CHandle() = default;
    explicit CHandle(T *p) : p_(p) {}
    CHandle(const CHandle &) = delete;
    CHandle &operator=(const CHandle &) = delete;
    CHandle(CHandle &&o) noexcept : p_(o.release()) {}
    CHandle &operator=(CHandle &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~CHandle() { reset(); }

    T *get() const { return p_; }
    T *operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T *release() { return std::exchange(p_, nullptr); }
    void reset(T *p = nullptr) {
        T *old = std::exchange(p_, p);
        if (old) Free(old);
    }
    // Frees the current value, then gives the callee the empty slot.
    T **out() {
        reset();
        return &p_;
    }

private:
    T *p_ = nullptr;
};

// A record of the library's kept by value (zero-initialised) whose owned
// members are released by Free(&record); get() is what the C calls fill.
template <typename T, auto Free>
class CRecord {
public:
    CRecord() = default;
    CRecord(const CRecord &) = delete;
    CRecord &operator=(const CRecord &) = delete;
    ~CRecord() { Free(&rec_); }

    T *get() { return &rec_; }
    const T *get() const { return &rec_; }
    T *operator->() { return &rec_; }
    const T *operator->() const { return &rec_; }
    // Frees the members and zeroes the record for another fill.
    void reset() {
        Free(&rec_);
        rec_ = T{};
    }

private:
    T rec_{};
};

// An array of count values released by Free(values, count), as the core's
// value getters hand them out: `keb_vals_get_string(a, n, v.out(), v.count_out())`.
template <typename V, auto Free>
class CValues {
public:
    CValues() = default;
    CValues(const CValues &) = delete;
    CValues &operator=(const CValues &) = delete;
    ~CValues() { reset(); }

    V *get() const { return values_; }
    int count() const { return count_; }
    V &operator[](int i) const { return values_[i]; }
    V *begin() const { return values_; }
    V *end() const { return values_ ? values_ + count_ : values_; }
    void reset() {
        if (values_) Free(values_, count_);
        values_ = nullptr;
        count_ = 0;
    }
    V **out() {
        reset();
        return &values_;
    }
    int *count_out() { return &count_; }
    // Gives the array up (to a C caller, who learns count() first).
    V *release() {
        count_ = 0;
        return std::exchange(values_, nullptr);
    }

private:
    V *values_ = nullptr;
    int count_ = 0;
};

}  // namespace keb

// ------------------------------------------------------------- LDAP client
#if __has_include(<keb/ldap.h>)
#include <keb/ldap.h>

namespace keb {
namespace owners_detail {
inline void unbind(LDAP *ld) { ldap_unbind(ld); }
inline void msgfree(LDAPMessage *m) { ldap_msgfree(m); }
// BER elements we made own their buffer; ldap_first_attribute's iteration
// state does not (BerIterPtr).
inline void ber_free_all(BerElement *b) { ber_free(b, 1); }
inline void ber_free_state(BerElement *b) { ber_free(b, 0); }
inline void memvfree(char **v) { ber_memvfree(reinterpret_cast<void **>(v)); }
}  // namespace owners_detail

using LdapPtr = CHandle<LDAP, owners_detail::unbind>;
using LdapMessagePtr = CHandle<LDAPMessage, owners_detail::msgfree>;
using BerPtr = CHandle<BerElement, owners_detail::ber_free_all>;
using BerIterPtr = CHandle<BerElement, owners_detail::ber_free_state>;
using BervalPtr = CHandle<struct berval, ber_bvfree>;
using BervalArrayPtr = CHandle<struct berval *, ber_bvecfree>;
using LdapControlPtr = CHandle<LDAPControl, ldap_control_free>;
using LdapControlsPtr = CHandle<LDAPControl *, ldap_controls_free>;
using LdapValuesPtr = CHandle<char *, ldap_value_free>;                // ldap_get_values
using LdapBervalsPtr = CHandle<struct berval *, ldap_value_free_len>;  // ldap_get_values_len
using LdapStringVecPtr = CHandle<char *, owners_detail::memvfree>;     // referrals, "v" texts
}  // namespace keb
#endif

// ------------------------------------------------------------- cache store
#if __has_include(<keb/kebcache.h>)
#include <keb/ipc.h>
#include <keb/kebcache.h>
#include <keb/kebdb.h>
#include <keb/kebutil.h>

namespace keb {
namespace owners_detail {
inline void kebdb_release(kebdb_t *db) { kebdb_deinit(db); }
inline void kebcache_release(kebcache_t *c) { kebcache_deinit(c); }
inline void userinfo_free(kebcache_userinfo *r) { kebcache_userinfo_free(r); }
inline void groupinfo_free(kebcache_groupinfo *r) { kebcache_groupinfo_free(r); }
inline void nismapinfo_free(kebcache_nismapinfo *r) { kebcache_nismapinfo_free(r); }
inline void realminfo_free(kebcache_realminfo *r) { kebcache_realminfo_free(r); }
inline void realminfo_heap_free(kebcache_realminfo *r) {
    kebcache_realminfo_free(r);
    std::free(r);
}
inline void schemainfo_free(kebcache_schemainfo *r) { kebcache_schemainfo_free(r); }
inline void ipc_release(ipc_t *i) { ipc_close(i); }
inline void string_list_free(libkeb_string_list *head) { libkeb_string_list_free(&head); }
}  // namespace owners_detail

using KebdbPtr = CHandle<kebdb_t, owners_detail::kebdb_release>;
using KebcachePtr = CHandle<kebcache_t, owners_detail::kebcache_release>;
using StringListPtr = CHandle<libkeb_string_list, owners_detail::string_list_free>;

using UserInfo = CRecord<kebcache_userinfo, owners_detail::userinfo_free>;
using GroupInfo = CRecord<kebcache_groupinfo, owners_detail::groupinfo_free>;
using NismapInfo = CRecord<kebcache_nismapinfo, owners_detail::nismapinfo_free>;
using RealmInfo = CRecord<kebcache_realminfo, owners_detail::realminfo_free>;
// A record on the heap (calloc'd, owns = 1), as the core's record arrays
// hold them.
using RealmInfoPtr = CHandle<kebcache_realminfo, owners_detail::realminfo_heap_free>;
using SchemaInfo = CRecord<kebcache_schemainfo, owners_detail::schemainfo_free>;
using IpcBuffer = CRecord<ipc_buffer_t, ipc_buffer_free>;

// An IPC endpoint, made idle by ipc_socket and closed on destruction.
class IpcEndpoint {
public:
    IpcEndpoint() { ipc_socket(&ipc_); }
    IpcEndpoint(const IpcEndpoint &) = delete;
    IpcEndpoint &operator=(const IpcEndpoint &) = delete;
    ~IpcEndpoint() { ipc_close(&ipc_); }
    ipc_t *get() { return &ipc_; }
    ipc_t *operator->() { return &ipc_; }

private:
    ipc_t ipc_{};
};
}  // namespace keb
#endif

// ------------------------------------------------------------------- core
#if __has_include(<keb/keb.h>)
#include <keb/keb.h>

namespace keb {
namespace owners_detail {
inline void ctx_release(keb_ctx_t *c) { libkeb_free(c, 0); }
inline void attrs_release(keb_attrs_t *a) { keb_attrs_free(a); }
inline void realms_release(char **r) { libkeb_realms_free(r); }
inline void realminfo_array_release(kebcache_realminfo **r) { libkeb_realminfo_array_free(r); }
inline void strings_release(char **v, int n) { keb_vals_free_string(v, n); }
inline void binaries_release(keb_bval *v, int n) { keb_vals_free_binary(v, n); }
inline void integers_release(int *v, int n) { keb_vals_free_integer(v, n); }
}  // namespace owners_detail

// A context closed without destroying its memory credentials cache; a
// caller that wants the cache gone calls keb_deinit(ctx.release(), 1).
using KebCtxPtr = CHandle<keb_ctx_t, owners_detail::ctx_release>;
using KebAttrsPtr = CHandle<keb_attrs_t, owners_detail::attrs_release>;
using RealmsPtr = CHandle<char *, owners_detail::realms_release>;
using RealmInfoArrayPtr = CHandle<kebcache_realminfo *, owners_detail::realminfo_array_release>;

using StringValues = CValues<char *, owners_detail::strings_release>;
using BinaryValues = CValues<keb_bval, owners_detail::binaries_release>;
using IntegerValues = CValues<int, owners_detail::integers_release>;
}  // namespace keb
#endif
