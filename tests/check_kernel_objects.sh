#!/usr/bin/env bash
# check_kernel_objects.sh OBJDUMP NM OBJECT...
# Checks the object code of the fractal engine:
# - no fused multiply-add anywhere (each product must be rounded on its own);
# - the AVX2 kernel object defines no weak or unique symbols: an inline
#   function compiled for AVX2 and merged by the linker could otherwise be
#   run on a CPU without AVX2;
# - no other object uses 256-bit registers (only the AVX2 kernel may).
set -euo pipefail
objdump=$1
nm=$2
shift 2
status=0
for object in "$@"; do
  listing=$("$objdump" -d --no-show-raw-insn "$object")
  if fma=$(grep -E '\sv?f(n)?m(add|sub)[a-z0-9]*\s' <<<"$listing" | head -5) && [ -n "$fma" ]; then
    echo "FAIL: fused multiply-add in $object:" >&2
    echo "$fma" >&2
    status=1
  fi
  case "$object" in
    *escape_avx2*)
      if weak=$("$nm" -C --defined-only "$object" | grep -E ' [WVu] ') && [ -n "$weak" ]; then
        echo "FAIL: weak or unique symbols in $object:" >&2
        echo "$weak" >&2
        status=1
      fi
      ;;
    *)
      if wide=$(grep -E '%ymm' <<<"$listing" | head -5) && [ -n "$wide" ]; then
        echo "FAIL: 256-bit instructions outside the AVX2 kernel, in $object:" >&2
        echo "$wide" >&2
        status=1
      fi
      ;;
  esac
done
[ "$status" -eq 0 ] && echo "checked $# objects: no FMA, AVX2 confined to its kernel"
exit "$status"
