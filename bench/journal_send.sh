#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What the crash journal costs: quillory-cli sending a 10,000-row job live to Postfix's
# smtp-sink with the journal beside the log (as every mailing runs) and without it, the two in
# turn in the same run. The journal is switched off only here, by the environment variable
# QUILLORY_BENCH_NO_JOURNAL that the tool reads for this measurement alone. Several runs;
# medians of messages/s for both and the ratio.
# Usage: bench/journal_send.sh [BUILD_DIR] [ROWS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/clirel}
rows=${2:-10000}
runs=${3:-7}

. bench/cli_mailing_setup.sh

# One mailing; each gets a log of its own, so both append to a log of the same size.
mailing() {
    local log="$work/$1.log"
    rm -f "$log"
    local start end status=0
    start=$(now)
    "$cli" send --grid "$work/grid.txt" --template "$work/template.txt" --subject "Monthly letter" \
        --from-address bench@example.org --from-name "Quillory Bench" --settings "$work/none.ini" \
        --log "$log" --live --host 127.0.0.1 --port "$port" >"$work/out" 2>"$work/err" || status=$?
    end=$(now)
    if [ "$status" -ne 0 ]; then
        echo "quillory-cli failed with exit code $status:" >&2
        cat "$work/out" "$work/err" >&2
        exit 1
    fi
    if [ -e "$log.pending" ]; then
        echo "the journal was left behind after a mailing that ended normally" >&2
        exit 1
    fi
    rate "$rows" "$start" "$end"
}

with=(); without=(); ratios=()
mailing warmup >/dev/null
for ((run = 1; run <= runs; run++)); do
    w=$(mailing with)
    o=$(QUILLORY_BENCH_NO_JOURNAL=1 mailing without)
    with+=("$w"); without+=("$o")
    ratios+=("$(awk -v w="$w" -v o="$o" 'BEGIN {printf "%.3f", w / o}')")
    echo "run $run: with journal $w msg/s, without $o msg/s"
done
w=$(printf '%s\n' "${with[@]}" | median)
o=$(printf '%s\n' "${without[@]}" | median)
r=$(printf '%s\n' "${ratios[@]}" | median)
echo "medians over $runs runs of $rows messages: with journal $w msg/s, without $o msg/s;" \
    "ratio $(awk -v r="$r" 'BEGIN {printf "%.1f %%", 100 * r}') (median of the pairs; goal: at least 90 %)"
