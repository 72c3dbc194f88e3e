#!/bin/sh
# install_check.sh BUILD_DIR ZELTOKEN: installs the build into a scratch prefix and checks the
# manual pages and the bash completion there.
set -eu
build=$1
zeltoken=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for page in share/man/man1/zeltoken.1 share/man/man8/zelserver.8; do
  test -s "$prefix/$page" || { echo "missing $page" >&2; exit 1; }
  if grep -q '@PROJECT_VERSION@' "$prefix/$page"; then
    echo "$page: version not filled in" >&2
    exit 1
  fi
done
completion=$prefix/share/bash-completion/completions/zeltoken
test -s "$completion" || { echo "missing the bash completion" >&2; exit 1; }
# The verbs of `zeltoken help` (the lines "  zeltoken VERB ...") against the completion's.
verbs=$("$zeltoken" help | sed -n 's/^  zeltoken \([a-z-]*\).*/\1/p' | sort -u)
offered=$(bash -c '. "$1"; COMP_WORDS=(zeltoken ""); COMP_CWORD=1; _zeltoken; printf "%s\n" "${COMPREPLY[@]}"' sh "$completion" | sort -u)
for verb in $verbs; do
  echo "$offered" | grep -qx -- "$verb" || { echo "completion lacks $verb" >&2; exit 1; }
done
# And every verb the manual page describes as .B or .BR at a tag.
for verb in $verbs; do
  grep -q "^\.B[IR]* \"*$verb" "$prefix/share/man/man1/zeltoken.1" ||
    { echo "zeltoken.1 lacks $verb" >&2; exit 1; }
done
echo "installed: $(cd "$prefix" && find share/man share/bash-completion -type f | sort | tr '\n' ' ')"
