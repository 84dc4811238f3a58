#!/usr/bin/env bash
# check_install.sh BUILD_DIR MPI(ON|OFF)
# Installs the build tree into a fresh prefix and checks what a user gets:
# the programs (which find the installed module), the manual pages
# (compressed, as Debian installs them) and the bash completion. The manual pages and the completion must name every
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
  for f in "bin/$p" "share/man/man1/$p.1.gz" "share/bash-completion/completions/$p"; do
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
  page="$prefix/share/man/man1/$p.1.gz"
  [ -n "${listed[$p]// /}" ] || fail "no options read from $p --help"
  text=$(gzip -dc "$page")
  for o in ${listed[$p]}; do
    # Roff writes a hyphen as \-.
    grep -q -F -- "${o//-/\\-}" <<<"$text" || grep -q -F -- "$o" <<<"$text" || fail "$p.1 does not mention $o"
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
# "--opt=value", as bash splits it at '=' and as one word.
check "csv" sprindaval render --timing = c
check "table csv json" sprindaval render --timing =
check "--timing=csv" sprindaval render --timing=c
check "2" sprindaval render --preset = 2

# File names with spaces stay whole, folders are offered to go into; one
# candidate a line.
files=$(mktemp -d "${TMPDIR:-/tmp}/sprindaval-complete.XXXXXX")
trap 'rm -rf "$prefix" "$files"' EXIT
mkdir "$files/sub dir"
touch "$files/my image.png" "$files/my run.json" "$files/m.so"
check_lines() {
  local expected=$1
  shift
  local got
  got=$(cd "$files" && bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _sprindaval
                                 printf "%s\n" "${COMPREPLY[@]}"' \
          _ "$prefix/share/bash-completion/completions/sprindaval" "$@")
  [ "$got" = "$expected" ] || fail "completion of '$*': got '${got//$'\n'/|}', expected '${expected//$'\n'/|}'"
}
check_lines $'my image.png\nmy run.json' sprindaval render -o my
check_lines $'my run.json\nsub dir' sprindaval render --trace ""
check_lines $'--report=sub dir' sprindaval render --report=s
check_lines $'m.so\nsub dir' sprindaval --module ""

# In an interactive bash, through readline: a folder ends in '/' (no space)
# and a space in a name is quoted.
if command -v python3 >/dev/null; then
  python3 - "$prefix/share/bash-completion/completions/sprindaval" "$files" <<'PY' || fail "readline completion of a folder"
import os, pty, select, sys, time
script, folder = sys.argv[1], sys.argv[2]
pid, fd = pty.fork()
if pid == 0:
    os.chdir(folder)
    os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])
os.write(fd, ("PS1='$ '; source '%s'; bind 'set bell-style none'\n" % script).encode())
os.write(fd, b"sprindaval render -o su\t")
seen, deadline = b"", time.monotonic() + 20  # a bound for a failure, not a wait for work
while b"sub\\ dir/" not in seen and time.monotonic() < deadline:
    if select.select([fd], [], [], 0.5)[0]:
        try:
            seen += os.read(fd, 4096)
        except OSError:
            break
os.kill(pid, 9)
os.waitpid(pid, 0)
if b"sub\\ dir/" not in seen:
    sys.stderr.write("readline showed: %r\n" % seen[-200:])
    sys.exit(1)
PY
else
  echo "SKIPPED: readline completion (python3 is not installed)"
fi
exit $status
