#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A throw-away Postfix on loopback that bounces: every recipient is delivered to one maildir,
# except those of the domain bounce.test, whose transport is error:5.1.1, so that Postfix itself
# returns a genuine delivery status notification to the sender, into the same maildir. Nothing
# outside ROOT is written and nothing leaves the machine. Postfix's master runs as root.
#
#   postfix_bounce_server.sh start ROOT PORT   plain SMTP (no TLS, no AUTH) on 127.0.0.1:PORT,
#                                               mail in ROOT/mail/Maildir; exit 77 when it cannot
#                                               run here (not root, Postfix missing)
#   postfix_bounce_server.sh wait ROOT N [SECS]  until the queue is empty and the maildir holds
#                                               N messages (exit 1 after SECS, default 60)
#   postfix_bounce_server.sh stop ROOT
set -euo pipefail

die() { echo "postfix_bounce_server: $*" >&2; exit 1; }
cmd=${1:-}
root=${2:-}
[ -n "$root" ] || die "usage: $0 start|wait|stop ROOT ..."
etc=$root/etc
maildir=$root/mail/Maildir

count() { find "$maildir/new" "$maildir/cur" -type f 2>/dev/null | wc -l; }
queue_empty() {
    [ -z "$(find "$root/spool/incoming" "$root/spool/active" "$root/spool/deferred" "$root/spool/maildrop" \
             -type f 2>/dev/null | head -1)" ]
}

case "$cmd" in
start)
    port=${3:?PORT}
    [ "$(id -u)" -eq 0 ] || { echo "postfix_bounce_server: Postfix's master must run as root" >&2; exit 77; }
    command -v postfix >/dev/null || { echo "postfix_bounce_server: Postfix is not installed" >&2; exit 77; }
    id postfix >/dev/null 2>&1 || { echo "postfix_bounce_server: there is no postfix user" >&2; exit 77; }
    mkdir -p "$etc" "$root/spool" "$root/data" "$root/log" "$root/mail"
    chmod 755 "$root" "$etc"
    chown postfix:postfix "$root/data"
    chown nobody:nogroup "$root/mail"
    cat > "$etc/main.cf" <<CONF
compatibility_level = 3.6
queue_directory = $root/spool
data_directory = $root/data
mail_owner = postfix
myhostname = bounces.localhost
mydomain = localhost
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
transport_maps = hash:$etc/transport
default_transport = error:nothing leaves this machine
relay_transport = error:nothing leaves this machine
smtpd_relay_restrictions = permit_mynetworks, reject
# Accepted first, bounced afterwards: the bounce is what the tests are for.
smtpd_reject_unlisted_recipient = no
CONF
    printf 'bounce.test error:5.1.1 Recipient address rejected: User unknown\n' > "$etc/transport"
    postmap -c "$etc" "hash:$etc/transport"
    cat > "$etc/master.cf" <<CONF
127.0.0.1:$port inet n - n - - smtpd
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
virtual   unix  - n n -    - virtual
anvil     unix  - - n -    1 anvil
scache    unix  - - n -    1 scache
postlog   unix-dgram n - n - 1 postlogd
CONF
    postfix -c "$etc" check
    postfix -c "$etc" start >/dev/null 2>&1 || { tail -20 "$root/log/maillog" >&2 2>/dev/null; die "Postfix did not start"; }
    for _ in $(seq 1 100); do
        (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && exit 0
        sleep 0.1
    done
    tail -20 "$root/log/maillog" >&2 2>/dev/null
    die "Postfix does not answer on $port"
    ;;
wait)
    n=${3:?N}
    secs=${4:-60}
    for _ in $(seq 1 $((secs * 5))); do
        if queue_empty && [ "$(count)" -ge "$n" ]; then count; exit 0; fi
        sleep 0.2
    done
    count
    exit 1
    ;;
stop)
    [ -f "$etc/main.cf" ] || exit 0
    postfix -c "$etc" stop >/dev/null 2>&1 || true
    for _ in $(seq 1 50); do
        postfix -c "$etc" status >/dev/null 2>&1 || exit 0
        sleep 0.2
    done
    ;;
*) die "usage: $0 start|wait|stop ROOT ..." ;;
esac
