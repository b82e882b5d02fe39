// Every exported function that takes a pointer, called with every argument
// zero (NULL pointers, zero numbers): it must return, never crash. Those
// whose contract gives EINVAL for a missing argument are held to it; the
// others (LDAP and BER codes, 1 for a failed check, nothing for a free)
// only have to survive. Each call runs in a child of its own, so that one
// crash fails its own row and not the whole table.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <type_traits>

#include "keb/ipc.h"
#include "keb/keb.h"
#include "keb/kebcache.h"
#include "keb/kebdb.h"
#include "keb/kebkrb5.h"
#include "keb/kebspnego.h"
#include "keb/kebutil.h"
#include "keb/ldap.h"
#include "keb/log.h"

namespace {

// Deduces the parameter types A... from the function pointer and passes A{} for each, a null
// pointer or a zero. No argument list is written by hand, so a changed signature is picked up by
// itself. The result becomes a long so that functions of differing return types can share one pipe
// and one comparison.
template <class R, class... A>
long invoke_with_zeros(R (*f)(A...)) {
    // The choice must be made at compile time: a void result cannot be cast to long, so the
    // casting branches must not be instantiated for void functions. Void reports 0, which means no
    // more than that the call came back.
    if constexpr (std::is_void_v<R>) {
        f(A{}...);
        return 0;
    } else if constexpr (std::is_pointer_v<R>) {
        return long(reinterpret_cast<intptr_t>(f(A{}...)));
    } else {
        return long(f(A{}...));
    }
}

// Takes the function's address as a template argument, so functions with unlike signatures each
// get an instance of the one type long (*)(). That is what lets kRows hold them side by side.
template <auto F>
long call_with_zeros() {
    return invoke_with_zeros(F);
}

// One function to try. name labels the failures, call runs it with zeros, and einval says whether
// the returned value is compared with EINVAL or thrown away. The macros below fill the fields by
// position, so their order matters.
struct Row {
    const char *name;
    long (*call)();
    bool einval;
};

// E(kebdb_init) gives the name "kebdb_init", the call &call_with_zeros<&kebdb_init> and true, so
// label and function cannot drift apart. The name must stand for a single function, since an
// overloaded one gives the auto parameter nothing to deduce from.
#define E(f) \
    Row { #f, &call_with_zeros < &f>, true }
// Void functions belong under this one: their result is reported as 0 and could never equal
// EINVAL. The call must still return and the child must still exit normally.
#define N(f) \
    Row { #f, &call_with_zeros < &f>, false }
// The C++ overloads for const strings need the C function named.
#define N_AS(f, type) \
    Row { #f, &call_with_zeros < static_cast < type>(&f)>, false }

// The table is written by hand, so a newly exported function is covered once a row is added for
// it. Order carries no meaning, because each call runs in a fresh copy of the parent's memory.
const Row kRows[] = {
    // keb/ipc.h
    E(libkebcache_ipc_build_passwd_name_rqst),
    E(libkebcache_ipc_build_passwd_update_rqst),
    E(libkebcache_ipc_build_group_gid_realm_rqst),
    E(libkebcache_ipc_build_group_name_rqst),
    E(libkebcache_ipc_build_group_update_rqst),
    E(libkebcache_ipc_build_nismap_update_rqst),
    E(libkebcache_ipc_build_rply),
    E(libkebcache_ipc_parse_rply),
    E(libkebcache_ipc_parse_rqst),
    E(libkebcache_ipc_send),
    E(ipc_socket),
    N(ipc_close),
    E(ipc_bind),
    E(ipc_accept),
    E(ipc_connect),
    E(ipc_send),
    E(ipc_recv),
    N(ipc_set_blocking),
    N(ipc_set_nonblocking),
    N(ipc_buffer_realloc),
    N(ipc_buffer_free),
    // keb/kebcache.h
    E(kebcache_init),
    E(kebcache_deinit),
    E(kebcache_user_get_by_upn),
    E(kebcache_user_get_by_pwname),
    E(kebcache_user_get_by_uid),
    E(kebcache_user_get),
    E(kebcache_user_get_next),
    E(kebcache_user_get_end),
    E(kebcache_user_add),
    E(kebcache_user_remove_by_upn),
    E(kebcache_users_clear),
    N(kebcache_userinfo_free),
    N(kebcache_userinfo_print),
    E(kebcache_userinfo_to_passwd),
    E(libkebcache_user_to_upn),
    N(kebcache_is_keb_user),
    N(kebcache_is_keb_uid),
    E(kebcache_group_get_by_name),
    E(kebcache_group_get_by_gid),
    E(kebcache_group_get_by_gid_realm),
    E(kebcache_group_get),
    E(kebcache_group_get_next),
    E(kebcache_group_get_end),
    E(kebcache_group_add),
    E(kebcache_groups_clear),
    N(kebcache_groupinfo_free),
    N(kebcache_groupinfo_print),
    E(kebcache_groupinfo_to_group),
    E(kebcache_nismap_get_by_name),
    E(kebcache_nismap_get),
    E(kebcache_nismap_get_next),
    E(kebcache_nismap_get_end),
    E(kebcache_nismap_add),
    E(kebcache_nismap_remove_by_name),
    N(kebcache_nismapinfo_free),
    E(kebcache_realminfo_get),
    E(kebcache_realminfo_get_next),
    E(kebcache_realminfo_get_end),
    E(kebcache_realminfo_add),
    E(kebcache_realminfo_clear),
    E(kebcache_realminfo_free),
    E(kebcache_miscinfo_get),
    E(kebcache_miscinfo_set),
    E(kebcache_miscinfo_clear),
    E(kebcache_schemainfo_get),
    E(kebcache_schemainfo_set),
    N(kebcache_schemainfo_free),
    N(libkebcache_check_password),
    E(libkebcache_store_password),
    N(libkebcache_check_host_access),
    N(libkebcache_check_uid_conflict),
    N(libkebcache_create_homedir),
    E(libkebcache_merge_users),
    E(libkebcache_merge_user),
    E(libkebcache_unmerge_user),
    E(libkebcache_merge_groups),
    E(libkebcache_unmerge_groups),
    // keb/kebdb.h
    E(kebdb_create),
    E(kebdb_init),
    N(kebdb_deinit),
    N(kebdb_free),
    E(kebdb_add),
    E(kebdb_del),
    E(kebdb_get),
    E(kebdb_get_next),
    E(kebdb_get_end),
    E(kebdb_check_if_db_changed),
    E(kebdb_create_key_list),
    N(kebdb_read_file),
    N(kebdb_write_file),
    N(hash),
    // keb/kebutil.h
    N(libkeb_file_readline),
    E(libkeb_file_find_entry),
    N(libkeb_file_line_to_entry),
    N(libkeb_file_copy_file),
    N(libkeb_file_copy_symlink),
    N(libkeb_file_is_special_dir),
    N(libkeb_file_copy_dir_contents),
    N(libkeb_file_create_directory),
    N(libkeb_file_create_path),
    N(libkeb_file_clear_directory),
    E(libkeb_chown),
    N(libkeb_access),
    E(libkeb_string_list_add),
    N(libkeb_string_list_contains),
    N(libkeb_string_list_free),
    N_AS(libkeb_skipWhitespace, int (*)(char **)),
    N_AS(libkeb_skipNonWhitespace, int (*)(char **)),
    N_AS(libkeb_skipToChar, int (*)(char **, char)),
    N(libkeb_free_password),
    N(libkeb_is_valid_int),
    // keb/log.h
    N(keb_log_init),
    N(keb_log_v),
    // keb/keb.h
    E(keb_init),
    E(keb_deinit),
    E(libkeb_alloc),
    N(libkeb_free),
    N(libkeb_ctx_is_valid),
    N(libkeb_ctx_krb5_context),
    N(libkeb_ctx_ccache),
    N(libkeb_ctx_principal),
    N(libkeb_ctx_keytab),
    N(libkeb_ctx_principal_name),
    N(libkeb_ctx_realm),
    N(libkeb_ctx_identity_kind),
    N(libkeb_ctx_flags),
    N(libkeb_ctx_ticket_lifetime),
    E(keb_opt_set),
    E(keb_opt_reset),
    N(keb_error_string),
    N(libkeb_error_kind),
    E(libkeb_error_info),
    E(libkeb_error_internal),
    E(libkeb_error_from_krb5_error),
    E(libkeb_error_from_krb5_setpw),
    E(libkeb_error_from_ldap_error),
    E(libkeb_error_from_ldap_error_code),
    E(libkeb_error_from_ldap_result),
    E(libkeb_error_from_gssapi_error),
    N(free_previous_krb5_err_msg),
    N(free_previous_ldap_err_msg),
    E(libkeb_pname_type),
    E(libkeb_pname_to_hostname),
    E(libkeb_hostname_to_cn),
    N(libkeb_hostname_to_sam_name),
    N(libkeb_hostname_to_princ_norealm),
    N(libkeb_hostname_to_samprinc_norealm),
    E(libkeb_pname_to_user_cn),
    E(libkeb_pname_to_search_base),
    E(libkeb_realm_to_search_base),
    E(libkeb_search_base_to_realm),
    E(libkeb_find_search_base),
    E(libkeb_default_users_container),
    E(libkeb_default_computer_container),
    E(libkeb_pname_to_dn),
    E(libkeb_hostname_to_dn),
    E(libkeb_group_to_dn),
    E(libkeb_nismap_to_dn),
    E(libkeb_pname_from_hostname),
    E(libkeb_pname_from_username),
    E(libkeb_pname_from_uid),
    E(libkeb_upn_from_dn),
    E(libkeb_dn_for_nismap),
    E(libkeb_escape_filter_value),
    E(libkeb_escape_dn_value),
    E(libkeb_cred_check),
    E(libkeb_cred_reinitialize),
    E(libkeb_get_ticket),
    E(libkeb_keytab_for_principal),
    E(libkeb_load_keytab),
    E(libkeb_realm_load_krb5_context_from_cache),
    N(libkeb_localhost_to_service),
    E(libkeb_info_gethostname),
    E(libkeb_info_server_hostname),
    N(libkeb_random_password),
    E(libkeb_get_kvno),
    E(libkeb_computer_set_password),
    E(libkeb_computer_delete_keytab_entry),
    E(keb_user_set_password),
    E(keb_user_change_password),
    E(libkeb_computer_create),
    E(keb_computer_create),
    N(libkeb_computer_exists),
    E(libkeb_computer_setAttributes),
    E(libkeb_computer_delete_ldapObject),
    E(keb_computer_delete),
    E(libkeb_user_create),
    E(keb_user_create),
    E(libkeb_user_enable),
    N(libkeb_user_exists),
    N(libkeb_user_force_password_change),
    E(keb_user_delete),
    E(libkeb_group_create),
    E(keb_group_create),
    E(keb_group_add),
    E(keb_group_remove),
    E(keb_group_delete),
    E(libkeb_service_create),
    E(keb_service_create),
    E(libkeb_service_set_password),
    E(keb_service_delete),
    E(libkeb_ldap_get_bound_ld),
    N(libkeb_ldap_unbind_ld),
    E(libkeb_ldap_set_server_names),
    E(libkeb_ldap_set_server_names_from_conf),
    E(libkeb_set_ldap_server_info_from_cache),
    E(libkeb_ldap_serverinfo_free),
    E(libkeb_ldap_bind),
    E(libkeb_gss_acquire_my_cred),
    E(libkeb_ldap_delete_object),
    E(keb_attrs_find),
    E(keb_attrs_find_continue),
    E(keb_attrs_get),
    E(keb_attrs_get_continue),
    E(keb_attrs_set),
    E(keb_attrs_set_continue),
    E(keb_attrs_alloc),
    E(libkeb_attrs_alloc),
    E(keb_attrs_free),
    E(keb_attrs_blocking_timeout),
    E(keb_attrs_nonblocking_get_fds),
    N(libkeb_attrs_principal),
    E(keb_vals_get_string),
    E(keb_vals_get_binary),
    E(keb_vals_get_integer),
    E(keb_vals_free_string),
    E(keb_vals_free_binary),
    E(keb_vals_free_integer),
    E(keb_vals_set_string),
    E(keb_vals_set_binary),
    E(keb_vals_set_integer),
    E(libkeb_find_srvs_for_realm),
    E(libkeb_find_gc_in_tree),
    N(libkeb_realminfo_array_free),
    E(libkeb_find_forest_root),
    E(libkeb_find_realms_in_forest),
    E(libkeb_find_realms_in_tree),
    N(libkeb_realms_free),
    E(libkeb_update_realmscache_for_realm),
    E(libkeb_update_realmscache_for_tree),
    E(libkeb_update_realmscache_for_forest),
    // keb/kebkrb5.h
    E(keb_krb5_init_context),
    E(keb_krb5_kt_default_name),
    E(keb_krb5_kt_default),
    E(keb_krb5_get_host_realm),
    E(keb_krb5_copy_host_realm),
    E(keb_krb5_krbhst_add),
    E(keb_krb5_get_krbhst_names),
    E(keb_krb5_get_init_creds_opt_set_preauth_list),
    E(keb_krb5_get_init_creds_keytab_suggest_pw_salt),
    E(keb_krb5_string_to_key_use_pwsalt),
    E(keb_krb5_string_to_key_data_use_pwsalt),
    E(keb_krb5_set_password),
    // keb/kebspnego.h
    N(keb_gss_spnego_accept),
    N(keb_gss_spnego_initiate),
    // keb/ldap.h
    N(ber_free),
    N(ber_free_buf),
    N(ber_init),
    N(ber_init_no_copy),
    N(ber_flatten),
    N(ber_flatten_no_copy),
    N(ber_bvfree),
    N(ber_bvecfree),
    N(ber_memvfree),
    N(ber_bvdup),
    N(ber_read),
    N(ber_write),
    N(ber_realloc),
    N(ber_reset_internal),
    N(ber_put_tag),
    N(ber_put_len),
    N(ber_put_int),
    N(ber_put_enum),
    N(ber_put_int_or_enum),
    N(ber_put_ostring),
    N(ber_put_string),
    N(ber_put_berval),
    N(ber_put_bitstring),
    N(ber_put_null),
    N(ber_put_boolean),
    N(ber_start_seq),
    N(ber_start_set),
    N(ber_start_seqorset),
    N(ber_put_seqorset),
    N(ber_get_tag),
    N(ber_skip_tag),
    N(ber_peek_tag),
    N(ber_getnint),
    N(ber_get_int),
    N(ber_get_boolean),
    N(ber_get_null),
    N(ber_get_stringb),
    N(ber_get_stringbv),
    N(ber_get_stringa),
    N(ber_get_stringal),
    N(ber_get_bitstringa),
    N(ber_first_element),
    N(ber_next_element),
    N(ldap_init),
    N(ldap_unbind),
    N(ldap_set_option),
    N(ldap_get_option),
    N(ldap_get_lderrno),
    N(ldap_nonblocking),
    N(ldap_nonblocking_get_fds),
    N(libldap_controls_put),
    N(libldap_controls_get),
    N(ldap_control_free),
    N(ldap_controls_free),
    N(ldap_create_page_control),
    N(ldap_parse_page_control),
    N(libldap_filter_put),
    N(ldap_msgfree),
    N(ldap_result),
    N(ldap_add_ext),
    N(ldap_modify_ext),
    N(ldap_delete_ext),
    N(ldap_search_ext),
    N(ldap_abandon_ext),
    N(ldap_sasl_bind),
    N(ldap_mods_free),
    N(ldap_parse_result),
    N(ldap_parse_sasl_bind_result),
    N(ldap_parse_reference),
    N(ldap_get_dn),
    N(ldap_first_attribute),
    N(ldap_next_attribute),
    N(ldap_get_values),
    N(ldap_get_values_len),
    N(ldap_count_values),
    N(ldap_count_values_len),
    N(ldap_value_free),
    N(ldap_value_free_len),
    N(ldap_gsssasl_bind_s),
};

// For each row the child makes the call and sends the result through a pipe; the parent reads it,
// reaps the child, then judges signal, exit status and value in that order. A crash or wrong value
// is recorded and the loop goes on, while a failed pipe, fork or waitpid ends the test.
TEST(ExportedFunctions, ZeroArgumentsNeverCrash) {
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        // The result travels by pipe because an exit status keeps 8 bits. A function returning 278
        // would exit with 278 & 0xff = 22, which is EINVAL on Linux, and pass wrongly.
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        // Text still waiting in stdio buffers would be copied into the child by fork and could
        // appear twice if the called function flushes or exits.
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(out[0]);
            // Pending alarms are not inherited across fork, so the child sets its own. A call that
            // blocks is ended by SIGALRM after 10 seconds and shows up in the parent as killed by
            // a signal.
            alarm(10);
            long r = row.call();
            // _exit skips atexit handlers and static destructors, which belong to the parent's
            // test run. Status 3 marks a result that could not be written whole; a write error of
            // -1 also compares unequal to sizeof r.
            _exit(write(out[1], &r, sizeof r) == sizeof r ? 0 : 3);
        }
        // The parent's copy of the write end has to go before the read. With it open, a child that
        // dies before writing would leave the read waiting forever instead of seeing end of file.
        close(out[1]);
        long r = 0;
        // A long is small enough for the pipe to deliver in one piece, so got is sizeof r on
        // success and 0 when the child ended without writing.
        ssize_t got = read(out[0], &r, sizeof r);
        close(out[0]);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        if (WIFSIGNALED(st)) {
            ADD_FAILURE() << row.name << " was killed by signal " << WTERMSIG(st);
            continue;
        }
        // All three conditions are needed. A function that itself calls exit(0) ends normally with
        // status 0, yet wrote no result, and is caught by got.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0 && got == sizeof r);
        if (row.einval) {
            EXPECT_EQ(r, EINVAL);
        }
    }
}

// A context made for work without an identity has no credentials cache: the
// ticket functions must refuse it, not read through its missing cache.
TEST(ExportedFunctions, TicketCallsOnAContextWithoutIdentity) {
    keb_ctx_t *ctx = nullptr;
    // Null and zeros are a valid request here, so the allocation must succeed, in contrast with
    // E(libkeb_alloc), where the place for the context is null as well.
    ASSERT_EQ(libkeb_alloc(&ctx, nullptr, 0, 0), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(10);
        // The reinitialising call is tried twice: with nullptr alone, EINVAL could be due to the
        // absent string, so "pw" with 1 shows that the context itself is what gets refused.
        int a = libkeb_cred_check(ctx), b = libkeb_cred_reinitialize(ctx, nullptr, 0),
            c = libkeb_cred_reinitialize(ctx, "pw", 1);
        // The child can compare the three results itself, so pass or fail fits in the exit status
        // and no pipe is needed. Status 1 does not tell which call went wrong.
        _exit(a == EINVAL && b == EINVAL && c == EINVAL ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << "killed by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // The parent frees its own context here; the child worked on a forked copy of the memory,
    // which vanished with it.
    libkeb_free(ctx, 1);
}

}  // namespace
