#!/usr/bin/env bash
# Formats the tree with the committed configs: clang-format (.clang-format) on the C and C++ files
# that git tracks, Prettier (ui/.prettierrc.json) on the page.
#   scripts/format.sh           rewrite the files in place
#   scripts/format.sh --check   change nothing; list what would change and exit 1 if anything would
# CLANG_FORMAT names the binary (the config is written for clang-format 14, Debian 12's; another
# version may lay a few constructs out differently). Prettier comes from ui/node_modules, so run
# `npm ci` in ui/ first.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

clang_format="${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}"
if [ -z "$clang_format" ]; then
  echo "format: clang-format not found (apt-get install clang-format, or set CLANG_FORMAT)" >&2
  exit 2
fi
if [ ! -x ui/node_modules/.bin/prettier ]; then
  echo "format: Prettier is not installed: run 'npm ci' in ui/ first" >&2
  exit 2
fi

# Fixtures are byte-exact inputs to the tests and are never rewritten.
mapfile -d '' sources < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' ':(exclude)tests/fixtures/**')

status=0
if [ "$check" = 1 ]; then
  # one clang-format per file, its output compared with the file as it stands
  changed=$(printf '%s\0' "${sources[@]}" | xargs -0 -r -P 3 -I{} \
    sh -c '"$0" --style=file "$1" | cmp -s - "$1" || printf "%s\n" "$1"' "$clang_format" {} | sort)
  # Prettier exits 1 when a file differs and 2 on an error of its own
  pages=$(cd ui && node_modules/.bin/prettier --list-different .) || [ $? = 1 ] || exit 2
  [ -z "$changed" ] || printf 'would change: %s\n' $changed
  [ -z "$pages" ] || printf 'would change: ui/%s\n' $pages
  [ -z "$changed$pages" ] || status=1
else
  printf '%s\0' "${sources[@]}" | xargs -0 -r -n 40 -P 3 "$clang_format" --style=file -i
  (cd ui && node_modules/.bin/prettier --write --log-level warn .)
fi
exit "$status"
