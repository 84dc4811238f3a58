#!/usr/bin/env bash
# check_package.sh BUILD_DIR MPI(ON|OFF)
# Builds the Debian package of a build tree (cpack -G DEB) in a temporary
# folder and checks what `apt install ./sprindaval_*.deb` would bring: the
# files, the Depends read from the linked libraries, and lintian without
# errors. Then unpacks it into a temporary root (dpkg -x; it is never
# installed on this machine) and renders from there. Removes the folder,
# also on failure.
set -euo pipefail
build=$1
mpi=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/sprindaval-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

cpack -G DEB -B "$tmp/out" --config "$build/CPackConfig.cmake" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; echo "FAIL: cpack -G DEB" >&2; exit 1; }
debs=("$tmp"/out/sprindaval_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no single sprindaval_*.deb was made" >&2; exit 1; }
deb=${debs[0]}
echo "package: ${deb##*/}, $(stat -c %s "$deb") bytes"

# The files: the programs, the module where they look for it (lib/sprindaval/
# beside bin/), the manual pages, the completion, the documentation; and
# nothing else (no tests, fixtures or benchmarks).
programs=(sprindaval)
[ "$mpi" = ON ] && programs+=(sprindaval-mpi)
expected=(usr/lib/sprindaval/Sprindaval.so usr/share/doc/sprindaval/README.md usr/share/doc/sprindaval/copyright
          usr/share/doc/sprindaval/changelog.gz)
for p in "${programs[@]}"; do
  expected+=("usr/bin/$p" "usr/share/man/man1/$p.1.gz" "usr/share/bash-completion/completions/$p")
done
# docs/'s pages and pictures beside the README, where its links point.
source_dir=$(cd "$(dirname "$0")/.." && pwd)
for doc in "$source_dir"/docs/*.md "$source_dir"/docs/*.png; do
  expected+=("usr/share/doc/sprindaval/docs/${doc##*/}")
done
got=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./||' | grep -v '/$' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
[ "$got" = "$want" ] || fail "the package holds:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"
for link in $(grep -o 'docs/[A-Za-z0-9_-]*\.\(md\|png\)' "$source_dir/README.md" | sort -u); do
  grep -qx "usr/share/doc/sprindaval/$link" <<<"$got" || fail "the README links to $link, which the package lacks"
done

# Depends, as dpkg-shlibdeps read them from the linked libraries.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
needed=(libc6 'libstdc\+\+6' zlib1g)
[ "$mpi" = ON ] && needed+=('libopenmpi[0-9]+')
for d in "${needed[@]}"; do
  grep -q -E "(^|, )$d( |,|$)" <<<"$depends" || fail "Depends lacks $d: $depends"
done
# The programs write PNG files without libpng (only the tests decode with it).
grep -q -E "(^|, )libpng" <<<"$depends" && fail "Depends names libpng, which no installed file loads: $depends"
[ "$(dpkg-deb -f "$deb" Version)" = "$(sed -n -E 's/^project\(Sprindaval VERSION ([0-9.]+).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")" ] ||
  fail "the package's version is not the project's"
if [ "$mpi" = ON ]; then
  grep -q -w openmpi-bin <<<"$(dpkg-deb -f "$deb" Recommends)" || fail "mpirun (openmpi-bin) is not recommended"
fi

# lintian: no errors (its warnings are printed).
if ! lintian --fail-on error "$deb" 2>/dev/null | tee "$tmp/lintian.log"; then
  fail "lintian reports errors"
fi

# Unpacked, never installed: the programs find the module in the tree.
root=$tmp/root
dpkg -x "$deb" "$root"
SPRINDAVAL_MODULE='' "$root/usr/bin/sprindaval" info | grep -q -E "^module +$root/usr/(bin/\.\./)?lib/sprindaval/Sprindaval\.so$" ||
  fail "the unpacked sprindaval does not load the unpacked module"
if SPRINDAVAL_MODULE='' "$root/usr/bin/sprindaval" render -q --timing csv --preset 2 -o "$tmp/local.png" >/dev/null; then
  [ "$(head -c 8 "$tmp/local.png" | od -A n -t x1 | tr -d ' ')" = 89504e470d0a1a0a ] || fail "the unpacked sprindaval wrote no PNG"
else
  fail "the unpacked sprindaval cannot render"
fi
if [ "$mpi" = ON ] && command -v mpirun >/dev/null; then
  [ "$(id -u)" -eq 0 ] && export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
  if SPRINDAVAL_MODULE='' mpirun --oversubscribe --bind-to none -np 2 "$root/usr/bin/sprindaval-mpi" render -q --preset 2 \
      --timing csv -o "$tmp/mpi.png" >/dev/null; then
    [ "$(head -c 8 "$tmp/mpi.png" | od -A n -t x1 | tr -d ' ')" = 89504e470d0a1a0a ] || fail "the unpacked sprindaval-mpi wrote no PNG"
  else
    fail "the unpacked sprindaval-mpi cannot render under mpirun"
  fi
fi
exit $status
