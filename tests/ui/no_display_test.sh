#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Usage: no_display_test.sh QUILLORY VERSION
# --version and --help answer in a terminal, a script or a package check that has no display.
set -u
program=$1
version=$2
bare() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u QT_QPA_PLATFORMTHEME "$@"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

out=$(bare "$program" --version 2>&1) || fail "--version exited with $? and said: $out"
[ "$out" = "quillory v$version" ] || fail "--version said: $out"

out=$(bare "$program" --help 2>&1) || fail "--help exited with $? and said: $out"
case $out in
"Usage: quillory [JOB.dor]"*) ;;
*) fail "--help said: $out" ;;
esac
echo "$out" | grep -q -- "--version" || fail "--help does not mention --version"

# The same environment really has no display: the window itself cannot start in it.
ulimit -c 0
timeout 30 env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" >/dev/null 2>&1
status=$?
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] ||
    fail "the window started without a display (status $status), so the checks above prove nothing"
echo "--version and --help answer without a display"
