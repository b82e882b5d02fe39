// The client namespace of the throwaway domain as a joined host, for tests
// of kebcd, login and kebtool that need one before kebtool's own join exists:
// the computer object and host keytab are made through libkeb with the
// domain administrator's credentials, and the cache holds what a join leaves
// there (default realm, computer container, schema, realms cache).
//
// Everything it writes lies in the client namespace's private copies
// (/etc/opt/keb, /var/state/keb): each suite has its own.
#pragma once

#include <string>

#include "keb/keb.h"

namespace keb::test {

class JoinedHost {
public:
    // The state directory of kebcd and its cache files.
    static constexpr const char *kStateDir = "/var/state/keb/kebcd";
    static constexpr const char *kKebConf = "/etc/opt/keb/keb.conf";

    // Joins this host (kebclient.keb.test) once per process: computer
    // object KEBCLIENT$ in CN=Computers, a fresh random password, the host
    // keytab /etc/opt/keb/host.keytab, and in the cache directory the misc
    // settings "defaultRealm", "computerContainer" and the default RFC 2307
    // schema names, plus the realms cache of the default realm from DNS.
    // Returns "" on success, else what failed. Later calls return the
    // first call's result.
    // REQUIRES: run by run-suite as root.
    static std::string join();

    // The host's account name ("KEBCLIENT$") and its host principal
    // ("host/kebclient.keb.test").
    static std::string account();
    static std::string host_principal();

    // An administrator's context (memory cache), made on first use and kept
    // for the process; nullptr when kinit failed.
    static keb_ctx_t *admin();

    // Rewrites keb.conf as the harness wrote it followed by `extra` (for
    // example a [kebcd] section). Returns "" or the failure.
    static std::string write_keb_conf(const std::string &extra);
    // The keb.conf text as the harness wrote it (read at the first call).
    static const std::string &original_keb_conf();
};

}  // namespace keb::test
