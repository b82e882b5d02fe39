# Shared by build-template, run-suite and the two namespace init scripts:
# the names and addresses of the throwaway domain and the Samba
# configuration that keeps every Samba path inside one directory.
# Sourced, never run. Changing this file changes the template key.

KEB_DOMAIN_REALM=KEB.TEST
KEB_DOMAIN_DNS=keb.test
KEB_DOMAIN_NETBIOS=KEB
KEB_DOMAIN_BASE_DN=DC=keb,DC=test
KEB_DOMAIN_DC_NAME=dc1
KEB_DOMAIN_DC_HOST=dc1.keb.test
KEB_DOMAIN_ADMIN_USER=Administrator
KEB_DOMAIN_ADMIN_PASSWORD='Adm1n-Pass.keb'
# The client's own name inside its UTS namespace.
KEB_DOMAIN_CLIENT_NAME=kebclient
KEB_DOMAIN_CLIENT_HOST=kebclient.keb.test

# Addresses from the documentation range (RFC 5737). They exist only on the
# veth pair between the DC's and the client's network namespaces; neither
# namespace has any other link or a default route. The DC's address is baked
# into the template's DNS zone, so every suite's DC uses the same one.
KEB_DOMAIN_DC_IP=192.0.2.10
KEB_DOMAIN_CLIENT_IP=192.0.2.20
KEB_DOMAIN_PREFIX=24

# Root of every cached template and every running suite.
KEB_DOMAIN_VAR=${KEB_TEST_DOMAIN_VAR:-/var/tmp/keb-test-domain}

# Samba's Python modules live under the system interpreter; a python3 found
# first on PATH (pyenv and friends) would not see them.
KEB_DOMAIN_PYTHON=/usr/bin/python3

# Host directories that Samba writes by default. Every namespace the harness
# makes covers them with an empty tmpfs, so a path missed in smb.conf (or a
# test's samba-tool) can never reach the host's copies.
KEB_DOMAIN_HOST_SAMBA_DIRS="/etc/samba /var/lib/samba /var/cache/samba /var/log/samba /run/samba"

keb_domain_die() {
    echo "keb-test-domain: $*" >&2
    exit 1
}

# keb_domain_write_smb_conf DIR: DIR/etc/smb.conf for a DC whose whole state
# is under DIR.
keb_domain_write_smb_conf() {
    local d=$1
    # Samba makes the socket directories under run/ itself, with the modes
    # it insists on.
    mkdir -p "$d/etc" "$d/lock" "$d/cache" "$d/run" "$d/log" "$d/state" "$d/bind-dns"
    cat > "$d/etc/smb.conf" <<EOF
[global]
	netbios name = $(echo "$KEB_DOMAIN_DC_NAME" | tr a-z A-Z)
	workgroup = $KEB_DOMAIN_NETBIOS
	realm = $KEB_DOMAIN_REALM
	server role = active directory domain controller
	idmap_ldb:use rfc2307 = yes
	interfaces = $KEB_DOMAIN_DC_IP/$KEB_DOMAIN_PREFIX
	bind interfaces only = yes
	# Provision copies the host's first name server here; the test domain
	# must never forward a query anywhere.
	dns forwarder =
	# Only what a directory client needs: LDAP, CLDAP, GC, Kerberos and
	# kpasswd, DNS, RPC. No SMB file server, NetBIOS, WINS or winbindd, and no
	# dynamic DNS updates (the records come from the template).
	server services = -s3fs -nbt -wrepl -winbindd -dnsupdate
	# Two workers per service rather than four: four DCs run at once under
	# ctest -j 4, and each worker serves many connections anyway.
	prefork children = 2
	private dir = $d/private
	binddns dir = $d/bind-dns
	lock directory = $d/lock
	state directory = $d/state
	cache directory = $d/cache
	pid directory = $d/run
	ncalrpc dir = $d/run/ncalrpc
	winbindd socket directory = $d/run/winbindd
	ntp signd socket directory = $d/run/ntp_signd
	log file = $d/log/samba.log
	max log size = 0
	log level = ${KEB_TEST_SAMBA_LOG_LEVEL:-1}

[sysvol]
	path = $d/state/sysvol
	read only = No

[netlogon]
	path = $d/state/sysvol/$KEB_DOMAIN_DNS/scripts
	read only = No
EOF
}

# keb_domain_cover_host_samba_dirs: in the caller's private mount namespace,
# an empty tmpfs over each host Samba directory that exists.
keb_domain_cover_host_samba_dirs() {
    local dir
    for dir in $KEB_DOMAIN_HOST_SAMBA_DIRS; do
        if [ -d "$dir" ] && [ ! -L "$dir" ]; then
            mount -t tmpfs -o mode=0755,size=64m keb-test-samba "$dir"
        fi
    done
}

# keb_domain_krb5_conf: the Kerberos configuration naming the DC, for keb.conf,
# the client's /etc/krb5.conf and KRB5_CONFIG.
keb_domain_krb5_conf() {
    cat <<EOF
[libdefaults]
	default_realm = $KEB_DOMAIN_REALM
	default_keytab_name = /etc/opt/keb/host.keytab
	dns_lookup_kdc = true
	dns_lookup_realm = false

[realms]
	$KEB_DOMAIN_REALM = {
		kdc = $KEB_DOMAIN_DC_HOST
		admin_server = $KEB_DOMAIN_DC_HOST
		kpasswd_server = $KEB_DOMAIN_DC_HOST
	}

[domain_realm]
	.$KEB_DOMAIN_DNS = $KEB_DOMAIN_REALM
	$KEB_DOMAIN_DNS = $KEB_DOMAIN_REALM
EOF
}
