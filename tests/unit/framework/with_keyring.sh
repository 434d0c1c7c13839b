#!/bin/sh
# Runs one test program against a real Secret Service: a private session bus and a keyring daemon
# in a scratch home, unlocked with an empty password.
set -eu
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
status=0
dbus-run-session -- sh -c '
  # An empty password line: with no line at all the daemon creates no login keyring and every
  # store fails for want of a default collection.
  printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon claims its bus name a moment after it returns.
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
    i=$((i + 1)); [ "$i" -lt 100 ] || { echo "no Secret Service on the test bus" >&2; exit 1; }
    sleep 0.05
  done
  "$@"
' sh "$@" || status=$?
exit "$status"
