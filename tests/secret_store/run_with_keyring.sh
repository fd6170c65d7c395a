#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a test program against a Secret Service of its own: a private session bus and a keyring
# daemon over a throw-away keyring, so that no user's keyring is read or changed. Where either
# program is missing the test runs as it is, and skips itself when it finds no store.
set -u
if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
    echo "run_with_keyring: dbus-run-session or gnome-keyring-daemon is not installed" >&2
    exec "$@"
fi
home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" XDG_CURRENT_DESKTOP= \
    dbus-run-session -- sh -c '
        # --unlock reads the new keyring'"'"'s password from standard input and creates it.
        printf "test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null ||
            echo "run_with_keyring: gnome-keyring-daemon did not start" >&2
        exec "$@"' sh "$@"
