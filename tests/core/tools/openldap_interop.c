/* One process that uses both OpenLDAP's libldap and libkeb, which export
 * many of the same ldap_ and ber_ names: OpenLDAP reads the directory's root
 * entry anonymously (ldap_initialize, ldap_search_ext_s), libkeb searches
 * for a user with its own bound connection, then OpenLDAP reads again. It
 * calls only OpenLDAP functions that libkeb does not also define, so that
 * the link order decides nothing about which library each call reaches.
 *
 *   openldap_interop URI PRINCIPAL PASSWORD FILTER
 *
 * Prints "ok" and exits 0, or prints the failing step and exits 1. */
#include <stdio.h>
#include <stdlib.h>

#include <ldap.h>

#include <keb/keb.h>

static int openldap_root_entry(const char *uri) {
    LDAP *ld = NULL;
    int rc = ldap_initialize(&ld, uri);
    if (rc != LDAP_SUCCESS) {
        printf("ldap_initialize: %d\n", rc);
        return 1;
    }
    char *attrs[] = {"defaultNamingContext", NULL};
    LDAPMessage *res = NULL;
    rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, NULL, NULL, NULL,
                           0, &res);
    if (rc != LDAP_SUCCESS) {
        printf("ldap_search_ext_s: %d %s\n", rc, ldap_err2string(rc));
        return 1;
    }
    int n = ldap_count_entries(ld, res);
    /* The result is left to the process's end: ldap_msgfree is a name both
     * libraries define. */
    ldap_unbind_ext_s(ld, NULL, NULL);
    if (n != 1) {
        printf("root entries: %d\n", n);
        return 1;
    }
    return 0;
}

static int keb_search(const char *principal, const char *password, const char *filter) {
    keb_ctx_t *ctx = NULL;
    char *msg = NULL;
    int rc = keb_init(&ctx, principal, password, 0, KEB_FLAG_MEMORY_CCACHE, &msg);
    if (rc != 0) {
        printf("keb_init: %d %s\n", rc, msg ? msg : "");
        free(msg);
        return 1;
    }
    const char *names[] = {"sAMAccountName", NULL};
    keb_attrs_t *attrs = NULL;
    rc = keb_attrs_find(ctx, names, filter, &attrs);
    if (rc != 0) {
        printf("keb_attrs_find: %d %s\n", rc, keb_error_string(ctx));
        keb_deinit(ctx, 1);
        return 1;
    }
    char **values = NULL;
    int count = 0;
    rc = keb_vals_get_string(attrs, "sAMAccountName", &values, &count);
    if (rc != 0 || count != 1) {
        printf("keb_vals_get_string: %d, %d values\n", rc, count);
        return 1;
    }
    printf("found %s\n", values[0]);
    keb_vals_free_string(values, count);
    keb_attrs_free(attrs);
    keb_deinit(ctx, 1);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s URI PRINCIPAL PASSWORD FILTER\n", argv[0]);
        return 2;
    }
    if (openldap_root_entry(argv[1]) || keb_search(argv[2], argv[3], argv[4]) ||
        openldap_root_entry(argv[1]))
        return 1;
    printf("ok\n");
    return 0;
}
