#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Mailings to a distant server: a loopback proxy adds 25 ms each way in front of Postfix's
# smtp-sink. In one run: the window (offscreen) and quillory-cli with 1 and 4 connections, and
# smtp-source over 1 and 4 sessions with the same message size. Medians of msg/s, the ratios,
# and for the window the longest time one event held its thread.
# Usage: bench/distant_send.sh [BUILD_DIR] [ROWS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
rows=${2:-200}
runs=${3:-3}
window="$build/bench/bench_window_send"
cli="$build/src/cli/quillory-cli"
proxy=${DELAYPROXY:-../shared/tools/delayproxy.py}
if [ ! -x /usr/sbin/smtp-sink ]; then
    echo 'postfix postfix/main_mailer_type select No configuration' | debconf-set-selections
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postfix >/dev/null
fi

work=$(mktemp -d /tmp/quillory-distant-XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

sink=$((20000 + RANDOM % 20000))
front=$((sink + 1))
/usr/sbin/smtp-sink -u nobody 127.0.0.1:$sink 256 &
pids+=($!)
python3 "$proxy" "$front" "$sink" 25 &
pids+=($!)
sleep 0.5

# The window benchmark's letter, for the command-line tool too (about 1 KB a message).
{
    printf 'Name\tEmail\tTown\tCode\r\n'
    for ((i = 0; i < rows; i++)); do printf 'Person %d\tp%d@example.org\tTown %d\t%d\r\n' $i $i $((i % 97)) $((100000 + i)); done
} >"$work/grid.txt"
{
    printf 'Dear {{Name}},\r\n\r\n'
    for i in 0 1 2 3 4 5 6 7; do
        printf 'This is line %d of the letter to {{Name}} of {{Town}}, reference {{Code}}.\r\n' $i
    done
    printf '\r\nKind regards\r\n'
} >"$work/template.txt"
: >"$work/none.ini"

now() { date +%s.%N; }
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN {printf "%.1f", n / (b - a)}'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A results
for ((run = 1; run <= runs; run++)); do
    for c in 1 4; do
        out=$("$window" "$rows" live 127.0.0.1 "$front" "$c" 2>/dev/null)
        echo "run $run window x$c: $out"
        results[window$c]+="$(sed -E 's/.*= ([0-9.]+) rows\/s.*/\1/' <<<"$out") "
        results[hold$c]+="$(sed -E 's/.*longest hold ([0-9.]+) ms.*/\1/' <<<"$out") "

        start=$(now)
        "$cli" send --grid "$work/grid.txt" --template "$work/template.txt" --subject "Monthly letter" \
            --from-address bench@example.org --settings "$work/none.ini" --log "$work/bench.log" --live \
            --host 127.0.0.1 --port "$front" --connections "$c" >"$work/out" 2>/dev/null
        end=$(now)
        r=$(rate "$rows" "$start" "$end")
        echo "run $run cli x$c: $r msg/s ($(head -n 1 "$work/out"))"
        results[cli$c]+="$r "

        start=$(now)
        /usr/sbin/smtp-source -d -s "$c" -m "$rows" -l 1024 -f bench@example.org -t p@example.org 127.0.0.1:$front
        end=$(now)
        r=$(rate "$rows" "$start" "$end")
        echo "run $run smtp-source -s $c: $r msg/s"
        results[source$c]+="$r "
    done
done
med() { tr ' ' '\n' <<<"${results[$1]}" | grep . | median; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.0f %%", 100 * a / b}'; }
for c in 1 4; do
    w=$(med window$c); q=$(med cli$c); s=$(med source$c); h=$(med hold$c)
    echo "medians, $c connection(s), $rows rows: window $w msg/s ($(pct "$w" "$s")), cli $q msg/s ($(pct "$q" "$s"))," \
        "smtp-source $s msg/s; window's longest hold $h ms"
done
