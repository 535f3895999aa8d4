# OpenLDAP slapd on loopback with a private configuration: ldap:// and ldaps:// (a test CA made
# here), the small directory of scripts/ldap/fixture.ldif under dc=example,dc=test, and under
# dc=bulk,dc=test 1100 users with a reader account that the server lets see only 100 entries of
# one unpaged search (paged searches are unlimited), as large directories are set up, and one that
# sees 100 entries of any search, paged or not, as slapd's own limits bound every account but the
# administrator.
ZC_SERVERS+=(slapd)

slapd_start() {
  local dir=$ZC_STATE/slapd
  mkdir -p "$dir/db" "$dir/bulk"
  if [ ! -f "$dir/server.crt" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=zc test ca" \
      -keyout "$dir/ca.key" -out "$dir/ca.crt" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$dir/server.key" \
      -out "$dir/server.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$dir/ext.cnf"
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
      -days 3650 -extfile "$dir/ext.cnf" -out "$dir/server.crt" 2>/dev/null
  fi
  # The paths are quoted in the configuration, which slapd splits at blanks.
  cat > "$dir/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
include $(zc_conf_quote "$ZC_ROOT/scripts/ldap/directory.schema")
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile $(zc_conf_quote "$dir/slapd.pid")
TLSCACertificateFile $(zc_conf_quote "$dir/ca.crt")
TLSCertificateFile $(zc_conf_quote "$dir/server.crt")
TLSCertificateKeyFile $(zc_conf_quote "$dir/server.key")
database mdb
maxsize 104857600
suffix "dc=example,dc=test"
rootdn "cn=admin,dc=example,dc=test"
rootpw admin-secret
directory $(zc_conf_quote "$dir/db")
dbnosync

database mdb
maxsize 104857600
suffix "dc=bulk,dc=test"
rootdn "cn=admin,dc=bulk,dc=test"
rootpw admin-secret
directory $(zc_conf_quote "$dir/bulk")
dbnosync
limits dn.exact="cn=reader,dc=bulk,dc=test" size.soft=100 size.hard=100 size.prtotal=unlimited
limits dn.exact="cn=capped,dc=bulk,dc=test" size.soft=100 size.hard=100
CONF
  /usr/sbin/slapd -f "$dir/slapd.conf" \
    -h "ldap://127.0.0.1:$(zc_port 389)/ ldaps://127.0.0.1:$(zc_port 636)/" 2>"$dir/slapd.log"
  zc_wait_for 10 slapd ldapsearch -x -H "ldap://127.0.0.1:$(zc_port 389)" -b "" -s base
  if ! ldapsearch -x -H "ldap://127.0.0.1:$(zc_port 389)" -D "cn=admin,dc=example,dc=test" -w admin-secret \
      -b "dc=example,dc=test" -s base >/dev/null 2>&1; then
    ldapadd -x -H "ldap://127.0.0.1:$(zc_port 389)" -D "cn=admin,dc=example,dc=test" -w admin-secret \
      -f "$ZC_ROOT/scripts/ldap/fixture.ldif" >/dev/null
    slapd_bulk_ldif > "$dir/bulk.ldif"
    ldapadd -x -H "ldap://127.0.0.1:$(zc_port 389)" -D "cn=admin,dc=bulk,dc=test" -w admin-secret \
      -f "$dir/bulk.ldif" >/dev/null
  fi
  export ZC_TEST_LDAP_URL="ldap://127.0.0.1:$(zc_port 389)"
  export ZC_TEST_LDAPS_URL="ldaps://127.0.0.1:$(zc_port 636)"
  export ZC_TEST_LDAP_CA="$dir/ca.crt"
}

slapd_bulk_ldif() {
  printf 'dn: dc=bulk,dc=test\nobjectClass: dcObject\nobjectClass: organization\no: Bulk\ndc: bulk\n\n'
  printf 'dn: cn=reader,dc=bulk,dc=test\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\n'
  printf 'cn: reader\nuserPassword: reader-secret\n\n'
  printf 'dn: cn=capped,dc=bulk,dc=test\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\n'
  printf 'cn: capped\nuserPassword: capped-secret\n\n'
  local i
  for i in $(seq -w 1 1100); do
    printf 'dn: uid=user%s,dc=bulk,dc=test\nobjectClass: inetOrgPerson\nuid: user%s\ncn: User %s\nsn: %s\n\n' \
      "$i" "$i" "$i" "$i"
  done
}

slapd_ports() { echo "slapd=$(zc_port 389) slapd=$(zc_port 636)"; }

slapd_dirs() { echo "$ZC_STATE/slapd"; }
slapd_pids() { zc_pidfile_pid "$ZC_STATE/slapd/slapd.pid" "*slapd -f $ZC_STATE/slapd/slapd.conf *"; }

slapd_stop() {
  zc_stop_pidfile "$ZC_STATE/slapd/slapd.pid" "*slapd -f $ZC_STATE/slapd/slapd.conf *"
}
