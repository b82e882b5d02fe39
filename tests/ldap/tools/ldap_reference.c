/* Prints OpenLDAP's encoding of LDAP requests, as an independent reference
 * for libkeb's encoder. Links only libldap and liblber (never libkeb: the
 * two export the same ber_ and ldap_ names).
 *
 * Reads one request per line on standard input, fields separated by tabs:
 *   filter   TEXT                       a base search with that filter
 *   search   BASE SCOPE FILTER ATTRS SIZELIMIT TIMELIMIT ATTRSONLY PAGESIZE COOKIEHEX
 *            (ATTRS comma-separated or "-" for none; PAGESIZE 0: no control)
 *   add      DN ATTR=V1|V2 ...
 *   modify   DN OP:ATTR=V1|V2 ...       (OP 0 add, 1 delete, 2 replace)
 *   delete   DN
 *   bind     DN MECH CREDHEX
 *   pagectl  SIZE COOKIEHEX              the paged-results control's value
 * and writes one line per request: the message id and the PDU in hex
 * ("0" for pagectl), or "error CODE" when libldap refuses it.
 * Each request is sent over a socketpair and read back from its other end. */
#define _DEFAULT_SOURCE /* strsep */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <lber.h>
#include <ldap.h>
#include <openldap.h>

static int peer = -1;
static LDAP *ld;

static void die(const char *what) {
    fprintf(stderr, "ldap_reference: %s\n", what);
    exit(2);
}

static void print_hex(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) printf("%s%02X", i ? " " : "", p[i]);
}

static size_t unhex(const char *s, char *out) {
    size_t n = 0;
    while (s[0] && s[1]) {
        unsigned v;
        if (sscanf(s, "%2x", &v) != 1) break;
        out[n++] = (char)v;
        s += 2;
        while (*s == ' ') ++s;
    }
    return n;
}

/* Reads one whole BER element (the request just sent) from the peer. */
static void print_pdu(int msgid) {
    static unsigned char buf[1 << 20];
    size_t have = 0, want = 0;
    for (;;) {
        ssize_t r = recv(peer, buf + have, sizeof buf - have, 0);
        if (r <= 0) die("short read from libldap");
        have += (size_t)r;
        if (have >= 2 && !want) {
            unsigned char l = buf[1];
            if (l < 0x80) {
                want = 2 + l;
            } else {
                size_t k = l & 0x7F;
                if (have < 2 + k) continue;
                size_t len = 0;
                for (size_t i = 0; i < k; ++i) len = len << 8 | buf[2 + i];
                want = 2 + k + len;
            }
        }
        if (want && have >= want) break;
    }
    printf("%d ", msgid);
    print_hex(buf, want);
    printf("\n");
}

/* Tab-separated fields; empty fields count (an empty DN is one). */
static int split(char *line, char **fields, int max) {
    int n = 0;
    char *f;
    while (n < max && (f = strsep(&line, "\t"))) fields[n++] = f;
    return n;
}

/* "a|b|c" -> NULL-terminated array (pointers into text). */
static char **values(char *text) {
    int n = 1;
    for (char *p = text; *p; ++p) n += *p == '|';
    char **v = calloc((size_t)n + 1, sizeof *v);
    int i = 0;
    char *save = NULL;
    for (char *f = strtok_r(text, "|", &save); f; f = strtok_r(NULL, "|", &save)) v[i++] = f;
    (void)save;
    return v;
}

static LDAPMod **mods(char **fields, int n, int with_op) {
    LDAPMod **m = calloc((size_t)n + 1, sizeof *m);
    for (int i = 0; i < n; ++i) {
        m[i] = calloc(1, sizeof **m);
        char *spec = fields[i];
        if (with_op) {
            m[i]->mod_op = atoi(spec);
            spec = strchr(spec, ':') + 1;
        }
        char *eq = strchr(spec, '=');
        *eq = '\0';
        m[i]->mod_type = spec;
        m[i]->mod_values = values(eq + 1);
    }
    return m;
}

static void free_mods(LDAPMod **m) {
    for (int i = 0; m[i]; ++i) {
        free(m[i]->mod_values);
        free(m[i]);
    }
    free(m);
}

int main(void) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) die("socketpair");
    int big = 4 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    peer = sv[1];
    if (ldap_init_fd(sv[0], LDAP_PROTO_TCP, "ldap://reference.invalid", &ld) != LDAP_SUCCESS)
        die("ldap_init_fd");
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);

    char line[65536];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = '\0';
        char *f[64];
        int n = split(line, f, 64);
        if (n == 0) continue;
        int msgid = 0, rc;
        if (!strcmp(f[0], "filter") && n == 2) {
            rc = ldap_search_ext(ld, "", LDAP_SCOPE_BASE, f[1], NULL, 0, NULL, NULL, NULL, 0,
                                 &msgid);
        } else if (!strcmp(f[0], "search") && n == 10) {
            char **attrs = NULL;
            if (strcmp(f[4], "-")) {
                for (char *p = f[4]; *p; ++p)
                    if (*p == ',') *p = '|';
                attrs = values(f[4]);
            }
            struct timeval tv = {atoi(f[6]), 0};
            LDAPControl *ctrl = NULL, *ctrls[2] = {NULL, NULL};
            int pagesize = atoi(f[8]);
            if (pagesize > 0) {
                char cookie[4096];
                struct berval cb = {unhex(strcmp(f[9], "-") ? f[9] : "", cookie), cookie};
                if (ldap_create_page_control(ld, pagesize, &cb, 0, &ctrl) != LDAP_SUCCESS)
                    die("ldap_create_page_control");
                ctrls[0] = ctrl;
            }
            rc = ldap_search_ext(ld, f[1], atoi(f[2]), f[3], attrs, atoi(f[7]), ctrl ? ctrls : NULL,
                                 NULL, atoi(f[6]) ? &tv : NULL, atoi(f[5]), &msgid);
            free(attrs);
            if (ctrl) ldap_control_free(ctrl);
        } else if (!strcmp(f[0], "add") && n >= 2) {
            LDAPMod **m = mods(f + 2, n - 2, 0);
            rc = ldap_add_ext(ld, f[1], m, NULL, NULL, &msgid);
            free_mods(m);
        } else if (!strcmp(f[0], "modify") && n >= 2) {
            LDAPMod **m = mods(f + 2, n - 2, 1);
            rc = ldap_modify_ext(ld, f[1], m, NULL, NULL, &msgid);
            free_mods(m);
        } else if (!strcmp(f[0], "delete") && n == 2) {
            rc = ldap_delete_ext(ld, f[1], NULL, NULL, &msgid);
        } else if (!strcmp(f[0], "bind") && n >= 3) {
            char cred[4096];
            struct berval cb = {n > 3 ? unhex(f[3], cred) : 0, cred};
            rc = ldap_sasl_bind(ld, f[1], f[2], &cb, NULL, NULL, &msgid);
        } else if (!strcmp(f[0], "pagectl") && n >= 2) {
            char cookie[4096];
            struct berval cb = {n > 2 ? unhex(f[2], cookie) : 0, cookie};
            LDAPControl *ctrl = NULL;
            rc = ldap_create_page_control(ld, atoi(f[1]), &cb, 0, &ctrl);
            if (rc == LDAP_SUCCESS) {
                printf("0 ");
                print_hex((unsigned char *)ctrl->ldctl_value.bv_val, ctrl->ldctl_value.bv_len);
                printf("\n");
                ldap_control_free(ctrl);
            } else {
                printf("error %d\n", rc);
            }
            fflush(stdout);
            continue;
        } else {
            die("unknown request line");
        }
        if (rc == LDAP_SUCCESS)
            print_pdu(msgid);
        else
            printf("error %d\n", rc);
        fflush(stdout);
    }
    ldap_unbind_ext(ld, NULL, NULL);
    return 0;
}
