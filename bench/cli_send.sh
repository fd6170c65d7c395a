#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# quillory-cli sending a 10,000-row job live to Postfix's smtp-sink, against smtp-source sending
# the same number of messages of the same size to the same sink: over one connection
# (smtp-source -d -s 1), then over four (--connections 4 against smtp-source -d -s 4). Each pair
# runs the two one after the other, the order alternating from pair to pair, so that a machine
# that gets busier or quieter weighs on both alike. Reports the medians of messages/s, the median
# of the pairs' ratios and their spread (lowest, highest), with the load average before and after.
# With BASELINE_CLI set to another quillory-cli binary (an older build, say), each pair becomes a
# round of three, that binary's figures and the ratio of the two builds reported beside them.
# Usage: [BASELINE_CLI=path] bench/cli_send.sh [BUILD_DIR] [ROWS] [PAIRS] [CONNECTIONS...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/clirel}
rows=${2:-10000}
pairs=${3:-5}
shift $(($# < 3 ? $# : 3))
sessions=("$@")
[ ${#sessions[@]} -gt 0 ] || sessions=(1 4)

. bench/cli_mailing_setup.sh
job=(--grid "$work/grid.txt" --template "$work/template.txt" --subject "Monthly letter" --from-address bench@example.org
    --from-name "Quillory Bench" --settings "$work/none.ini" --log "$work/bench.log")

# The size of one message as the server receives it, from the test server that stores them.
mkdir "$work/probe"
coproc probe { /usr/bin/python3 tests/smtp/smtp_test_server.py --dir "$work/probe"; }
pids+=("$probe_PID")
read -r _ probe_port <&"${probe[0]}"
head -n 2 "$work/grid.txt" >"$work/one.txt"
"$cli" send --grid "$work/one.txt" --template "$work/template.txt" --subject "Monthly letter" \
    --from-address bench@example.org --from-name "Quillory Bench" --settings "$work/none.ini" \
    --log "$work/probe.log" --live --host 127.0.0.1 --port "$probe_port" >/dev/null 2>&1
size=$(stat -c %s "$work"/probe/*.eml | head -n 1)
echo "message size: $size bytes"

load() { cut -d ' ' -f 1-3 /proc/loadavg; }

baseline=${BASELINE_CLI:-}

# cli_run CONNECTIONS [BINARY]
cli_run() {
    local start end status=0 binary=${2:-$cli}
    rm -f "$work/bench.log"
    start=$(now)
    "$binary" send "${job[@]}" --connections "$1" --live --host 127.0.0.1 --port "$port" >"$work/out" 2>"$work/err" ||
        status=$?
    end=$(now)
    if [ "$status" -ne 0 ]; then
        echo "$binary failed with exit code $status:" >&2
        cat "$work/out" "$work/err" >&2
        exit 1
    fi
    rate "$rows" "$start" "$end"
}

source_run() {
    local start end
    start=$(now)
    /usr/sbin/smtp-source -d -s "$1" -m "$rows" -l "$size" -f bench@example.org -t person@example.org 127.0.0.1:$port
    end=$(now)
    rate "$rows" "$start" "$end"
}

for n in "${sessions[@]}"; do
    echo "-- $n connection(s), $pairs pairs of $rows messages; load average before: $(load)"
    cli_rates=(); source_rates=(); ratios=(); base_rates=(); base_ratios=()
    for ((pair = 1; pair <= pairs; pair++)); do
        b=
        if ((pair % 2)); then
            c=$(cli_run "$n"); s=$(source_run "$n")
            [ -z "$baseline" ] || b=$(cli_run "$n" "$baseline")
        else
            [ -z "$baseline" ] || b=$(cli_run "$n" "$baseline")
            s=$(source_run "$n"); c=$(cli_run "$n")
        fi
        cli_rates+=("$c"); source_rates+=("$s")
        ratios+=("$(awk -v c="$c" -v s="$s" 'BEGIN {printf "%.3f", c / s}')")
        line="pair $pair: quillory-cli $c msg/s, smtp-source $s msg/s, ratio ${ratios[-1]}"
        if [ -n "$b" ]; then
            base_rates+=("$b")
            base_ratios+=("$(awk -v b="$b" -v s="$s" 'BEGIN {printf "%.3f", b / s}')")
            line+="; baseline $b msg/s, ratio ${base_ratios[-1]}"
        fi
        echo "$line"
    done
    c=$(printf '%s\n' "${cli_rates[@]}" | median)
    s=$(printf '%s\n' "${source_rates[@]}" | median)
    r=$(printf '%s\n' "${ratios[@]}" | median)
    lo=$(printf '%s\n' "${ratios[@]}" | sort -n | head -n 1)
    hi=$(printf '%s\n' "${ratios[@]}" | sort -n | tail -n 1)
    echo "$n connection(s): medians quillory-cli $c msg/s, smtp-source $s msg/s; ratio $r (median of the pairs," \
        "spread $lo to $hi; goal: at least 0.95); load average after: $(load)"
    if [ -n "$baseline" ]; then
        b=$(printf '%s\n' "${base_rates[@]}" | median)
        r=$(printf '%s\n' "${base_ratios[@]}" | median)
        lo=$(printf '%s\n' "${base_ratios[@]}" | sort -n | head -n 1)
        hi=$(printf '%s\n' "${base_ratios[@]}" | sort -n | tail -n 1)
        echo "$n connection(s), baseline $baseline: median $b msg/s; ratio to smtp-source $r (spread $lo to $hi)"
    fi
done
