# Sourced by the cluster tests: reading what sprindaval-mpi's master said
# in a job's standard error.

# A log's lines: the progress line's carriage returns as line ends, its
# terminal controls (clear to the end of the line) gone.
lines_of() { { tr '\r' '\n' <"$1"; } 2>/dev/null | sed 's/\x1b\[[0-9;]*[A-Za-z]//g'; }

# master_last_line LOG: the master's last line, the last of its
# "sprindaval-mpi: " lines (the workers' begin "sprindaval-mpi: node N: ").
master_last_line() {
  lines_of "$1" | grep '^sprindaval-mpi: ' | grep -vE '^sprindaval-mpi: node [0-9]+: ' | tail -n 1
}

# The nodes a line of the master names ("node 2", "nodes 1, 3 and 4", "node 2
# band 0"), sorted; nodes_blamed: those named before its list of missing
# bands, but for those it says are "being ended by a signal" (a job the
# launcher or Slurm cancels: the workers' notice of it can reach the master
# before the master's own).
nodes_named() {
  grep -oE 'nodes? [0-9]+((, | and )[0-9]+)*' <<<"$1" | grep -oE '[0-9]+' | sort -nu | tr '\n' ' ' | sed 's/ $//'
}
nodes_blamed() {
  nodes_named "$(sed -E 's/; bands whose final stripe never came: .*//; s/nodes? [0-9]+((, | and )[0-9]+)* (is|are) being ended by a signal//' <<<"$1")"
}

# names_exactly LINE NODE: the line names node NODE and no other (as
# silent, lost or dead, or as the owner of missing bands); NODE empty: it
# blames none (bands a cancelled job never got may be named).
names_exactly() {
  if [ -n "$2" ]; then [ "$(nodes_named "$1")" = "$2" ]; else [ -z "$(nodes_blamed "$1")" ]; fi
}
