#!/usr/bin/env bash
# check_install.sh BUILD_DIR MPI(ON|OFF)
# Installs the build tree into a fresh prefix and checks what a user gets:
# the programs (which find the installed module), the manual pages and the
# bash completion. The manual pages and the completion must name every
# option that the programs' --help lists, and the completion must answer
# like the programs parse. Removes the prefix, also on failure.
set -euo pipefail
build=$1
mpi=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/sprindaval-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

programs=(sprindaval)
[ "$mpi" = ON ] && programs+=(sprindaval-mpi)
for f in lib/sprindaval/Sprindaval.so; do [ -f "$prefix/$f" ] || fail "$f not installed"; done
for p in "${programs[@]}"; do
  for f in "bin/$p" "share/man/man1/$p.1" "share/bash-completion/completions/$p"; do
    [ -f "$prefix/$f" ] || fail "$f not installed"
  done
done
[ "$status" -eq 0 ] || exit 1

# The installed program finds the installed module.
SPRINDAVAL_MODULE='' "$prefix/bin/sprindaval" info | grep -q -E "^module +$prefix/(bin/\.\./)?lib/sprindaval/Sprindaval\.so$" ||
  fail "the installed sprindaval does not load the installed module"

# Every option the help lists, from "  -o,--output FILE  ..." lines.
options() { "$@" | sed -n -E 's/^  (-[a-zA-Z],)?(--[a-z-]+).*/\2/p' | grep -v -x -e --help -e --version; }
declare -A listed
listed[sprindaval]="$(options "$prefix/bin/sprindaval" --help) $(options "$prefix/bin/sprindaval" render --help) $(options "$prefix/bin/sprindaval" scale --help)"
if [ "$mpi" = ON ]; then
  listed[sprindaval-mpi]="$(options "$prefix/bin/sprindaval-mpi" --help) $(options "$prefix/bin/sprindaval-mpi" render --help)"
fi
for p in "${programs[@]}"; do
  page="$prefix/share/man/man1/$p.1"
  [ -n "${listed[$p]// /}" ] || fail "no options read from $p --help"
  for o in ${listed[$p]}; do
    # Roff writes a hyphen as \-.
    grep -q -F -- "${o//-/\\-}" "$page" || grep -q -F -- "$o" "$page" || fail "$p.1 does not mention $o"
    grep -q -w -- "$o" "$prefix/share/bash-completion/completions/$p" || fail "the completion of $p does not offer $o"
  done
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man cannot format $p.1"
    [ -z "$warnings" ] || fail "$p.1: $warnings"
  else
    echo "SKIPPED: formatting $p.1 (man is not installed)"
  fi
done

# The completion's answers: "WORDS|expected".
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _sprindaval; echo "${COMPREPLY[*]}"' \
    _ "$prefix/share/bash-completion/completions/sprindaval" "$@"
}
check() {
  local expected=$1
  shift
  local got
  got=$(complete_words "$@")
  [ "$got" = "$expected" ] || fail "completion of '$*': got '$got', expected '$expected'"
}
check "render" sprindaval re
check "render scale info presets help --module --help --version" sprindaval ""
check "render" sprindaval --module x.so r
check "--timeout --timing --timing-detail" sprindaval render --tim
check "table csv json" sprindaval render --timing ""
check "presets" sprindaval help p
check "" sprindaval help render ""
check "--bands" sprindaval render --nodes 3 --ba
check "--bands" sprindaval-mpi render --ba
check "" sprindaval-mpi render --par
check "--threads-list" sprindaval scale --thr
check "all 0 1 2 3 4 5 6 7 8" sprindaval scale --presets ""
check "--merge" sprindaval scale --merge a.json --mer
exit $status
