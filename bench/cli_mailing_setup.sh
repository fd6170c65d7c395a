# SPDX-License-Identifier: GPL-3.0-or-later
# What the command-line mailing benchmarks share: a release quillory-cli in $build, Postfix's
# smtp-sink, a scratch folder $work removed on exit (with the processes in $pids), and a
# newsletter job of $rows rows in it (grid.txt, template.txt and an empty none.ini), the sink
# listening on $port, and now/rate/median for the timings.
# Sourced by bench/cli_send.sh and bench/journal_send.sh after they set build and rows.
# Builds share the machine with other work in the same tree: one at a time, through the lock. A
# tree already configured (the release preset's, say) is built as it is.
if [ ! -f "$build/build.ninja" ]; then
    flock /tmp/qbuild.lock cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLORY_BUILD_TESTS=OFF >/dev/null
fi
flock /tmp/qbuild.lock cmake --build "$build" --target quillory-cli >/dev/null
cli="$build/src/cli/quillory-cli"

if [ ! -x /usr/sbin/smtp-sink ]; then
    echo 'postfix postfix/main_mailer_type select No configuration' | debconf-set-selections
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postfix >/dev/null
fi

work=$(mktemp -d /tmp/quillory-cli-bench-XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# A newsletter of about 1 KB per message: a few personal fields in a fixed text.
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
: >"$work/none.ini"

port=$((20000 + RANDOM % 20000))
/usr/sbin/smtp-sink -u nobody 127.0.0.1:$port 256 &
pids+=($!)
sleep 0.5

now() { date +%s.%N; }
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN {printf "%.0f", n / (b - a)}'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
