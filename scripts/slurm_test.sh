#!/usr/bin/env bash
# slurm_test.sh --plain PROGRAM --mpi PROGRAM --compare CHECKER --held MODULE --readme README [--only CASE...]
#
# sprindaval-mpi under a real Slurm cluster on one machine: a controller
# host "ctl" (munged and slurmctld) and five node hosts n1..n5 (one slurmd
# each), every host a network namespace with a host name of its own
# (unshare --uts) and one address on a bridge that lives in a namespace of
# its own. Nothing is added to the machine's own network namespace and no
# traffic leaves these namespaces. Everything the cluster writes (its
# configuration, munge key and socket, logs, spool, state, the jobs'
# folders, Open MPI's session folders) is under this run's temporary
# folder. Jobs are submitted as "nobody" from the controller host.
#
# The batch scripts are the README's own (its Slurm section's "#!/bin/sh"
# blocks, taken from README at run time), so the two cannot drift. Every
# case is compared with the plain program's local render (pixels, through
# CHECKER). The failure cases act at a known point of the run, never after
# a fixed delay: worker node 2 (rank 2 alone, through a wrapper that the
# job's PATH finds first in place of the program) runs the holding test
# module (MODULE, tests/fixture_held_module.cpp: the real renderer, held
# after 60 lines until the run is stopped), so the job cannot complete
# however slow the machine is to act; the link of its host is slowed, so
# that its stripes are on the way; the action comes once it says it is
# held and the master's progress output shows more lines painted than the
# other workers own (its first stripe is in). A failing job must end within its --timeout plus
# the README's margin, the master's last line must name exactly the node
# that failed, and nothing of the job may be left on any host.
#
# Prints "cluster: slurm ..." summary lines. Exit 0 when every case passed,
# 1 otherwise, 77 (with one line saying why) when this machine cannot make
# network namespaces or has no Slurm. Removes every namespace, process and
# file it made when it ends, also on failure or interrupt, and the
# leftovers of an earlier run of it that was killed (scripts/lib/netns.sh).
set -uo pipefail
# shellcheck source=scripts/master_line.sh
. "$(dirname "$0")/master_line.sh"
# shellcheck source=scripts/lib/netns.sh
. "$(dirname "$0")/lib/netns.sh"
label='cluster: slurm'

readme=''
read_options "slurm_test.sh --plain PROGRAM --mpi PROGRAM --compare CHECKER --held MODULE --readme README [--only CASE...]" \
  readme=readme -- "$@"

nodes=(n1 n2 n3 n4 n5)
hosts=(ctl "${nodes[@]}")
address() { case $1 in ctl) echo 10.250.16.10 ;; *) echo "10.250.16.$((10 + ${1#n}))" ;; esac; }
timeout_s=${SLURM_TEST_TIMEOUT:-10}  # the failure cases' --timeout: the launcher, not the master, ends a job whose node died

# --- preconditions -----------------------------------------------------------
need_root
need_tools "iproute2, util-linux, openmpi-bin" ip tc unshare setpriv mpirun
need_tools "slurmctld slurmd slurm-client munge" slurmctld slurmd slurmstepd sbatch scontrol scancel munged
need_built
[ -r "$readme" ] || { echo "slurm_test.sh: cannot read $readme" >&2; exit 2; }

# The README's Slurm batch scripts: the "#!/bin/sh" code blocks of its
# Slurm section, in order.
readme_scripts=$(awk '
  /^### Slurm$/ { inside = 1; next }
  inside && /^##/ { inside = 0 }
  inside && /^```/ { if (block) { block = 0; if (text ~ /^#!\/bin\/sh\n/) { printf "%s%c", text, 0 } } else { block = 1; text = "" } next }
  inside && block { text = text $0 "\n" }' "$readme" | tr '\0' '\036')
script_with() { # the README script that holds WORD
  local s
  while IFS= read -r -d $'\036' s; do case $s in *"$1"*) printf '%s' "$s"; return 0 ;; esac; done <<<"$readme_scripts"$'\036'
  return 1
}
mpirun_script=$(script_with 'mpirun ') || { echo "slurm_test.sh: the README's Slurm section has no batch script with mpirun" >&2; exit 1; }
srun_script=$(script_with 'srun ') || { echo "slurm_test.sh: the README's Slurm section has no batch script with srun" >&2; exit 1; }

up_s='' finished='' current_case=''
on_cleanup() {
  [ -n "$up_s" ] && [ -z "$finished" ] && echo "$label FAIL: the test ended early (exit $1, last case ${current_case:-none})"
  [ -n "$up_s" ] && echo "$label down: every process, namespace and file gone in $2 s"
}
netns_start sprsl sprindaval-slurm
chmod 755 "$work"  # the jobs run as nobody
netns_network "${hosts[@]}"

# --- the cluster -------------------------------------------------------------
conf=$work/etc/slurm.conf
mkdir -p "$work/etc" "$work/munge/run" "$work/state" "$work/jobs" "$work/ompi"
chmod 755 "$work/munge" "$work/munge/run" "$work/etc" "$work/jobs"
chmod 1777 "$work/ompi"
for h in "${nodes[@]}"; do mkdir -p "$work/$h/spool" "$work/$h/tmp"; chmod 1777 "$work/$h/tmp"; done
head -c 1024 /dev/urandom >"$work/munge/key"
chmod 600 "$work/munge/key"
munge_socket=$work/munge/run/munge.socket
{
  echo "ClusterName=sprindaval"
  echo "SlurmctldHost=ctl($(address ctl))"
  echo "SlurmUser=root"
  echo "AuthType=auth/munge"
  echo "AuthInfo=socket=$munge_socket"
  echo "CredType=cred/munge"
  echo "StateSaveLocation=$work/state"
  echo "SlurmdSpoolDir=$work/%n/spool"
  echo "SlurmctldPidFile=$work/slurmctld.pid"
  echo "SlurmdPidFile=$work/%n/slurmd.pid"
  echo "SlurmctldLogFile=$work/slurmctld.log"
  echo "SlurmdLogFile=$work/%n/slurmd.log"
  echo "TmpFS=$work/%n/tmp"
  echo "ProctrackType=proctrack/linuxproc"
  echo "TaskPlugin=task/none"
  echo "JobAcctGatherType=jobacct_gather/none"
  echo "JobCompType=jobcomp/none"
  echo "AccountingStorageType=accounting_storage/none"
  echo "SelectType=select/cons_tres"
  echo "SelectTypeParameters=CR_CPU"
  echo "MpiDefault=none"
  echo "SlurmdParameters=config_overrides"
  echo "SlurmdTimeout=10"
  echo "KillWait=5"
  echo "ReturnToService=2"
  for h in "${nodes[@]}"; do echo "NodeName=$h NodeAddr=$(address "$h") CPUs=32 State=UNKNOWN"; done
  echo "PartitionName=all Nodes=ALL Default=YES MaxTime=INFINITE State=UP"
} >"$conf"
# ip netns exec mounts a /sys of its own, without cgroups: the v1 plugin
# loads lazily and nothing in use asks it for anything.
echo "CgroupPlugin=cgroup/v1" >"$work/etc/cgroup.conf"
export SLURM_CONF=$conf

up_start=$(date +%s.%N)
on_host ctl munged --force --socket="$munge_socket" --key-file="$work/munge/key" --pid-file="$work/munge/munged.pid" \
  --log-file="$work/munge/munged.log" --seed-file="$work/munge/seed" </dev/null >"$work/munge/out" 2>&1 ||
  { echo "slurm_test.sh: munged did not start: $(cat "$work/munge/out" "$work/munge/munged.log" 2>/dev/null)" >&2; exit 1; }
(on_host ctl slurmctld -D -f "$conf" </dev/null >"$work/slurmctld.out" 2>&1 &)
for h in "${nodes[@]}"; do
  (on_host "$h" slurmd -D -N "$h" -f "$conf" </dev/null >"$work/$h/slurmd.out" 2>&1 &)
done
on_ctl() { on_host ctl "$@"; }
as_nobody() { on_host ctl setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
# Every node idle, as the controller says.
all_idle() { [ "$(on_ctl sinfo -h -N -o '%N %t' 2>/dev/null | awk '$2 == "idle"' | wc -l)" -eq ${#nodes[@]} ]; }
poll_until 60 0.05 all_idle || {
  echo "slurm_test.sh: the cluster did not come up in 60 s: $(on_ctl sinfo -N 2>&1 | tr '\n' ' ')" >&2
  tail -n 20 "$work/slurmctld.log" "$work"/n*/slurmd.log "$work/slurmctld.out" "$work"/n*/slurmd.out >&2 2>/dev/null
  exit 1
}
up_s=$(seconds_since "$up_start")
echo "cluster: slurm up: controller and ${#nodes[@]} nodes idle in $up_s s"

export OMPI_MCA_mpi_yield_when_idle=1 OMPI_MCA_btl_vader_single_copy_mechanism=none
export OMPI_MCA_orte_tmpdir_base=$work/ompi NO_COLOR=1
unset SPRINDAVAL_KERNEL SPRINDAVAL_MODULE SPRINDAVAL_FIXTURE_HOLD_AFTER OMPI_ALLOW_RUN_AS_ROOT OMPI_ALLOW_RUN_AS_ROOT_CONFIRM
export PATH=$(dirname "$mpi"):$PATH

# The failure cases' program: a wrapper named as the program, first on
# their jobs' PATH, so the README's script runs it unchanged. Rank 2
# (worker node 2; the launcher gives each rank its OMPI_COMM_WORLD_RANK)
# gets the holding module and its hold point, every other rank runs the
# real program as it is. exec keeps the process (its pid, its parent: the
# launcher whose CPUs the worker counts).
held_path=$work/held
mkdir -p "$held_path"
cat >"$held_path/sprindaval-mpi" <<EOF
#!/bin/sh
if [ "\${OMPI_COMM_WORLD_RANK:-}" = 2 ]; then
  SPRINDAVAL_MODULE='$held' SPRINDAVAL_FIXTURE_HOLD_AFTER=60
  export SPRINDAVAL_MODULE SPRINDAVAL_FIXTURE_HOLD_AFTER
fi
exec '$mpi' "\$@"
EOF
chmod 755 "$held_path" "$held_path/sprindaval-mpi"

# A slow link on host H, its stripes arriving one by one, seconds apart.
slow_link() { shape_link "$1" "$2"; small_send_buffers "$1"; }
fast_link() { unshape_link "$1"; usual_send_buffers "$1"; }

# --- one job -----------------------------------------------------------------
# submit CASE SCRIPT: sbatch as nobody from the controller; the job's folder
# $work/jobs/CASE holds the script, its standard output and error and the
# image. Sets job_id, job_dir and job_start.
job_id='' job_dir='' job_start=''
submit() {
  job_dir=$work/jobs/$1
  mkdir -p "$job_dir"
  printf '%s' "$2" >"$job_dir/job.sh"
  chown -R nobody:nogroup "$job_dir"
  job_start=$(now)
  job_id=$(HOME=$job_dir as_nobody sbatch --parsable --job-name="$1" --chdir="$job_dir" \
    --output="$job_dir/stdout" --error="$job_dir/stderr" "$job_dir/job.sh" 2>"$job_dir/sbatch.err")
  job_id=${job_id%%;*}
  [ -n "$job_id" ] || { fail "$1: sbatch failed: $(cat "$job_dir/sbatch.err")"; return 1; }
}

job_state() { on_ctl scontrol show job "$job_id" -o 2>/dev/null | grep -o 'JobState=[A-Z_]*' | cut -d= -f2; }

# wait_job LIMIT: until the job has ended (its batch script is over: the
# state is no longer pending or running), LIMIT seconds at most, then until
# Slurm has its final state (after a node died, Slurm holds the job
# COMPLETING until the node is back or marked down); sets job_ended and
# job_final (COMPLETED, FAILED, ...; "RUNNING" and the like when it had to
# be cancelled). When the job ends, ON_END runs (if set). scontrol is
# polled: sbatch --wait polls at 2 to 10 s.
job_final='' job_ended='' on_end=''
wait_job() {
  local limit=$1 start state
  start=$(now)
  job_ended=''
  for (( ; ; )); do
    state=$(job_state)
    case $state in
      PENDING | CONFIGURING | RUNNING | "") ;;
      *) [ -z "$job_ended" ] && { job_ended=$(now); [ -n "$on_end" ] && $on_end; } ;;
    esac
    case $state in
      COMPLETED | FAILED | CANCELLED | TIMEOUT | NODE_FAIL | OUT_OF_MEMORY | BOOT_FAIL | DEADLINE | PREEMPTED) break ;;
    esac
    if [ -z "$job_ended" ]; then
      less_than "$(seconds_since "$start")" "$limit" || { on_ctl scancel "$job_id" 2>/dev/null; job_ended=$(now); break; }
    else
      less_than "$(seconds_since "$job_ended")" 90 || break
    fi
    sleep 0.1
  done
  job_final=$state
}

job_alive() { case $(job_state) in PENDING | CONFIGURING | RUNNING | COMPLETING | "") return 0 ;; *) return 1 ;; esac; }

describe() {
  printf -- '--- job %s: %s\n--- stdout\n%s\n--- stderr\n%s\n' "$job_id" "$job_final" "$(cat "$job_dir/stdout" 2>/dev/null)" \
    "$(lines_of "$job_dir/stderr" | grep -v '^\[')"
}

# The band count of each worker node, from the timing table: "5 5 5 ...".
bands_per_node() {
  awk '$1 == "band" { n[$2]++; if ($2 > top) top = $2 } END { for (i = 1; i <= top; i++) printf "%s%d", (i > 1 ? " " : ""), n[i] }' "$job_dir/stdout"
}

# The processes of a job left on the nodes: all but slurmd.
job_leftovers() {
  local h pid left=''
  for h in "${nodes[@]}"; do
    for pid in $(ns_pids "$run-$h"); do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = slurmd ] || left+=" $h:$(cat "/proc/$pid/comm" 2>/dev/null)"
    done
  done
  echo "${left# }"
}
# nothing_left CASE: no process of the job on any node within gone_within
# seconds of its end; sets gone_after.
gone_after=''
nothing_left() {
  local left
  for (( ; ; )); do
    left=$(job_leftovers)
    [ -z "$left" ] && { gone_after=$(seconds_since "$job_ended"); return 0; }
    less_than "$(seconds_since "$job_ended")" "$gone_within" || break
    sleep 0.1
  done
  fail "$1: processes left $gone_within s after the job's end: $left"
  gone_after=-
  return 1
}

# Until every node is idle again (the previous job's nodes are released a
# little after it ends), 60 s at most.
nodes_idle() {
  poll_until 60 0.1 all_idle && return 0
  fail "nodes not idle after 60 s: $(on_ctl sinfo -h -N -o '%N %t' | tr '\n' ' ')"
  return 1
}

# --- the reference -----------------------------------------------------------
reference=$work/local-1.png
"$plain" render --preset 1 -q -o "$reference" >/dev/null || { echo "slurm_test.sh: the local render failed" >&2; exit 1; }

# --- cases -------------------------------------------------------------------
# good_job CASE SCRIPT WHAT: a job that must complete with the local
# render's pixels, every worker with bands and at most 15 in all.
good_job() {
  local c=$1 script=$2 what=$3 bands total
  last_bands=''
  wanted "$c" || return 0
  current_case=$c
  nodes_idle || return
  submit "$c" "$script" || return
  wait_job 120
  if [ "$job_final" != COMPLETED ]; then fail "$c: job $job_final"$'\n'"$(describe)"; nothing_left "$c"; return; fi
  local ok=1
  same_image "$c" "$job_dir/p1.png" || ok=0
  bands=$(bands_per_node)
  total=$(tr ' ' '\n' <<<"$bands" | awk '{ t += $1 } END { print t + 0 }')
  if [ "$(wc -w <<<"$bands")" -ne $((${#nodes[@]} - 1)) ] || grep -qw 0 <<<"$bands" || [ "$total" -gt 15 ]; then
    fail "$c: bands per worker '$bands' (every one of $((${#nodes[@]} - 1)) with some, at most 15 in all)"$'\n'"$(describe)"
    ok=0
  fi
  nothing_left "$c" || ok=0
  local render
  render=$(grep -o 'render [0-9.]* ms' "$job_dir/stderr" | head -n 1)
  [ "$ok" = 1 ] && echo "cluster: slurm ok $c: $what: the local render's pixels, bands $bands, ${render:-no render time}, COMPLETED $(span "$job_start" "$job_ended") s after sbatch, nothing left $gone_after s later"
  last_bands=$bands
}

good_job mpirun "$mpirun_script" "the README's mpirun script"
good_job srun "$srun_script" "the README's srun script"

# The CPUs host H's slurmd may run on (its Cpus_allowed_list counted). The
# launcher of a job's ranks there (Open MPI's daemon, started by the step
# daemon) has the same: the task plugin is none, so Slurm binds nothing.
slurmd_cpus() {
  local pid
  for pid in $(ns_pids "$run-$1"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = slurmd ] || continue
    awk '$1 == "Cpus_allowed_list:" { n = split($2, r, ","); t = 0
      for (i = 1; i <= n; i++) { if (split(r[i], e, "-") == 2) t += e[2] - e[1] + 1; else t++ } print t; exit }' "/proc/$pid/status"
    return 0
  done
  return 1
}

# The README's mpirun script as it was, without --bind-to none: Open MPI
# binds each rank to one core, each worker offers one band, and the master
# says which workers did so because of their binding when their launcher
# has more than one CPU (pinned to one, a worker has all its launcher has,
# and no note is the right answer).
if wanted bound; then
  launcher_cpus=$(slurmd_cpus n2)
  good_job bound "$(sed 's/ --bind-to none//' <<<"$mpirun_script")" "mpirun without --bind-to none"
  if wanted bound && [ "${last_bands:-}" = "1 1 1 1" ]; then
    note=$(lines_of "$job_dir/stderr" | grep -E 'bound to .*CPUs? (its|their) launcher has' | head -n 1)
    if [ -z "$launcher_cpus" ]; then
      fail "bound: no slurmd on n2 to count its launcher's CPUs"
    elif [ "$launcher_cpus" -gt 1 ]; then
      if [ "$(nodes_named "$note")" = "1 2 3 4" ] && grep -q "are bound to 1 of the $launcher_cpus CPUs their launcher has" <<<"$note"; then
        echo "cluster: slurm ok bound: the launchers have $launcher_cpus CPUs, so a note; the master's note: '$note'"
      else
        fail "bound: the master's note does not name worker nodes 1 to 4 as bound to 1 of the $launcher_cpus CPUs: '$note'"$'\n'"$(describe)"
      fi
    elif [ -z "$note" ]; then
      echo "cluster: slurm ok bound: the launchers have 1 CPU, so no note (every worker has all of its launcher's CPUs)"
    else
      fail "bound: the launchers have 1 CPU, yet the master notes: '$note'"$'\n'"$(describe)"
    fi
  else
    fail "bound: bands '${last_bands:-}' without --bind-to none, not one band each"$'\n'"$(describe)"
  fi
fi

# The README's mpirun script with OPTIONS added to the program's.
mpirun_with() { sed "/sprindaval-mpi render/ s|\$| $*|" <<<"$mpirun_script"; }

# The host whose worker rank is RANK (its environment says so), or nothing.
host_of_rank() {
  local h pid
  for h in "${nodes[@]}"; do
    for pid in $(ns_pids "$run-$h"); do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sprindaval-mpi ] || continue
      tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "OMPI_COMM_WORLD_RANK=$1" && { echo "$h"; return 0; }
    done
  done
  return 1
}

# failure_case CASE WHAT ACTION STATE NAMED: the README's mpirun script
# with 4 workers x 1 band (worker node 2, on n3, owns stripes 1, 5, 9 and
# 13: 200 lines, and holds after 60: its first stripe is sent, its second
# never completes) and --timeout $timeout_s (the launcher, not the master,
# ends the job; the held worker's keepalives go on), n3's link slowed to
# 4 Mbit/s; ACTION runs once node 2 is held and more than the other
# workers' 550 lines are painted (one of node 2's stripes is in, three are
# not). The job must end in STATE within the
# timeout plus the README's margin, leave no image and no process, and the
# master's last line must name exactly the nodes NAMED ("" for none).
# ACTION may set acted_at, the moment of action, when that is not its call.
# With batch_minutes set, the job's Slurm time limit (the script's --time)
# is that many minutes.
slow_host=n3 batch_minutes=
failure_case() {
  local c=$1 what=$2 action=$3 state=$4 named=$5 acted_at t ok=1 line
  wanted "$c" || return 0
  current_case=$c
  nodes_idle || return
  slow_link "$slow_host" 4mbit
  local script
  script=$(mpirun_with --bands 1 --timeout "$timeout_s" --progress)
  [ -n "$batch_minutes" ] && script=$(sed "/^#SBATCH/ s/--time=[0-9:]*/--time=$batch_minutes/" <<<"$script")
  PATH=$held_path:$PATH submit "$c" "$script" || { fast_link "$slow_host"; return; }
  # Worker node 2's host, as soon as its rank runs (before the point of
  # action, so that acting is not delayed by the look-up).
  local rank_host='' start
  start=$(now)
  while [ -z "$rank_host" ] && less_than "$(seconds_since "$start")" 60; do
    rank_host=$(host_of_rank 2) && break
    case $(job_state) in PENDING | CONFIGURING | RUNNING | "") ;; *) break ;; esac
    sleep 0.02
  done
  if [ "$rank_host" != "$slow_host" ]; then
    fail "$c: worker node 2 runs on '$rank_host', not on $slow_host (there: $(for pid in $(ns_pids "$run-$slow_host"); do
      cat "/proc/$pid/comm" 2>/dev/null; done | tr '\n' ' '))"$'\n'"$(describe)"
    on_ctl scancel "$job_id"
    wait_job 60
    fast_link "$slow_host"
    return
  fi
  if ! wait_held 550 60; then
    on_ctl scancel "$job_id"
    wait_job 60
    fail "$c: the run did not reach the point of action (node 2 held, more than 550 lines painted)"$'\n'"$(describe)"
    fast_link "$slow_host"
    return
  fi
  acted_at=$(now)
  $action
  wait_job $((timeout_s + ends_within + 30))
  t=$(span "$acted_at" "$job_ended")
  fast_link "$slow_host"
  [ "$job_final" = "$state" ] || { fail "$c: job $job_final, not $state, $t s after the $what"$'\n'"$(describe)"; ok=0; }
  ended_in_promise "$c" "$what" "$t" || ok=0
  line=$(master_last_line "$job_dir/stderr")
  names_exactly "$line" "$named" ||
    { fail "$c: the master's last line names nodes '$(nodes_named "$line")' (blames '$(nodes_blamed "$line")'), not '$named': '$line'"$'\n'"$(describe)"; ok=0; }
  [ -e "$job_dir/p1.png" ] && { fail "$c: an image was written"; ok=0; }
  ls -A "$job_dir" | grep -q '^\.' && { fail "$c: temporary files left: $(ls -A "$job_dir" | grep '^\.' | tr '\n' ' ')"; ok=0; }
  nothing_left "$c" || ok=0
  [ -n "${SLURM_TEST_VERBOSE:-}" ] && describe
  [ "$ok" = 1 ] && echo "cluster: slurm ok $c: job $job_final $t s after the $what; the master's last line: '$line'; nothing left $gone_after s later"
}

scancel_job() { on_ctl scancel "$job_id"; }
# Node n3 dies: its slurmd, step daemon, Open MPI daemon and rank at once.
# Its slurmd is started again afterwards (the node returns to service).
kill_node() {
  kill_in "$run-$slow_host"
  killed_node=$slow_host
}
killed_node=''
restart_node() {
  [ -n "$killed_node" ] || return 0
  (on_host "$killed_node" slurmd -D -N "$killed_node" -f "$conf" </dev/null >>"$work/$killed_node/slurmd.out" 2>&1 &)
  killed_node=''
}

failure_case scancel "scancel" scancel_job CANCELLED ""
on_end=restart_node
failure_case node "death of node $slow_host (slurmd, step daemon, orted and rank)" kill_node FAILED 2
on_end=''
restart_node

# Slurm's time limit ends the job (a long case: Slurm's limits are whole
# minutes, checked about every 30 s; it runs when named, `--only time`).
# The held worker keeps the job running until then, and the master's
# --timeout is longer than the wait, so that only Slurm ends it; the moment
# of action is the controller's "Time limit exhausted" for it, when Slurm
# signals the job's processes (SIGTERM, SIGKILL after KillWait): the job
# ends within the promise for a node run stopped by a signal (--timeout
# plus 30 s), in state TIMEOUT, and no node is blamed.
limit_logged() { grep -q "Time limit exhausted for JobId=$job_id\b" "$work/slurmctld.log" || ! job_alive; }
time_limit() {
  local limit=$((60 * batch_minutes + 120))  # a hang guard: the limit, then four of Slurm's checks
  poll_until "$limit" 0.1 limit_logged
  acted_at=$(now)
  if grep -q "Time limit exhausted for JobId=$job_id\b" "$work/slurmctld.log"; then
    echo "$label time: Slurm applied the limit of $batch_minutes min $(span "$job_start" "$acted_at") s after sbatch"
  else
    fail "time: no \"Time limit exhausted\" for job $job_id in slurmctld's log $(span "$job_start" "$acted_at") s after sbatch"
  fi
}
if named time; then
  batch_minutes=1 timeout_s=150
  failure_case time "time limit" time_limit TIMEOUT ""
  batch_minutes='' timeout_s=${SLURM_TEST_TIMEOUT:-10}
fi

finished=1
if [ "$failures" -gt 0 ]; then
  echo "cluster: slurm: $failures checks failed"
  exit 1
fi
echo "cluster: slurm: every case passed"
