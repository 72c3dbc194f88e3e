#!/usr/bin/env bash
# Checks that every C++ file of the tree is formatted as the tree's .clang-format says, with
# clang-format 14 (another version formats some constructs differently), one process per core.
#   scripts/check-format.sh [--fix] [ROOT]
# Lists the misformatted files and exits 1; --fix formats them in place instead. ROOT defaults to
# the tree this script is in. In a git checkout the files are git's (tracked, and new ones not
# ignored); elsewhere a walk of the tree that skips build folders and the fuzz corpora.
set -euo pipefail

fix=0
root=
for arg in "$@"; do
  case $arg in
    --fix) fix=1 ;;
    -*) sed -n '2,7s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
    *)
      [ -z "$root" ] || { echo "check-format: one ROOT only" >&2; exit 2; }
      root=$arg
      ;;
  esac
done
root=$(cd "${root:-$(dirname "$0")/..}" && pwd)
style=$root/.clang-format
[ -f "$style" ] || { echo "check-format: $style is missing" >&2; exit 2; }

# clang-format 14: CLANG_FORMAT if set, else clang-format-14, else a clang-format of version 14.
cf=${CLANG_FORMAT:-}
if [ -z "$cf" ]; then
  if command -v clang-format-14 >/dev/null; then
    cf=clang-format-14
  elif command -v clang-format >/dev/null && clang-format --version | grep -q 'version 14\.'; then
    cf=clang-format
  else
    echo "check-format: clang-format 14 is not installed (scripts/install-deps.sh installs it)" >&2
    exit 2
  fi
fi

list_files() {
  if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null || true)" = "$root" ]; then
    git -C "$root" ls-files -z --cached --others --exclude-standard -- \
      '*.cpp' '*.h' '*.hpp' '*.cc' '*.cxx' | sort -zu
  else
    # Build trees are the folders named build* and any holding a CMakeCache.txt.
    (cd "$root" && find . \( -name .git -o -name 'build*' -o -name out -o -name .cache \
      -o -path ./fuzz/corpus -o -path ./fuzz/artifacts -o -exec test -e '{}/CMakeCache.txt' \; \) \
      -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.cc' \
      -o -name '*.cxx' \) -print0 | sed -z 's|^\./||' | sort -z)
  fi
}

cd "$root"
# Only files that are there: a tracked file deleted in the work tree is not checked.
files=$(list_files | while IFS= read -r -d '' f; do
  if [ -f "$f" ]; then printf '%s\0' "$f"; fi
done | tr '\0' '\n')
if [ -z "$files" ]; then
  echo "format: no C++ files under $root"
  exit 0
fi

jobs=$(nproc)
if [ "$fix" -eq 1 ]; then
  tr '\n' '\0' <<<"$files" | xargs -0 -P "$jobs" -n 16 "$cf" -i "--style=file:$style"
  echo "format: $(wc -l <<<"$files") files formatted with $cf"
  exit 0
fi

# shellcheck disable=SC2016 # the inner shell expands them
bad=$(tr '\n' '\0' <<<"$files" | xargs -0 -P "$jobs" -n 16 sh -c '
  cf=$1 style=$2
  shift 2
  for f; do
    "$cf" --dry-run --Werror "--style=file:$style" "$f" >/dev/null 2>&1 || printf "%s\n" "$f"
  done' sh "$cf" "$style" | sort)
if [ -n "$bad" ]; then
  echo "misformatted ($cf with .clang-format): $(wc -l <<<"$bad") files"
  sed 's/^/  /' <<<"$bad"
  echo "  fix with: scripts/check-format.sh --fix"
  exit 1
fi
echo "format: $(wc -l <<<"$files") files as .clang-format says"
