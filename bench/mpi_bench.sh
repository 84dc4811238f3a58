#!/usr/bin/env bash
# Builds Release in build-bench/ and measures the MPI transport; every
# round runs each variant once, alternating, and medians over the rounds
# are printed with their ratio (the machine is shared: read the ratios).
#
#   traffic  3 workers x T threads each sending N stripes (50 progress
#            messages, then a 250,032-byte band result): through the
#            transport's one communication thread, against every thread
#            calling MPI_Send itself (MPI_THREAD_MULTIPLE);
#   idle     CPU of an idle rank: the transport's backoff wait, against a
#            rank blocked in MPI_Recv;
#   render   sprindaval-mpi with 3 worker ranks of B bands, against the
#            plain program's in-process nodes B,B,B (render time from the
#            summary line).
#
# bench/mpi_bench.sh [ROUNDS [T N [B [PRESET]]]]   defaults: 9 rounds, 4 100, 4, 1
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-9}
threads=${2:-4}
stripes=${3:-100}
bands=${4:-4}
preset=${5:-1}
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DSPRINDAVAL_BUILD_BENCH=ON
bin="$root/build-bench/bin"
[ -x "$bin/mpi_transport_bench" ] || { echo "mpi_bench: no MPI in this build" >&2; exit 1; }

# This machine's launcher settings (as in the tests): more ranks and threads
# than cores, no single-copy shared memory in containers, and Open MPI's
# refusal to run as root lifted when the bench runs as root.
export OMPI_MCA_mpi_yield_when_idle=1 OMPI_MCA_btl_vader_single_copy_mechanism=none
if [ "$(id -u)" -eq 0 ]; then export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1; fi
launch=(mpirun --oversubscribe --bind-to none)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

for ((r = 0; r < rounds; ++r)); do
  "${launch[@]}" -np 4 "$bin/mpi_transport_bench" queue "$threads" "$stripes" | awk '{ print $2 }' >>"$tmp/queue"
  "${launch[@]}" -np 4 "$bin/mpi_transport_bench" direct "$threads" "$stripes" | awk '{ print $2 }' >>"$tmp/direct"
done
q=$(median <"$tmp/queue")
d=$(median <"$tmp/direct")
echo "traffic: 3 workers x $threads threads x $stripes stripes, median of $rounds"
echo "  communication thread  $q s"
echo "  MPI_Send per thread   $d s"
echo "  ratio                 $(ratio "$q" "$d")"

"${launch[@]}" -np 3 "$bin/mpi_transport_bench" idle 3 | awk '{ print $4 }' >"$tmp/idle"
"${launch[@]}" -np 3 "$bin/mpi_transport_bench" idle-blocking 3 | awk '{ print $4 }' >"$tmp/blocking"
echo "idle rank, 3 s: CPU in % of one core (median over the ranks)"
echo "  communication thread  $(median <"$tmp/idle")"
echo "  blocking MPI_Recv     $(median <"$tmp/blocking")"

nodes=$bands,$bands,$bands
for ((r = 0; r < rounds; ++r)); do
  "${launch[@]}" -np 4 "$bin/sprindaval-mpi" render --preset "$preset" --bands "$bands" -o "$tmp/m.png" 2>&1 >/dev/null |
    sed -n 's/.*render \([0-9.]*\) ms.*/\1/p' >>"$tmp/mpi"
  "$bin/sprindaval" render --preset "$preset" --nodes "$nodes" -o "$tmp/n.png" 2>&1 >/dev/null |
    sed -n 's/.*render \([0-9.]*\) ms.*/\1/p' >>"$tmp/inproc"
done
m=$(median <"$tmp/mpi")
n=$(median <"$tmp/inproc")
echo "render: preset $preset, 3 worker nodes x $bands bands, median of $rounds"
echo "  sprindaval-mpi        $m ms"
echo "  in-process nodes      $n ms"
echo "  ratio                 $(ratio "$m" "$n")"
