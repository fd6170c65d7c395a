#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A throw-away Postfix on loopback that signs what it is given with DKIM and verifies it again on
# the way in, as a provider and a receiving server would, delivering every message to one maildir.
# Two OpenDKIM milters of its own: one signs for DOMAIN on the submission port (a key made now by
# opendkim-genkey), one verifies on the receiving port and writes Authentication-Results, reading
# the public key from a file (TestPublicKeys), so no DNS is asked. Nothing outside ROOT is written
# and nothing leaves the machine. Postfix's master runs as root.
#
#   postfix_dkim_server.sh start ROOT PORT INNER SIGNPORT VERIFYPORT DOMAIN
#       submission on 127.0.0.1:PORT with STARTTLS (a self-signed certificate, ROOT/cert.pem),
#       no login; whatever it takes is signed and passed to 127.0.0.1:INNER, which verifies and
#       delivers into ROOT/mail/Maildir (owned by nobody). Exit 77 when it cannot run here (not
#       root, Postfix or OpenDKIM missing).
#   postfix_dkim_server.sh sign-headers ROOT LIST
#       the signer starts again with SignHeaders LIST (OpenDKIM's form: "*,+list-unsubscribe-post"
#       adds a field to its default list)
#   postfix_dkim_server.sh stop ROOT
set -euo pipefail

die() { echo "postfix_dkim_server: $*" >&2; exit 1; }
skip() { echo "postfix_dkim_server: $*" >&2; exit 77; }
cmd=${1:-}
root=${2:-}
[ -n "$root" ] || die "usage: $0 start|sign-headers|stop ROOT ..."
etc=$root/etc

wait_port() {
    # A busy machine (the tests run side by side) may take a while.
    for _ in $(seq 1 300); do
        (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

stop_milter() {
    local pidfile=$root/dkim/$1.pid
    [ -f "$pidfile" ] || return 0
    local pid
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 200); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$pidfile"
    # Its port free again before another takes it.
    local port
    port=$(sed -n 's/^Socket inet:\([0-9]*\)@.*/\1/p' "$root/dkim/$1.conf")
    for _ in $(seq 1 100); do
        (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null || return 0
        sleep 0.1
    done
}

# start_milter NAME PORT MODE [SignHeaders]
start_milter() {
    local name=$1 port=$2 mode=$3 headers=${4:-}
    local domain selector
    domain=$(cat "$root/dkim/domain")
    selector=$(cat "$root/dkim/selector")
    {
        echo "Mode $mode"
        echo "Socket inet:$port@127.0.0.1"
        echo "PidFile $root/dkim/$name.pid"
        echo "UserID opendkim"
        echo "Syslog no"
        echo "Canonicalization relaxed/relaxed"
        echo "RequireSafeKeys false"
        if [ "$mode" = s ]; then
            echo "Domain $domain"
            echo "Selector $selector"
            echo "KeyFile $root/dkim/$selector.private"
            echo "InternalHosts 127.0.0.1"
            [ -n "$headers" ] && echo "SignHeaders $headers"
        else
            echo "TestPublicKeys $root/dkim/public_keys"
            echo "AuthservID mx.$domain"
            echo "AlwaysAddARHeader yes"
            # Mail from 127.0.0.1 is verified here, not taken for the signer's own.
            echo "InternalHosts 192.0.2.1"
        fi
    } > "$root/dkim/$name.conf"
    opendkim -x "$root/dkim/$name.conf" || die "OpenDKIM ($name) did not start"
    wait_port "$port" || die "OpenDKIM ($name) does not answer on $port"
}

case "$cmd" in
start)
    [ $# -eq 7 ] || die "usage: $0 start ROOT PORT INNER SIGNPORT VERIFYPORT DOMAIN"
    port=$3 inner=$4 signport=$5 verifyport=$6 domain=$7
    [ "$(id -u)" -eq 0 ] || skip "Postfix's master must run as root"
    command -v postfix >/dev/null || skip "Postfix is not installed"
    id postfix >/dev/null 2>&1 || skip "there is no postfix user"
    command -v opendkim >/dev/null || skip "OpenDKIM is not installed (Debian: opendkim, opendkim-tools)"
    command -v opendkim-genkey >/dev/null || skip "opendkim-genkey is not installed (Debian: opendkim-tools)"
    id opendkim >/dev/null 2>&1 || skip "there is no opendkim user"
    mkdir -p "$etc" "$root/spool" "$root/data" "$root/log" "$root/mail" "$root/dkim"
    chmod 755 "$root" "$etc" "$root/dkim"
    chown postfix:postfix "$root/data"
    chown nobody:nogroup "$root/mail"

    selector=selftest
    echo "$domain" > "$root/dkim/domain"
    echo "$selector" > "$root/dkim/selector"
    opendkim-genkey -b 2048 -d "$domain" -s "$selector" -D "$root/dkim" || die "opendkim-genkey failed"
    chown opendkim "$root/dkim/$selector.private"
    # The zone file's record, its quoted pieces joined, under the name a DNS query would ask for.
    record=$(tr -d '\n' < "$root/dkim/$selector.txt" | grep -o '"[^"]*"' | tr -d '"' | tr -d '\n\t')
    printf '%s._domainkey.%s %s\n' "$selector" "$domain" "$record" > "$root/dkim/public_keys"
    chmod 644 "$root/dkim/public_keys"

    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
        -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
        -keyout "$root/key.pem" -out "$root/cert.pem" >/dev/null 2>&1 || die "cannot make a certificate"
    chmod 644 "$root/cert.pem"
    chmod 600 "$root/key.pem"

    echo "$signport" > "$root/dkim/sign.port"
    start_milter sign "$signport" s
    start_milter verify "$verifyport" v

    cat > "$etc/main.cf" <<CONF
compatibility_level = 3.6
queue_directory = $root/spool
data_directory = $root/data
mail_owner = postfix
myhostname = mx.$domain
mydomain = $domain
myorigin = \$myhostname
mydestination =
relay_domains =
relayhost =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
alias_maps =
alias_database =
biff = no
smtpd_peername_lookup = no
maillog_file = $root/log/maillog
maillog_file_prefixes = $root/log
virtual_mailbox_domains = static:all
virtual_mailbox_base = $root/mail
virtual_mailbox_maps = static:Maildir/
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
default_transport = error:nothing leaves this machine
relay_transport = error:nothing leaves this machine
smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_tls_cert_file = $root/cert.pem
smtpd_tls_key_file = $root/key.pem
smtpd_tls_received_header = yes
milter_default_action = tempfail
CONF
    # The submission port signs and passes everything on to the inner port, as a provider hands
    # mail to the receiving server; the inner port verifies and delivers.
    cat > "$etc/master.cf" <<CONF
127.0.0.1:$port inet n - n - - smtpd
  -o smtpd_tls_security_level=may
  -o smtpd_milters=inet:127.0.0.1:$signport
  -o milter_macro_daemon_name=ORIGINATING
  -o content_filter=smtp:[127.0.0.1]:$inner
127.0.0.1:$inner inet n - n - - smtpd
  -o smtpd_milters=inet:127.0.0.1:$verifyport
  -o content_filter=
pickup    unix  n - n 60   1 pickup
cleanup   unix  n - n -    0 cleanup
qmgr      unix  n - n 300  1 qmgr
rewrite   unix  - - n -    - trivial-rewrite
bounce    unix  - - n -    0 bounce
defer     unix  - - n -    0 bounce
trace     unix  - - n -    0 bounce
verify    unix  - - n -    1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n -    - proxymap
showq     unix  n - n -    - showq
error     unix  - - n -    - error
retry     unix  - - n -    - error
discard   unix  - - n -    - discard
smtp      unix  - - n -    - smtp
virtual   unix  - n n -    - virtual
anvil     unix  - - n -    1 anvil
scache    unix  - - n -    1 scache
tlsmgr    unix  - - n 1000? 1 tlsmgr
postlog   unix-dgram n - n - 1 postlogd
CONF
    postfix -c "$etc" check
    postfix -c "$etc" start >/dev/null 2>&1 || { tail -20 "$root/log/maillog" >&2 2>/dev/null; die "Postfix did not start"; }
    wait_port "$port" && wait_port "$inner" && exit 0
    tail -20 "$root/log/maillog" >&2 2>/dev/null
    die "Postfix does not answer on $port and $inner"
    ;;
sign-headers)
    list=${3:?LIST}
    stop_milter sign
    start_milter sign "$(cat "$root/dkim/sign.port")" s "$list"
    ;;
stop)
    if [ -f "$etc/main.cf" ]; then
        postfix -c "$etc" stop >/dev/null 2>&1 || true
        for _ in $(seq 1 50); do
            postfix -c "$etc" status >/dev/null 2>&1 || break
            sleep 0.2
        done
    fi
    stop_milter sign
    stop_milter verify
    ;;
*) die "usage: $0 start|sign-headers|stop ROOT ..." ;;
esac
