#!/usr/bin/env bash
# cluster_test.sh --plain PROGRAM --mpi PROGRAM --compare CHECKER --held MODULE [--mpirun LAUNCHER] [--only CASE...]
#
# sprindaval-mpi on a simulated five-machine cluster: five hosts h0..h4, each
# a network namespace with a host name of its own (unshare --uts) and one
# address on a bridge that lives in a sixth namespace. Nothing is added to
# the machine's own network namespace and no traffic leaves these
# namespaces. mpirun runs on h0 and starts its daemons on the other hosts
# through a launch agent that enters the host's namespace (in place of ssh);
# the ranks talk over TCP only, on the bridge's subnet.
#
# Every case is checked against the plain program's local render (pixels,
# through CHECKER) and the csv timing rows. The failure cases act at a known
# point of the run, never after a fixed delay: worker h2 runs the holding
# test module (MODULE, tests/fixture_held_module.cpp: the real renderer,
# held after 60 lines until the run is stopped), so the run cannot complete
# however slow the machine is to act, and its link is slowed with a
# token-bucket filter, so that its stripes are on the way; the action comes
# once h2 says it is held and the master's progress output shows more
# lines painted than the other workers own (h2's first stripe is in). In each of them the launcher must return non-zero within what
# the README promises (the job's --timeout plus 30 s; the measured time is
# printed beside it), the master must name the lost node and its missing
# bands, no image and no temporary file may be left, and no process of the
# job may remain on any host 30 s later (on the cut host: 30 s after its
# link is back). Only a job that ends outside those bounds fails them: how
# long a case took is a measurement, printed, never a limit.
#
# The hosts' namespaces get net.ipv4.tcp_retries2=3 (a per-namespace
# setting; the machine's own stays as it is): with Linux's default the
# launcher's kill order to a daemon behind a cut link sits in TCP
# retransmission for many minutes and mpirun does not return.
#
# Prints "cluster: ..." summary lines, among them the render times of
# preset 1 (medians) on the cluster, on one host and with one slow link.
# Exit 0 when every case passed, 1 otherwise, 77 (with one line saying why)
# when this machine cannot make network namespaces. Removes every namespace,
# link and process it made when it ends, also on failure or interrupt, and
# the leftovers of an earlier run of it that was killed (scripts/lib/netns.sh).
set -uo pipefail
# shellcheck source=scripts/master_line.sh
. "$(dirname "$0")/master_line.sh"
# shellcheck source=scripts/lib/netns.sh
. "$(dirname "$0")/lib/netns.sh"
label=cluster:

launcher=mpirun
read_options "cluster_test.sh --plain PROGRAM --mpi PROGRAM --compare CHECKER --held MODULE [--mpirun LAUNCHER] [--only CASE...]" \
  mpirun=launcher -- "$@"

hosts=(h0 h1 h2 h3 h4)
subnet=10.250.15.0/24
address() { echo "10.250.15.$((10 + ${1#h}))"; }
timeout_s=10                 # the failure cases' --timeout: a healthy h2 is never silent that long
hung_after=120               # a job or wait that has not ended then is hung (no case takes a tenth of it)

# --- preconditions -----------------------------------------------------------
need_root
need_tools "iproute2, util-linux, openmpi-bin" ip tc unshare "$launcher"
need_built

netns_start sprcl sprindaval-cluster
netns_network "${hosts[@]}"

# The launch agent: mpirun calls it as ssh, "agent HOST COMMAND...", with the
# command as words for a remote shell.
cat >"$work/agent" <<EOF
#!/bin/sh
host=\$1
shift
exec ip netns exec "$run-\$host" unshare --uts /bin/sh -c 'hostname "\$0" && eval "\$1"' "\$host" "\$*"
EOF
chmod +x "$work/agent"
for h in "${hosts[@]}"; do echo "$h slots=1"; done >"$work/hostfile"

export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_mpi_yield_when_idle=1 OMPI_MCA_btl_vader_single_copy_mechanism=none
export NO_COLOR=1
unset SPRINDAVAL_KERNEL
cluster_flags=(--hostfile "$work/hostfile" --map-by node --bind-to none
               --mca plm_rsh_agent "$work/agent"
               --mca btl tcp,self --mca btl_tcp_if_include "$subnet" --mca oob_tcp_if_include "$subnet")

# --- one job -----------------------------------------------------------------
# start_job CASE ARGS...: mpirun ARGS on h0, in the background; its output
# in $work/CASE/{out,err}, its image $work/CASE/out/image.png.
job_pid='' job_dir='' job_start=''
start_job() {
  job_dir=$work/$1
  shift
  mkdir -p "$job_dir/out"
  job_start=$(now)
  (cd "$job_dir/out" && exec ip netns exec "$run-h0" unshare --uts /bin/sh -c 'hostname h0 && exec "$@"' h0 \
    "$launcher" "$@" </dev/null >"$job_dir/stdout" 2>"$job_dir/stderr") &
  job_pid=$!
}

# wait_job LIMIT: waits up to LIMIT seconds for the launcher; sets job_rc
# (124 when it had to be killed) and job_ended (its end time).
job_rc=0 job_ended=''
job_alive() { kill -0 "$job_pid" 2>/dev/null; }
job_over() { ! job_alive; }
wait_job() {
  poll_until "$1" 0.05 job_over
  job_ended=$(now)
  if kill -0 "$job_pid" 2>/dev/null; then
    kill_job
    wait "$job_pid" 2>/dev/null
    job_rc=124
  else
    wait "$job_pid"
    job_rc=$?
  fi
}

# Ends every process on every host (after a failed check).
kill_job() { kill_in "${hosts[@]/#/$run-}"; }

# The pid of the rank process on host H.
rank_pid() {
  local pid
  for pid in $(ns_pids "$run-$1"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sprindaval-mpi ] && { echo "$pid"; return 0; }
  done
  return 1
}

# processes_gone CASE WITHIN HOST...: every process on the hosts ends within
# WITHIN seconds; sets gone_after to how long it took.
gone_after='' left=''
# no_process_on HOST...: true when none of the hosts has a process; sets
# left to those that have.
no_process_on() {
  local h
  left=''
  for h in "$@"; do [ -n "$(ns_pids "$run-$h")" ] && left+=" $h"; done
  [ -z "$left" ]
}
processes_gone() {
  local c=$1 within=$2 start h
  shift 2
  start=$(now)
  poll_until "$within" 0.05 no_process_on "$@" && { gone_after=$(seconds_since "$start"); return 0; }
  fail "$c: processes left on$left after $within s: $(for h in $left; do commands_in "$run-$h"; echo -n ' '; done)"
  for h in $left; do kill_in "$run-$h"; done
  gone_after=-
  return 1
}

describe() { printf -- '--- exit %s\n--- stdout\n%s\n--- stderr\n%s\n' "$job_rc" "$(cat "$job_dir/stdout")" "$(tr '\r' '\n' <"$job_dir/stderr" | grep -v '^\[' )"; }

# band_rows CASE COUNTS...: the csv timing rows are, per worker node 1..W,
# COUNTS[node] band rows with indices 0.., then one elapsed row per node.
band_rows() {
  local c=$1 expected='' node=1 k count
  shift
  for count in "$@"; do
    for ((k = 0; k < count; k++)); do expected+="band,$node,$k"$'\n'; done
    node=$((node + 1))
  done
  for ((node = 1; node <= $#; node++)); do expected+="elapsed,$node,"$'\n'; done
  local got
  got=$(tail -n +2 "$job_dir/stdout" | grep -E '^(band|elapsed),' | cut -d, -f1-3)$'\n'
  [ "$got" = "$expected" ] || fail "$c: timing rows $(echo "$got" | tr '\n' ' ') instead of $(echo "$expected" | tr '\n' ' ')"
}

# The master's "render N ms" of the job's summary line.
render_ms() { grep -o 'render [0-9.]* ms' "$job_dir/stderr" | head -n 1 | tr -dc '0-9.'; }

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# --- the reference -----------------------------------------------------------
reference=$work/local-1.png
"$plain" render --preset 1 -q -o "$reference" >/dev/null || { echo "cluster_test.sh: the local render failed" >&2; exit 1; }
render_args=(render --preset 1 -o image.png --timing csv)

# --- cases -------------------------------------------------------------------
# Mixed band counts: one program per host, each with its own --bands.
if wanted mixed; then
  start_job mixed "${cluster_flags[@]}" -np 1 "$mpi" "${render_args[@]}" --timeout 20 \
    : -np 1 "$mpi" "${render_args[@]}" --bands 2 : -np 1 "$mpi" "${render_args[@]}" --bands 1 \
    : -np 1 "$mpi" "${render_args[@]}" --bands 4 : -np 1 "$mpi" "${render_args[@]}" --bands 3
  wait_job "$hung_after"
  if [ "$job_rc" -ne 0 ]; then fail "mixed: exit $job_rc"$'\n'"$(describe)"; else
    same_image mixed "$job_dir/out/image.png" && band_rows mixed 2 1 4 3 && echo "cluster: ok mixed: 1 master + 4 workers with 2, 1, 4, 3 bands: the local render's pixels in $(span "$job_start" "$job_ended") s"
  fi
  processes_gone mixed "$gone_within" "${hosts[@]}"
fi

# A slow link: h2 sends at 2 Mbit/s (its 750 KB take about 3 s).
if wanted slow; then
  shape_link h2 2mbit
  start_job slow "${cluster_flags[@]}" -np 5 "$mpi" "${render_args[@]}" --bands 3 --timeout 20
  wait_job "$hung_after"
  if [ "$job_rc" -ne 0 ]; then fail "slow: exit $job_rc"$'\n'"$(describe)"; else
    same_image slow "$job_dir/out/image.png" && band_rows slow 3 3 3 3 && echo "cluster: ok slow: h2 at 2 Mbit/s: the local render's pixels in $(span "$job_start" "$job_ended") s"
  fi
  processes_gone slow "$gone_within" "${hosts[@]}"
  unshape_link h2
fi

# A far worker: h4 behind a link that delays every packet 50 ms +- 10 ms
# each way (vde_switch and wirefilter: this kernel may lack netem). h4's
# bridge port moves to a bridge of its own with tap A, vde_switch hubs A,
# wirefilter joins the switch to tap B on the cluster's bridge.
far_link() {
  local dir=$work/far
  mkdir -p "$dir"
  ip -n "$bridge_ns" tuntap add dev fara mode tap && ip -n "$bridge_ns" tuntap add dev farb mode tap || return 1
  ip -n "$bridge_ns" link add brfar type bridge || return 1
  ip -n "$bridge_ns" link set h4 nomaster
  ip -n "$bridge_ns" link set h4 master brfar
  ip -n "$bridge_ns" link set fara master brfar
  ip -n "$bridge_ns" link set farb master br0
  for l in brfar fara farb; do ip -n "$bridge_ns" link set "$l" up; done
  ip netns exec "$bridge_ns" vde_switch --daemon --hub --tap fara --sock "$dir/switch" </dev/null >"$dir/switch.log" 2>&1 || return 1
  # wirefilter ends when its standard input does: a pipe that stays open.
  ip netns exec "$bridge_ns" setsid -f sh -c "sleep infinity | wirefilter -v '$dir/switch:tap://farb' -d 50+10" \
    </dev/null >"$dir/wirefilter.log" 2>&1
}
near_link() {
  # Only the far link's processes run in the bridge's namespace.
  kill_in "$bridge_ns"
  ip -n "$bridge_ns" link del brfar 2>/dev/null
  ip -n "$bridge_ns" link del fara 2>/dev/null
  ip -n "$bridge_ns" link del farb 2>/dev/null
  ip -n "$bridge_ns" link set h4 master br0 2>/dev/null
}
# The round trip from h0 to h4 in ms (ping's average of 5), or "-".
round_trip() { on_host h0 ping -q -c 5 -i 0.2 "$(address h4)" 2>/dev/null | awk -F/ '/^rtt|^round-trip/ { printf "%.0f", $5; ok = 1 } END { if (!ok) print "-" }'; }
if wanted far; then
  if ! command -v vde_switch >/dev/null 2>&1 || ! command -v wirefilter >/dev/null 2>&1; then
    echo "cluster: far skipped: vde_switch or wirefilter is missing (Debian: vde2)"
  elif ! far_link; then
    fail "far: the delayed link could not be made: $(cat "$work/far/switch.log" "$work/far/wirefilter.log" 2>/dev/null)"
    near_link
  else
    rtt=$(round_trip)  # measured under the load of the moment
    start_job far "${cluster_flags[@]}" -np 5 "$mpi" "${render_args[@]}" --bands 3 --timeout 20
    wait_job "$hung_after"
    if [ "$job_rc" -ne 0 ]; then fail "far: exit $job_rc"$'\n'"$(describe)"; else
      # The far worker's own compute time (its elapsed row) against the
      # master's render phase: the link's delays show apart from compute.
      far_s=$(grep '^elapsed,4,' "$job_dir/stdout" | awk -F, '{ print $NF }')
      ms=$(render_ms)
      if same_image far "$job_dir/out/image.png" && band_rows far 3 3 3 3; then
        if [ -n "$far_s" ] && [ -n "$ms" ] && awk -v c="$far_s" -v r="$ms" 'BEGIN { exit !(r >= 1000 * c + 50) }'; then
          echo "cluster: ok far: h4 behind 50 ms +- 10 ms each way (ping round trip $rtt ms): the local render's pixels;" \
            "render $ms ms at the master, h4's own compute $(awk -v c="$far_s" 'BEGIN { printf "%.1f", 1000 * c }') ms"
        else
          fail "far: render ${ms:-?} ms at the master is not h4's compute ${far_s:-?} s plus one way's 50 ms"$'\n'"$(describe)"
        fi
      fi
    fi
    processes_gone far "$gone_within" "${hosts[@]}"
    near_link
  fi
fi

# failure_case CASE WHAT ACTION EXPECT...: 4 workers x 1 band (node 2 owns
# stripes 1, 5, 9 and 13: 200 lines, and holds after 60: its first stripe
# is sent, its second never completes), h2 slowed to 4 Mbit/s (half a second
# a stripe on the link) with small socket buffers; --timeout is 10 s, so
# that the ranks of a loaded machine (one CPU for all five: 2 s was seen to
# pass without a message) never trip it before the action, which comes
# within moments of the hold; ACTION runs once h2 is held and more than the other workers' 550 lines
# are painted (h2's first stripe is in, three are not); EXPECT are texts
# the master's standard error must hold.
failure_case() {
  local c=$1 what=$2 action=$3 acted_at t
  shift 3
  wanted "$c" || return 0
  shape_link h2 4mbit
  small_send_buffers h2
  local job_args=("${render_args[@]}" --bands 1 --timeout "$timeout_s" --progress)
  start_job "$c" "${cluster_flags[@]}" -np 2 "$mpi" "${job_args[@]}" \
    : -np 1 -x SPRINDAVAL_FIXTURE_HOLD_AFTER=60 "$mpi" --module "$held" "${job_args[@]}" : -np 2 "$mpi" "${job_args[@]}"
  if ! wait_held 550 "$hung_after"; then
    wait_job "$hung_after"
    fail "$c: the run did not reach the point of action (h2 held, more than 550 lines painted)"$'\n'"$(describe)"
    unshape_link h2
    kill_job
    return
  fi
  acted_at=$(now)
  $action
  [ -n "${CLUSTER_VERBOSE:-}" ] && echo "acted at painted $(painted)"
  wait_job "$hung_after"
  t=$(span "$acted_at" "$job_ended")
  local ok=1
  if [ "$job_rc" -eq 0 ] || [ "$job_rc" -eq 124 ]; then fail "$c: exit $job_rc after $t s"$'\n'"$(describe)"; ok=0; fi
  ended_in_promise "$c" "$what" "$t" || ok=0
  local text
  local found
  for text in "$@"; do
    # "A || B": either text will do.
    found=0
    while IFS= read -r alternative; do
      grep -qF -- "$alternative" "$job_dir/stderr" && found=1
    done < <(printf '%s\n' "$text" | sed 's/ || /\n/g')
    [ "$found" = 1 ] || { fail "$c: standard error lacks '$text'"$'\n'"$(describe)"; ok=0; }
  done
  # The master's last line names the failed worker node and no other.
  if [ -n "${failed_node:-}" ]; then
    local line
    line=$(master_last_line "$job_dir/stderr")
    # No line at all: Open MPI ended the master first (see the killed case);
    # then the launcher must have named that rank.
    if [ -z "$line" ] && grep -qF "process rank $failed_node with PID" "$job_dir/stderr"; then :; else
    names_exactly "$line" "$failed_node" ||
      { fail "$c: the master's last line names nodes '$(nodes_named "$line")', not $failed_node: '$line'"$'\n'"$(describe)"; ok=0; }
    fi
  fi
  [ -z "$(ls -A "$job_dir/out")" ] || { fail "$c: files left: $(ls -A "$job_dir/out" | tr '\n' ' ')"; ok=0; }
  local reachable=() h
  for h in "${hosts[@]}"; do [ "$h" = "${cut_host:-}" ] || reachable+=("$h"); done
  local gone healed=''
  processes_gone "$c" "$gone_within" "${reachable[@]}" || ok=0
  gone=$gone_after
  if [ -n "${cut_host:-}" ]; then
    # While still cut off: its worker ends itself once it has heard nothing
    # from the master for --timeout; say whether its daemon went too.
    local before
    before=$(commands_in "$run-$cut_host")
    ip -n "$bridge_ns" link set "$cut_host" up
    processes_gone "$c" "$gone_within" "$cut_host" || ok=0
    healed="$gone_after s after its link came back (left while cut off: ${before:-nothing})"
    cut_host=''
  fi
  unshape_link h2
  [ -n "${CLUSTER_VERBOSE:-}" ] && describe
  [ "$ok" = 1 ] && echo "cluster: ok $c: mpirun returned $job_rc $t s after the $what ($(promise_text)); no process left $gone s later (promise: $gone_within s)${healed:+; on the cut host $healed}"
}

cut_host=''
cut_h2() {
  cut_host=h2
  ip -n "$bridge_ns" link set h2 down
}
kill_h2() { kill -KILL "$(rank_pid h2)"; }
stop_h2() { kill -STOP "$(rank_pid h2)"; }
kill_master() {
  local pid
  for pid in $(ns_pids "$run-h0"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sprindaval-mpi ] && kill -KILL "$pid"
  done
}

failed_node=2
failure_case cut "cut of h2's link" cut_h2 "bands whose final stripe never came: node 2 band" "node 2"
# A killed worker is named by the master, or, where Open MPI's TCP layer
# ends the master first (it tries to reach the dead rank; seen with one CPU
# for the five ranks), by the launcher.
failure_case killed "SIGKILL of h2's worker" kill_h2 \
  "bands whose final stripe never came: node 2 band || process rank 2 with PID" 
failure_case stopped "SIGSTOP of h2's worker" stop_h2 "no message from the worker nodes for $timeout_s s; bands whose final stripe never came: node 2 band" \
  "worker node 2 did not answer the end of the job"
# The master itself: it says nothing more, the launcher names it.
failed_node=''
failure_case master "SIGKILL of the master" kill_master "process rank 0" "exited on signal 9"

# --- measurement -------------------------------------------------------------
# Render time of preset 1 (the master's "render" phase), medians of five:
# 4 workers x 3 bands on the cluster, the same five ranks on h0 alone, and
# the cluster with h2's link at 100 Mbit/s.
# measure CASE MPIRUN-ARGS...: sets measured to the median.
measured=''
measure() {
  local c=$1 i ms
  shift
  : >"$work/$c.ms"
  for i in 1 2 3 4 5; do
    start_job "$c-$i" "$@" "$mpi" render --preset 1 -o image.png --bands 3 --timeout 20
    wait_job "$hung_after"
    ms=$(render_ms)
    if [ "$job_rc" -ne 0 ] || [ -z "$ms" ]; then fail "$c: exit $job_rc"$'\n'"$(describe)"; break; fi
    same_image "$c" "$job_dir/out/image.png" || break
    echo "$ms" >>"$work/$c.ms"
  done
  measured=$(median <"$work/$c.ms")
}
if wanted measure; then
  measure cluster "${cluster_flags[@]}" -np 5
  cluster_ms=$measured
  measure one-host --host h0:5 --bind-to none -np 5
  one_ms=$measured
  shape_link h2 100mbit
  measure slow-link "${cluster_flags[@]}" -np 5
  slow_ms=$measured
  unshape_link h2
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
  echo "cluster: render time of preset 1, 4 workers x 3 bands, medians of 5: cluster $cluster_ms ms, one host $one_ms ms" \
    "(cluster/one host $(ratio "$cluster_ms" "$one_ms")), h2 at 100 Mbit/s $slow_ms ms (against the cluster $(ratio "$slow_ms" "$cluster_ms"))"
fi

if [ "$failures" -gt 0 ]; then
  echo "cluster: $failures checks failed"
  exit 1
fi
echo "cluster: every case passed"
