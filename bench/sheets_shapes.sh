#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Workbooks of the shapes large exports have, read into the grid by quillory's readers (cells as
# shown) as whole processes, against the baselines in the same run:
#   styled.xlsx  100,000 x 10, every text cell a shared string, every cell number-formatted,
#                against openpyxl in read-only mode walking every cell value;
#   tall.xlsx    1,048,576 rows x 2 columns (the goal is an absolute time);
#   styled.ods   the same data as .ods (LibreOffice converts it once, untimed), against
#                LibreOffice's headless conversion of it to comma-delimited text.
# Each pair runs alternately RUNS times; medians of wall time and of peak memory are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/sheetsrel}
runs=${RUNS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLORY_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_sheets >/dev/null

/usr/bin/python3 bench/make_sheet_shapes.py "$work"
profile="file://$work/profile"
soffice --headless "-env:UserInstallation=$profile" --convert-to ods --outdir "$work" "$work/styled.xlsx" >/dev/null 2>&1
cat > "$work/openpyxl_read.py" <<'PY'
import sys
import warnings
import openpyxl
warnings.simplefilter("ignore")
book = openpyxl.load_workbook(sys.argv[1], read_only=True)
cells = 0
for row in book.active.iter_rows(values_only=True):
    cells += sum(1 for v in row if v is not None)
print(cells, "cells")
PY

# Runs a command, appending "seconds kibibytes" to the file named first.
measure() {
    local out=$1
    shift
    /usr/bin/time -f "%e %M" -a -o "$out" "$@" >/dev/null 2>&1
}
for ((i = 0; i < runs; i++)); do
    measure "$work/ours_styled" "$build/bench/bench_sheets" "$work/styled.xlsx"
    measure "$work/openpyxl_styled" /usr/bin/python3 "$work/openpyxl_read.py" "$work/styled.xlsx"
    measure "$work/ours_tall" "$build/bench/bench_sheets" "$work/tall.xlsx"
    measure "$work/ours_ods" "$build/bench/bench_sheets" "$work/styled.ods"
    rm -f "$work/styled.csv"
    measure "$work/soffice_ods" soffice --headless "-env:UserInstallation=$profile" \
        --convert-to "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1" \
        --outdir "$work" "$work/styled.ods"
done
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
seconds() { cut -d' ' -f1 "$work/$1" | median; }
mib() { echo "scale=1; $(cut -d' ' -f2 "$work/$1" | median) / 1024" | bc; }
echo "$runs runs of each, whole process, medians (wall seconds, peak MiB)"
for r in ours_styled openpyxl_styled ours_tall ours_ods soffice_ods; do
    printf '%-16s %6s s %8s MiB\n' "$r" "$(seconds $r)" "$(mib $r)"
done
echo "styled.xlsx: openpyxl / quillory = $(echo "scale=2; $(seconds openpyxl_styled) / $(seconds ours_styled)" | bc)x"
echo "styled.ods:  LibreOffice / quillory = $(echo "scale=2; $(seconds soffice_ods) / $(seconds ours_ods)" | bc)x"
