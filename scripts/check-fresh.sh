#!/usr/bin/env bash
# Finds missing install steps before CI does: builds a minimal Debian 12 root with mmdebstrap,
# copies a clean clone of a branch (main unless told) into it, and runs the README's test command
# there, as CI runs it on a fresh machine. Slow (a whole root, every package, a cold build), so
# it is no part of CI. Runs as root; installs mmdebstrap itself when it is missing.
#
#   sudo bash scripts/check-fresh.sh [branch]       KEEP=1 leaves the root in place afterwards
#
# Making the root and installing the packages is mostly download and unpacking; it can be done
# ahead, while the machine is busy, and the test run later:
#   PREPARE=1 bash scripts/check-fresh.sh [branch]  makes the root, runs scripts/install-deps.sh
#                                                   inside, keeps the root and says where it is
#   ROOT=DIR bash scripts/check-fresh.sh [branch]   runs the test command in that root
#   ROOT=DIR WARM=1 ...                             the same on the clone already there, moved to
#                                                   the branch's tip with its build folders kept
#                                                   (as a CI runner that keeps its workspace)
#
# The root uses the Debian mirrors and the apt settings of this machine. It shares this machine's
# network (apt and npm need it) but gets its own mount and process namespaces: /proc, /dev, a
# /dev/shm and a /tmp of its own, and nothing it starts outlives the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
branch=${1:-main}
[ "$(id -u)" -eq 0 ] || { echo "check-fresh.sh: run as root (mmdebstrap, mounts and chroot need it)" >&2; exit 1; }

if ! command -v mmdebstrap >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends mmdebstrap
fi

# The mirrors this machine's apt uses, each file as it stands.
mirrors=()
if grep -qsE '^[[:space:]]*deb ' /etc/apt/sources.list; then mirrors+=(/etc/apt/sources.list); fi
for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && mirrors+=("$f")
done
[ "${#mirrors[@]}" -gt 0 ] || { echo "check-fresh.sh: no apt sources found on this machine" >&2; exit 1; }
# The same apt settings too: a mirror frozen at one date has Release files past their Valid-Until.
aptopts=()
for f in /etc/apt/apt.conf.d/*; do
  grep -qsE 'Check-Valid-Until|Check-Date|Proxy' "$f" && aptopts+=(--aptopt="$f")
done

if [ -n "${ROOT:-}" ]; then
  root=$ROOT
  [ -x "$root/usr/bin/apt-get" ] || { echo "check-fresh.sh: $root is no root made by this script" >&2; exit 1; }
  KEEP=${KEEP:-}
else
  root=$(mktemp -d /var/tmp/tessaline-fresh.XXXXXX)
fi
[ -z "${PREPARE:-}" ] || KEEP=1
cleanup() { [ -n "${KEEP:-}" ] && echo "root kept at $root" || rm -rf --one-file-system "$root"; }
trap cleanup EXIT

passed=()
for v in NODE_EXTRA_CA_CERTS SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE REQUESTS_CA_BUNDLE \
         http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY; do
  [ -n "${!v:-}" ] && passed+=("$v=${!v}")
done

# Runs a command in the root's /src/tessaline, in mount and process namespaces of its own.
in_root() {
  unshare --mount --pid --fork --propagation private -- bash -euc '
    root=$1 command=$2
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    # The root shares this machine'"'"'s network namespace, and with it X'"'"'s abstract sockets, but
    # not its /tmp: xvfb-run -a inside would take display 99 while this machine uses it. Lock
    # files leave the displays below 500 to this machine.
    for n in $(seq 99 499); do : > "$root/tmp/.X$n-lock"; done
    shift 2
    exec chroot "$root" /usr/bin/env -i HOME=/root USER=root LANG=C.UTF-8 TERM=dumb CI=true \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@" \
      bash -c "cd /src/tessaline && $command"
  ' check-fresh "$root" "$1" "${passed[@]}"
}

started=$(date +%s)
if [ -z "${ROOT:-}" ]; then
  echo "== minimal Debian 12 root in $root"
  mmdebstrap --variant=minbase --include=ca-certificates "${aptopts[@]}" bookworm "$root" "${mirrors[@]}"
  # Package scripts must not start their services (Dovecot, D-Bus) on this machine from inside the root.
  printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The installer writes these names on every machine; no package does, so a bare root lacks them
  # and "localhost" (the page tests' server) does not resolve.
  [ -s "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' > "$root/etc/hosts"
  # This machine's own trust and proxy settings go in too, as CI gets them from the machine: a
  # registry reached through an intercepting proxy needs its certificate authority.
  if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
    chroot "$root" update-ca-certificates >/dev/null
  fi
fi

if [ -n "${WARM:-}" ] && [ -d "$root/src/tessaline/.git" ]; then
  echo "== the clone in the root, moved to $branch"
  git -C "$root/src/tessaline" fetch --quiet origin "$branch"
  git -C "$root/src/tessaline" reset --quiet --hard FETCH_HEAD
else
  echo "== clean clone of $branch"
  rm -rf "$root/src/tessaline"
  git clone --quiet --no-hardlinks --branch "$branch" "$here" "$root/src/tessaline"
fi
echo "checked: $(git -C "$root/src/tessaline" log --oneline -1)"

status=0
if [ -n "${PREPARE:-}" ]; then
  echo "== bash scripts/install-deps.sh inside the root"
  in_root "bash scripts/install-deps.sh" || status=$?
  echo "== check-fresh: the root is ready (install-deps.sh exited $status after $(( $(date +%s) - started )) s);" \
       "run the tests with ROOT=$root"
  exit "$status"
fi
echo "== bash scripts/test.sh inside the root"
in_root "bash scripts/test.sh" || status=$?
echo "== check-fresh: scripts/test.sh exited $status after $(( $(date +%s) - started )) s"
exit "$status"
