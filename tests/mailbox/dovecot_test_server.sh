#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A throw-away Dovecot on loopback serving one maildir over IMAP, for the mailbox tests. Nothing
# outside DIR is written: configuration, certificate, state, log and pid all live there.
#
#   dovecot_test_server.sh start DIR MAILDIR PORT_IMAP PORT_IMAPS USER PASSWORD
#       IMAP with STARTTLS on PORT_IMAP, IMAP over TLS on PORT_IMAPS, both on 127.0.0.1, with a
#       self-signed certificate for localhost (DIR/cert.pem, the one to trust); USER logs in with
#       PASSWORD (PLAIN or LOGIN, also without TLS, so that a client's refusal can be tested) and
#       reads MAILDIR as its INBOX, as the maildir's owner. Returns once both ports answer.
#   dovecot_test_server.sh start DIR MAILDIR PORT_IMAP PORT_IMAPS USER PASSWORD INTROSPECTION_URL
#       The same, and USER logs in with XOAUTH2 or OAUTHBEARER too, with an access token that the
#       OAuth2 provider's token introspection (RFC 7662, POST) finds active for USER ("email").
#   dovecot_test_server.sh stop DIR
set -euo pipefail

die() { echo "dovecot_test_server: $*" >&2; exit 1; }

cmd=${1:-}
dir=${2:-}
[ -n "$dir" ] || die "usage: $0 start|stop DIR ..."
conf=$dir/dovecot.conf

case "$cmd" in
start)
    [ $# -eq 7 ] || [ $# -eq 8 ] || die "usage: $0 start DIR MAILDIR PORT_IMAP PORT_IMAPS USER PASSWORD [INTROSPECTION_URL]"
    maildir=$3 port=$4 sport=$5 user=$6 pass=$7 introspection=${8:-}
    command -v dovecot >/dev/null || die "dovecot is not installed (Debian: dovecot-imapd)"
    mkdir -p "$dir/state" "$maildir/cur" "$maildir/new" "$maildir/tmp"
    # Dovecot's sockets live under base_dir, whose path must stay short (a socket's name is
    # limited to about 100 bytes): a folder of its own in /tmp, named in DIR for stop.
    run=$(mktemp -d /tmp/qdovecot.XXXXXX)
    chmod 755 "$run"
    echo "$run" > "$dir/run_dir"
    # Dovecot never reads mail as root: a maildir of root's is handed to nobody.
    if [ "$(stat -c %u "$maildir")" -eq 0 ]; then chown -R 65534:65534 "$maildir"; fi
    owner_uid=$(stat -c %u "$maildir")
    owner_gid=$(stat -c %g "$maildir")
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
        -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
        -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1 || die "cannot make a certificate"
    printf '%s:{PLAIN}%s\n' "$user" "$pass" > "$dir/users"
    me=$(id -un)
    if [ "$(id -u)" -eq 0 ]; then login_user=dovenull internal_user=dovecot; else login_user=$me internal_user=$me; fi
    # Everything the login and auth processes read must be theirs to read.
    chmod 755 "$dir"
    chmod 644 "$dir/users" "$dir/cert.pem"
    chmod 600 "$dir/key.pem"
    oauth_passdb=
    if [ -n "$introspection" ]; then
        cat > "$dir/oauth2.conf" <<OAUTH
introspection_mode = post
introspection_url = $introspection
force_introspection = yes
username_attribute = email
active_attribute = active
active_value = true
OAUTH
        chmod 644 "$dir/oauth2.conf"
        oauth_passdb="passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $dir/oauth2.conf
}"
    fi
    cat > "$conf" <<CONF
base_dir = $run
state_dir = $dir/state
log_path = $dir/dovecot.log
protocols = imap
listen = 127.0.0.1
default_login_user = $login_user
default_internal_user = $internal_user
first_valid_uid = 0
first_valid_gid = 0
ssl = yes
ssl_cert = <$dir/cert.pem
ssl_key = <$dir/key.pem
ssl_dh = </usr/share/dovecot/dh.pem
disable_plaintext_auth = no
auth_mechanisms = plain login${introspection:+ xoauth2 oauthbearer}
# Tests of a refused login need not wait for it.
auth_failure_delay = 0
passdb {
  driver = passwd-file
  mechanisms = plain login
  args = scheme=PLAIN username_format=%u $dir/users
}
$oauth_passdb
userdb {
  driver = static
  args = uid=$owner_uid gid=$owner_gid home=$dir/home mail=maildir:$maildir:INDEX=$dir/index:CONTROL=$dir/control
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $port
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $sport
    ssl = yes
  }
}
service anvil {
  chroot =
}
service imap-login {
  chroot =
}
# A test's own settings (its folders, how messages are saved), when it wrote DIR/extra.conf.
!include_try $dir/extra.conf
CONF
    mkdir -p "$dir/home" "$dir/index" "$dir/control"
    chown "$owner_uid:$owner_gid" "$dir/home" "$dir/index" "$dir/control"
    dovecot -c "$conf" || { cat "$dir/dovecot.log" >&2 2>/dev/null; die "dovecot did not start"; }
    for _ in $(seq 1 100); do
        if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.1/"$sport") 2>/dev/null; then
            exit 0
        fi
        sleep 0.1
    done
    cat "$dir/dovecot.log" >&2 2>/dev/null
    die "dovecot does not answer on $port and $sport"
    ;;
stop)
    [ -f "$conf" ] || exit 0
    run=$(cat "$dir/run_dir")
    dovecot -c "$conf" stop 2>/dev/null || true
    for _ in $(seq 1 50); do
        [ -e "$run/master.pid" ] || break
        sleep 0.1
    done
    case "$run" in /tmp/qdovecot.*) rm -rf "$run" ;; esac
    ;;
*) die "usage: $0 start|stop DIR ..." ;;
esac
