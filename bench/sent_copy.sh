#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What copies in the Sent folder cost a live mailing: quillory-cli send of ROWS rows (default 1000)
# to Postfix's smtp-sink (or the tests' SMTP server, PEER=test), with --sent-copy into a real Dovecot on loopback and without, in
# alternating pairs (PAIRS, default 5; the order flips each pair so that neither side always runs
# on a warmer machine). Prints each run's rows a second, the median of the pairs' ratios (copies on
# over off) and, for every run with copies, whether the Sent folder got exactly one copy of each
# row (counted by the To addresses of the messages Dovecot stored), and the program's own processor
# time in each run (the servers run on the same machine and take their share of it).
#
#   bench/sent_copy.sh [ROWS] [PAIRS]        as root (smtp-sink runs as nobody; Dovecot reads mail
#                                            as the maildir's owner)
# CONNECTIONS=N sends over N connections (default 1).
# MAIL_FSYNC=never runs Dovecot without its wait for the disk after each stored message (its default,
# optimized, waits), to tell the server's disk from the program's own cost.
set -euo pipefail
cd "$(dirname "$0")/.."
rows=${1:-1000}
pairs=${2:-5}
build=build/release
if [ ! -f "$build/build.ninja" ]; then flock /tmp/qbuild.lock cmake --preset release >/dev/null; fi
flock /tmp/qbuild.lock cmake --build "$build" --target quillory-cli >/dev/null
cli="$PWD/$build/src/cli/quillory-cli"
[ -x /usr/sbin/smtp-sink ] || { echo "sent_copy: needs Postfix's smtp-sink (Debian: postfix)" >&2; exit 1; }
command -v dovecot >/dev/null || { echo "sent_copy: needs Dovecot (Debian: dovecot-imapd)" >&2; exit 1; }

work=$(mktemp -d /tmp/quillory-sent-copy-XXXXXX)
chmod 755 "$work"
pids=()
dovecot_script=$PWD/tests/mailbox/dovecot_test_server.sh
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    "$dovecot_script" stop "$work/dovecot" >/dev/null 2>&1 || true
    [ -z "${pfx_root:-}" ] || PFX_ROOT=$pfx_root "$postfix_tool" stop --purge >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A newsletter of about 1 KB per message.
{
    printf 'Name\tEmail\tTown\tNumber\r\n'
    for ((i = 1; i <= rows; i++)); do printf 'Person %d\tperson%d@example.org\tTown %d\t%d\r\n' $i $i $((i % 97)) $i; done
} >"$work/grid.txt"
{
    printf 'Dear {{Name}},\r\n\r\n'
    for i in 1 2 3 4 5 6 7 8 9; do
        printf 'This is paragraph %d of the monthly letter to our members in {{Town}}; it says little and says it plainly.\r\n' $i
    done
    printf '\r\nYour member number is {{Number}}.\r\n\r\nThe committee\r\n'
} >"$work/template.txt"

# PEER=sink (the default): Postfix's smtp-sink, which takes messages as fast as a loopback allows;
# PEER=test: the tests' SMTP server (aiosmtpd), which stores each message, at a pace nearer a real
# server's; PEER=postfix: a real Postfix (/work/shared/tools/postfix_tls.sh, or POSTFIX_TOOL) taking
# each message into its queue on its plain port, as a mail server does.
postfix_tool=${POSTFIX_TOOL:-/work/shared/tools/postfix_tls.sh}
if [ "${PEER:-sink}" = postfix ]; then
    export PFX_ROOT="$work/postfix" PORT_C=$(free_port)
    "$postfix_tool" start >"$work/postfix.out" 2>&1 || { cat "$work/postfix.out" >&2; exit 1; }
    pfx_root=$PFX_ROOT
    smtp_port=$PORT_C
elif [ "${PEER:-sink}" = test ]; then
    mkdir -p "$work/smtp"
    # It stops when its standard input closes: a pipe this script holds open until it ends.
    mkfifo "$work/hold"
    /usr/bin/python3 tests/smtp/smtp_test_server.py --dir "$work/smtp" <"$work/hold" >"$work/smtp.out" &
    pids+=($!)
    exec {keep}>"$work/hold"
    for _ in $(seq 1 100); do grep -q '^PORT' "$work/smtp.out" 2>/dev/null && break; sleep 0.1; done
    smtp_port=$(awk '/^PORT/ {print $2; exit}' "$work/smtp.out")
else
    smtp_port=$(free_port)
    /usr/sbin/smtp-sink -u nobody 127.0.0.1:"$smtp_port" 256 &
    pids+=($!)
fi

mkdir -p "$work/dovecot" "$work/Maildir"
cat >"$work/dovecot/extra.conf" <<CONF
mail_fsync = ${MAIL_FSYNC:-optimized}
namespace inbox {
  inbox = yes
  mailbox Sent {
    special_use = \\Sent
    auto = create
  }
}
CONF
imap_port=$(free_port)
imaps_port=$(free_port)
"$dovecot_script" start "$work/dovecot" "$work/Maildir" "$imap_port" "$imaps_port" bench "bench pass" >/dev/null
# DELAY_MS=N: both servers as far away as a provider is, N ms each way (/work/shared/tools/delayproxy.py,
# or DELAYPROXY), so that the servers' own work no longer shares the processor with the sending.
if [ -n "${DELAY_MS:-}" ]; then
    proxy=${DELAYPROXY:-/work/shared/tools/delayproxy.py}
    smtp_far=$(free_port)
    python3 "$proxy" "$smtp_far" "$smtp_port" "$DELAY_MS" &
    pids+=($!)
    imaps_far=$(free_port)
    python3 "$proxy" "$imaps_far" "$imaps_port" "$DELAY_MS" &
    pids+=($!)
    smtp_port=$smtp_far
    imaps_port=$imaps_far
fi
printf '[SMTP]\r\nHost Name=127.0.0.1\r\nHost Port=%s\r\n[MAIL]\r\nFrom Address=news@example.com\r\n[IMAP]\r\nVerify Certificate=0\r\n' \
    "$smtp_port" >"$work/settings.ini"
sleep 0.5

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# One mailing; prints its rows a second. $1: on or off.
run() {
    rm -f "$work/m.log" "$work"/m.log.*
    local copies=()
    [ "$1" = on ] && copies=(--sent-copy --imap-host 127.0.0.1 --imap-port "$imaps_port" --imap-security ssl --imap-user bench)
    local a b
    a=$(now)
    QUILLORY_IMAP_PASSWORD="bench pass" /usr/bin/time -f "%U %S" -o "$work/cpu.$1" "$cli" send --grid "$work/grid.txt" --template "$work/template.txt" \
        --subject "The monthly letter" --settings "$work/settings.ini" --log "$work/m.log" --live --connections "${CONNECTIONS:-1}" "${copies[@]}" \
        >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    b=$(now)
    awk -v n="$rows" -v a="$a" -v b="$b" 'BEGIN {printf "%.1f", n / (b - a)}'
}

# Every row once in Sent: the To addresses of the stored copies, then the folder emptied for the next run.
check_sent() {
    local sent=$work/Maildir/.Sent
    local total distinct
    total=$(find "$sent/cur" "$sent/new" -type f | wc -l)
    distinct=$(find "$sent/cur" "$sent/new" -type f -exec grep -h -m1 '^To: ' {} + | sort -u | wc -l)
    find "$sent/cur" "$sent/new" -type f -delete
    if [ "$total" -eq "$rows" ] && [ "$distinct" -eq "$rows" ]; then echo "one copy of each of the $rows rows"
    else echo "WRONG: $total copies, $distinct rows (expected $rows)"; fi
}

ratios=()
echo "rows $rows, pairs $pairs (rows a second; Sent checked after each run with copies)"
for ((p = 1; p <= pairs; p++)); do
    if ((p % 2)); then
        on=$(run on); sent=$(check_sent); off=$(run off)
    else
        off=$(run off); on=$(run on); sent=$(check_sent)
    fi
    ratio=$(awk -v a="$on" -v b="$off" 'BEGIN {printf "%.3f", a / b}')
    ratios+=("$ratio")
    # The program's own processor time (user + system), apart from what the servers beside it take.
    cpu_on=$(awk '{printf "%.2f", $1 + $2}' "$work/cpu.on")
    cpu_off=$(awk '{printf "%.2f", $1 + $2}' "$work/cpu.off")
    echo "pair $p: copies on $on, off $off, ratio $ratio; program's CPU on ${cpu_on} s, off ${cpu_off} s; $sent"
done
echo "median ratio (on / off): $(printf '%s\n' "${ratios[@]}" | median)"
