# shellcheck shell=bash
# shellcheck disable=SC2154,SC2034  # label, job_dir, reference, compare come from the sourcing script, which uses gone_within
# Sourced by the cluster tests (scripts/cluster_test.sh, scripts/slurm_test.sh):
# hosts as network namespaces on one bridge, the clean-up that removes all a
# run made, and the helpers that wait for a job and check the README's
# promise about its end.
#
# The sourcing script sets, before it calls anything here:
#   label    the head of its summary lines ("cluster:", "cluster: slurm"):
#            "$label ok ...", "$label FAIL ...", "$label skipped: ..."
#   address  a function: the IPv4 address of host H on the /24 subnet
# and, for the job helpers, job_dir (the current job's folder) and the
# function job_alive (true while the current job runs).
#
# What a run makes is named after its process id: namespaces FAMILY-PID-NAME
# (the bridge's FAMILY-PID-br), the folder $tmp/FOLDER-PID.XXXXXX. A run
# that was killed before it could clean up is found by that id, its owner
# being gone, and its leftovers are removed by the next run of the same
# test. Nothing is added to the machine's own network namespace.

tmp=${TMPDIR:-/tmp}
work='' run='' bridge_ns=''
failures=0

skip() {
  echo "$label skipped: $*"
  exit 77
}
fail() {
  echo "$label FAIL $*"
  failures=$((failures + 1))
}
# wanted CASE: CASE runs (every case does when none is named); named CASE:
# it was named (a long case that runs only when asked for).
named() {
  local c
  for c in "${only[@]}"; do [ "$c" = "$1" ] && return 0; done
  return 1
}
wanted() { [ ${#only[@]} -eq 0 ] || named "$1"; }

# --- the command line and the machine ------------------------------------------
# read_options USAGE [OPTION=VARIABLE...] -- ARG...: the tests' own options
# --plain PROGRAM, --mpi PROGRAM, --compare CHECKER, --held MODULE (into
# plain, mpi, compare, held), each --OPTION VALUE named (into VARIABLE) and
# --only CASE... (the rest, into only). Every variable that is still empty
# after them is a missing option: exit 2 with "usage: USAGE".
read_options() {
  local usage=$1 extra=() pair name
  shift
  while [ "$1" != -- ]; do extra+=("$1"); shift; done
  shift
  plain='' mpi='' compare='' held=''
  only=()
  while [ $# -gt 0 ]; do
    case $1 in
      --plain) plain=$2; shift 2 ;;
      --mpi) mpi=$2; shift 2 ;;
      --compare) compare=$2; shift 2 ;;
      --held) held=$2; shift 2 ;;
      --only) shift; only=("$@"); break ;;
      *)
        name=''
        for pair in "${extra[@]}"; do [ "--${pair%%=*}" = "$1" ] && name=${pair#*=}; done
        [ -n "$name" ] && [ $# -ge 2 ] || { echo "${0##*/}: unknown argument $1" >&2; exit 2; }
        printf -v "$name" '%s' "$2"
        shift 2 ;;
    esac
  done
  for name in plain mpi compare held "${extra[@]#*=}"; do
    [ -n "${!name}" ] || { echo "usage: $usage" >&2; exit 2; }
  done
}

# need_root: skips (exit 77) unless this runs as root.
need_root() { [ "$(id -u)" = 0 ] || skip "network namespaces need root (CI runs as root)"; }
# need_tools PACKAGES TOOL...: skips unless every TOOL is found; PACKAGES
# are the Debian packages that bring them.
need_tools() {
  local packages=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing (Debian: $packages)"
  done
}
# need_built: the programs and the module of the options exist (exit 2
# otherwise) and are named by absolute paths (the jobs run in folders of
# their own).
need_built() {
  local program
  for program in "$plain" "$mpi" "$compare"; do
    [ -x "$program" ] || { echo "${0##*/}: $program is not built" >&2; exit 2; }
  done
  [ -f "$held" ] || { echo "${0##*/}: $held is not built" >&2; exit 2; }
  plain=$(realpath "$plain") mpi=$(realpath "$mpi") compare=$(realpath "$compare") held=$(realpath "$held")
}

# --- time ----------------------------------------------------------------------
now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
span() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
# less_than A B: A < B as decimals.
less_than() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

# poll_until LIMIT STEP COMMAND...: runs COMMAND every STEP seconds until it
# succeeds (true) or LIMIT seconds have passed (false). LIMIT is a hang
# guard, never a bound on how long the work may take.
poll_until() {
  local limit=$1 step=$2 start
  shift 2
  start=$(now)
  for (( ; ; )); do
    "$@" && return 0
    less_than "$(seconds_since "$start")" "$limit" || return 1
    sleep "$step"
  done
}

# --- processes and clean-up ----------------------------------------------------
# The pids of every process in the network namespaces NS..., found by the
# namespaces' inodes in one pass over /proc (`ip netns pids` alone once
# missed a step daemon that was forking).
ns_pids() {
  local inodes='' ns
  for ns in "$@"; do inodes+=" $(stat -L -c %i "/run/netns/$ns" 2>/dev/null)"; done
  stat -L -c '%i %n' /proc/[0-9]*/ns/net 2>/dev/null |
    awk -v want="$inodes" 'BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) keep[w[i]] = 1 }
      $1 in keep { split($2, p, "/"); print p[3] }'
}
# kill_in NS...: SIGKILL to every process in the namespaces, three passes
# (one that was forking during a pass is caught by the next).
kill_in() {
  local pass pid
  for pass in 1 2 3; do
    : "$pass"
    for pid in $(ns_pids "$@"); do kill -KILL "$pid" 2>/dev/null; done
  done
}
# remove_all NS...: ends every process in the namespaces (the tests' own:
# nothing else runs there) and removes them; their veths go with them, the
# bridge with its namespace.
remove_all() {
  [ $# -gt 0 ] || return 0
  kill_in "$@"
  local ns
  for ns in "$@"; do ip netns del "$ns" 2>/dev/null; done
}
# The comm names of the processes in namespace NS, on one line.
commands_in() { ns_pids "$1" | xargs -r ps -o comm= -p | sort | tr '\n' ' ' | sed 's/ $//'; }

# The clean-up, on every exit: every namespace of this run (with its
# processes) and the work folder. The sourcing script may define
# on_cleanup CODE SECONDS, called after it with the exit code and the time
# the removal took.
netns_cleanup() {
  local code=$? down_start
  trap - EXIT INT TERM HUP
  down_start=$(now)
  # shellcheck disable=SC2046  # one namespace name a word
  remove_all $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$run-")
  [ -n "$work" ] && rm -rf "$work"
  if declare -F on_cleanup >/dev/null; then on_cleanup "$code" "$(seconds_since "$down_start")"; fi
}

# netns_start FAMILY FOLDER: this run's names ($run, $bridge_ns), the
# clean-up on exit and on SIGINT, SIGTERM and SIGHUP (exit 130, 143, 129),
# the leftovers of killed earlier runs removed, and $work, a new folder.
netns_start() {
  local family=$1 folder=$2 ns owner dir stale=()
  run=$family-$$
  bridge_ns=$run-br
  trap netns_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$family-[0-9]*-"); do
    owner=${ns#"$family"-}
    owner=${owner%%-*}
    kill -0 "$owner" 2>/dev/null || stale+=("$ns")
  done
  remove_all "${stale[@]}"
  for dir in "$tmp/$folder"-*; do
    owner=${dir##*/"$folder"-}
    owner=${owner%%.*}
    [ -d "$dir" ] && ! kill -0 "$owner" 2>/dev/null && rm -rf "$dir"
  done
  work=$(mktemp -d "$tmp/$folder-$$.XXXXXX")
}

# --- the network ---------------------------------------------------------------
# netns_network HOST...: a bridge br0 in namespace $bridge_ns and one
# namespace $run-HOST a host, its eth0 at $(address HOST)/24 on the bridge
# (the bridge's end of the veth is named HOST), lo up. Skips (exit 77)
# where namespaces or bridges cannot be made.
#
# The hosts get net.ipv4.tcp_retries2=3 (a per-namespace setting; the
# machine's own stays as it is): with Linux's default (15 retries) a kill
# order to a host behind a dead link sits in TCP retransmission for many
# minutes and the launcher does not return.
netns_network() {
  local h ns
  ip netns add "$bridge_ns" 2>/dev/null || skip "cannot create a network namespace here (a container without CAP_SYS_ADMIN?)"
  ip -n "$bridge_ns" link add br0 type bridge || skip "cannot create a bridge in a network namespace"
  ip -n "$bridge_ns" link set br0 up
  for h in "$@"; do
    ns=$run-$h
    ip netns add "$ns" || { echo "${0##*/}: cannot create namespace $ns" >&2; exit 1; }
    # Both ends made in place: nothing passes through this namespace.
    ip link add eth0 netns "$ns" type veth peer name "$h" netns "$bridge_ns" || exit 1
    ip -n "$bridge_ns" link set "$h" master br0 up
    ip -n "$ns" addr add "$(address "$h")/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -q -w net.ipv4.tcp_retries2=3
  done
}

# Runs a command on host H (its namespace, its host name).
on_host() {
  local h=$1
  shift
  ip netns exec "$run-$h" unshare --uts /bin/sh -c 'hostname "$0" && exec "$@"' "$h" "$@"
}

# A token-bucket filter on what host H sends, with a queue of 50 ms, and
# its removal.
shape_link() { ip netns exec "$run-$1" tc qdisc replace dev eth0 root tbf rate "$2" burst 32kbit latency 50ms; }
unshape_link() { ip netns exec "$run-$1" tc qdisc del dev eth0 root 2>/dev/null || true; }
# Small socket send buffers on host H: what its ranks have handed to TCP
# but not sent is less than a stripe, so a held rank stops its stripes and
# a slow link delivers them one by one; and Linux's usual sizes back.
small_send_buffers() { ip netns exec "$run-$1" sysctl -q -w net.ipv4.tcp_wmem="4096 16384 65536"; }
usual_send_buffers() { ip netns exec "$run-$1" sysctl -q -w net.ipv4.tcp_wmem="4096 16384 4194304"; }

# --- the current job -----------------------------------------------------------
# The number of lines painted in the master's latest progress output.
painted() {
  { tr '\r' '\n' <"$job_dir/stderr"; } 2>/dev/null | grep -o '^\[[0-9]*/750\]' | tail -n 1 | tr -dc '0-9/' | cut -d/ -f1
}
# held_past LOW: the holding test module has said it is held and more than
# LOW lines are painted.
held_past() {
  local p
  p=$(painted)
  [ -n "$p" ] && [ "$p" -gt "$1" ] && grep -q 'fixture: held after' "$job_dir/stderr" 2>/dev/null
}
# wait_held LOW LIMIT: until held_past LOW (true), or the job has ended or
# LIMIT seconds (a hang guard) have passed (false).
wait_held() {
  local low=$1 limit=$2 start
  start=$(now)
  while job_alive && less_than "$(seconds_since "$start")" "$limit"; do
    held_past "$low" && return 0
    sleep 0.02
  done
  return 1
}

# same_image CASE IMAGE: IMAGE has the pixels of the local render $reference
# (through the checker $compare).
same_image() {
  local why
  if ! why=$("$compare" "$reference" "$2" 2>&1); then
    fail "$1: the image differs from the local render: $why"
    return 1
  fi
}

# --- the README's promise ------------------------------------------------------
# A failure (a lost, killed or stopped node, a cut link, a killed master, a
# cancelled job) ends the job within its --timeout plus ends_within seconds,
# and every process of the job is gone gone_within seconds after that.
ends_within=30
gone_within=30
# ended_in_promise CASE WHAT SECONDS: the job ended SECONDS after WHAT
# happened; true within the promise for --timeout $timeout_s, a FAIL that
# prints the measurement beside the promise otherwise.
ended_in_promise() {
  less_than "$3" $((timeout_s + ends_within)) && return 0
  fail "$1: the job ended $3 s after the $2 (the promise: at most --timeout + $ends_within = $((timeout_s + ends_within)) s)"
  return 1
}
# What an ok line says of the promise.
promise_text() { echo "promise: within $((timeout_s + ends_within)) s"; }
