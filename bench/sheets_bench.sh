#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A 100,000 x 10 .xlsx with a number format on every cell, read into the grid by quillory's
# reader (cells as shown), against Python's openpyxl in read-only mode walking every cell value
# of the same file. Each reader runs as a whole
# process, alternately, RUNS times; the medians and their ratio are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/sheetsrel}
runs=${RUNS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLORY_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_sheets >/dev/null

# Every cell has a number format, so the reader shows each one as the sheet does.
/usr/bin/python3 - "$work/people.xlsx" <<'PY'
import datetime, sys
import openpyxl
from openpyxl.cell import WriteOnlyCell
book = openpyxl.Workbook(write_only=True)
sheet = book.create_sheet("People")
sheet.append(["Id", "First", "Last", "Email", "City", "Amount", "Joined", "Code", "Active", "Note"])
cities = ["Paris", "Rome", "Oslo", "Lima", "Kyiv", "Quito", "Dakar", "Hanoi"]
formats = ["00000", "@", "@", "@", "@", '#,##0.00 "EUR"', "dd.mm.yyyy", "@", "General", "@"]
for i in range(100000):
    values = [i + 1, "First%d" % (i % 5000), "Last%d" % (i % 7919), "person%d@example.org" % i,
              cities[i % len(cities)], (i * 37 % 100000) / 100.0, datetime.date(2000, 1, 1) +
              datetime.timedelta(days=i % 9000), "C%06d" % (i * 7 % 1000000), i % 3 == 0,
              "note for row %d" % i]
    row = []
    for value, form in zip(values, formats):
        cell = WriteOnlyCell(sheet, value=value)
        cell.number_format = form
        row.append(cell)
    sheet.append(row)
book.save(sys.argv[1])
PY
cat > "$work/openpyxl_read.py" <<'PY'
import sys
import openpyxl
book = openpyxl.load_workbook(sys.argv[1], read_only=True)
cells = 0
for row in book.active.iter_rows(values_only=True):
    cells += sum(1 for v in row if v is not None)
print(cells, "cells")
PY

now() { date +%s.%N; }
ours=() theirs=()
for ((i = 0; i < runs; i++)); do
    t0=$(now); "$build/bench/bench_sheets" "$work/people.xlsx" >/dev/null; t1=$(now)
    /usr/bin/python3 "$work/openpyxl_read.py" "$work/people.xlsx" >/dev/null; t2=$(now)
    ours+=("$(echo "$t1 - $t0" | bc)") theirs+=("$(echo "$t2 - $t1" | bc)")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mo=$(median "${ours[@]}") mt=$(median "${theirs[@]}")
echo "file: $(stat -c %s "$work/people.xlsx") bytes, 100000 x 10 cells; $runs runs each, whole process, wall seconds"
echo "quillory .xlsx reader: median $mo s"
echo "openpyxl read-only:    median $mt s"
echo "ratio openpyxl / quillory: $(echo "scale=2; $mt / $mo" | bc)"
