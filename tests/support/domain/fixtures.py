"""Loads the fixture objects of the test domain into a provisioned, stopped DC.

Run by build-template with the system python3 as
    fixtures.py SMB_CONF
It writes straight into sam.ldb through Samba's own module stack, in one
transaction, which is far quicker than adding 2,500 users over LDAP to a
running DC. The objects and passwords are listed in README.md and in
tests/support/domain.h; keep the three in step.
"""

import sys

import ldb
from samba.auth import system_session
from samba.param import LoadParm
from samba.samdb import SamDB

DNS_DOMAIN = "keb.test"
PAGE_USERS = 2500
PAGE_UID_BASE = 20000  # pageuser0001 has uidNumber 20001

# (cn, sAMAccountName, userPrincipalName, password, posix or None, extra)
# posix = (uidNumber, gidNumber, unixHomeDirectory, loginShell, gecos)
USERS = [
    ("alice", "alice", "alice@keb.test", "Alice-Pass.1",
     (10001, 10000, "/home/alice", "/bin/bash", "Alice Example"),
     {"givenName": "Alice", "sn": "Example", "displayName": "Alice Example"}),
    # The UPN prefix differs from the account name on purpose.
    ("bsmith", "bsmith", "bob.smith@keb.test", "Bob-Pass.1",
     (10002, 10000, "/home/bsmith", "/bin/sh", "Bob Smith"),
     {"givenName": "Bob", "sn": "Smith", "displayName": "Bob Smith"}),
    # A directory user without any Unix attributes.
    ("carol", "carol", "carol@keb.test", "Carol-Pass.1", None,
     {"givenName": "Carol", "sn": "NoUnix"}),
    # Names that need escaping in DNs (RFC 4514) and filters (RFC 4515).
    ("Doe, Jane (QA)", "jdoe", "jane.doe@keb.test", "Jane-Pass.1",
     (10003, 10000, "/home/jdoe", "/bin/sh", "Jane Doe"),
     {"displayName": "Doe, Jane (QA)"}),
    ("star*user", "staruser", "staruser@keb.test", "Star-Pass.1",
     (10004, 10000, "/home/staruser", "/bin/sh", "star*user"),
     {"displayName": "star*user"}),
    # Matches the unescaped filter (cn=star*user) too; escaping must skip it.
    ("starXuser", "starxuser", "starxuser@keb.test", "StarX-Pass.1",
     (10005, 10000, "/home/starxuser", "/bin/sh", "starXuser"),
     {"displayName": "starXuser"}),
    ("back\\slash+plus", "backslash", "backslash@keb.test", "Back-Pass.1",
     (10006, 10000, "/home/backslash", "/bin/sh", "back\\slash+plus"),
     {"displayName": "back\\slash+plus"}),
]

# (cn, sAMAccountName, gidNumber or None, member cns in CN=Users)
GROUPS = [
    ("unixgroup", "unixgroup", 10000, ["alice", "bsmith"]),
    ("emptygroup", "emptygroup", 10001, []),
    ("nogidgroup", "nogidgroup", None, ["alice"]),
    ("R+D, Sales* (EU)", "rd-sales", 10010,
     ["Doe, Jane (QA)", "star*user", "back\\slash+plus"]),
]

COMPUTER = "FIXHOST"
COMPUTER_PASSWORD = "FixHost-Pass.1"

# Partitions that the forest lists besides its own domain. Neither domain
# exists; they are there for the forest and tree discovery: sub.keb.test lies
# in the keb.test tree, badkeb.test only ends in the same characters.
EXTRA_CROSSREFS = [
    ("SUB", "DC=sub,DC=keb,DC=test", "sub.keb.test"),
    ("BADKEB", "DC=badkeb,DC=test", "badkeb.test"),
]


def escape_rdn(value):
    """RFC 4514 escaping of an attribute value."""
    out = []
    for i, ch in enumerate(value):
        if ch in ',+"\\<>;=' or (ch == "#" and i == 0) or (ch == " " and i in (0, len(value) - 1)):
            out.append("\\" + ch)
        else:
            out.append(ch)
    return "".join(out)


def user_dn(cn, base, container="CN=Users"):
    return "CN=%s,%s,%s" % (escape_rdn(cn), container, base)


def add_user(db, base, cn, sam, upn, posix, extra, container="CN=Users"):
    msg = {
        "dn": user_dn(cn, base, container),
        "objectClass": "user",
        "sAMAccountName": sam,
        "userPrincipalName": upn,
    }
    if posix:
        uid, gid, home, shell, gecos = posix
        msg.update({"uidNumber": str(uid), "gidNumber": str(gid),
                    "unixHomeDirectory": home, "loginShell": shell,
                    "gecos": gecos})
    msg.update(extra)
    db.add(msg)


def main():
    lp = LoadParm()
    lp.load(sys.argv[1])
    db = SamDB(url=lp.private_path("sam.ldb"), session_info=system_session(), lp=lp)
    base = str(db.domain_dn())
    config = str(db.get_config_basedn())

    db.transaction_start()
    try:
        for cn, sam, upn, password, posix, extra in USERS:
            add_user(db, base, cn, sam, upn, posix, extra)
            db.setpassword("(sAMAccountName=%s)" % ldb.binary_encode(sam), password,
                           force_change_at_next_login=False)

        for cn, sam, gid, members in GROUPS:
            msg = {"dn": "CN=%s,CN=Users,%s" % (escape_rdn(cn), base),
                   "objectClass": "group", "sAMAccountName": sam}
            if gid is not None:
                msg["gidNumber"] = str(gid)
            if members:
                msg["member"] = [user_dn(m, base) for m in members]
            db.add(msg)

        # A joined workstation as a Windows client leaves it; build-template
        # exports its keytab.
        db.add({"dn": "CN=%s,CN=Computers,%s" % (COMPUTER, base),
                "objectClass": "computer",
                "sAMAccountName": COMPUTER + "$",
                "userAccountControl": "4096",  # workstation trust account
                "dNSHostName": "%s.%s" % (COMPUTER.lower(), DNS_DOMAIN),
                "servicePrincipalName": [
                    "HOST/%s.%s" % (COMPUTER.lower(), DNS_DOMAIN), "HOST/" + COMPUTER,
                    "RestrictedKrbHost/%s.%s" % (COMPUTER.lower(), DNS_DOMAIN),
                    "RestrictedKrbHost/" + COMPUTER]})
        db.setpassword("(sAMAccountName=%s$)" % COMPUTER, COMPUTER_PASSWORD,
                       force_change_at_next_login=False)

        db.add({"dn": "OU=Paging," + base, "objectClass": "organizationalUnit",
                "description": "%d users for paged searches" % PAGE_USERS})
        for i in range(1, PAGE_USERS + 1):
            name = "pageuser%04d" % i
            add_user(db, base, name, name, "%s@%s" % (name, DNS_DOMAIN),
                     (PAGE_UID_BASE + i, 10000, "/home/" + name, "/bin/sh", name),
                     {}, container="OU=Paging")

        for netbios, nc, dns_root in EXTRA_CROSSREFS:
            db.add({"dn": "CN=%s,CN=Partitions,%s" % (netbios, config),
                    "objectClass": "crossRef",
                    "nCName": nc,
                    "dnsRoot": dns_root,
                    "nETBIOSName": netbios,
                    # Not a domain (that would be 3): Samba's name cracking
                    # fails every service principal lookup (EINVAL) while a
                    # domain crossRef names a context that does not exist.
                    "systemFlags": "1"},
                   # The naming contexts do not exist; relax lets nCName
                   # name them anyway.
                   controls=["relax:0"])
    except Exception:
        db.transaction_cancel()
        raise
    db.transaction_commit()


if __name__ == "__main__":
    main()
