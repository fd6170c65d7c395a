#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A 100,000 x 10 comma-delimited file with quoted fields (bench_csv --write) read into the grid
# by quillory's reader, against Python's csv module reading the same file into a list of rows.
# Each reader runs as a whole process, alternately, RUNS times; the medians of wall time and of
# peak memory (/usr/bin/time's maximum resident set size) and the ratios are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/csvrel}
runs=${RUNS:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLORY_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_csv >/dev/null

"$build/bench/bench_csv" --write "$work/people.csv" >/dev/null
cat > "$work/csv_read.py" <<'PY'
import csv, sys
with open(sys.argv[1], newline='', encoding='latin-1') as f:
    rows = list(csv.reader(f))
print(len(rows) - 1, "rows x", len(rows[0]), "columns")
PY

# Prints "seconds kilobytes" for one run of the command.
measure() { /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >/dev/null && cat "$work/time.txt"; }
ours_s=() ours_kb=() theirs_s=() theirs_kb=()
for ((i = 0; i < runs; i++)); do
    read -r s kb < <(measure "$build/bench/bench_csv" "$work/people.csv")
    ours_s+=("$s") ours_kb+=("$kb")
    read -r s kb < <(measure /usr/bin/python3 "$work/csv_read.py" "$work/people.csv")
    theirs_s+=("$s") theirs_kb+=("$kb")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
bytes=$(stat -c %s "$work/people.csv")
mos=$(median "${ours_s[@]}") mok=$(median "${ours_kb[@]}")
mts=$(median "${theirs_s[@]}") mtk=$(median "${theirs_kb[@]}")
echo "file: $bytes bytes, 100000 x 10 cells with quoted fields; $runs runs each, whole process"
echo "quillory comma-delimited reader: median $mos s, peak $mok KB ($(echo "scale=1; $mok * 1024 / $bytes" | bc) x the file)"
echo "python3 csv.reader:              median $mts s, peak $mtk KB ($(echo "scale=1; $mtk * 1024 / $bytes" | bc) x the file)"
echo "ratio python / quillory: $(echo "scale=2; $mts / $mos" | bc) (goal >= 4)"
