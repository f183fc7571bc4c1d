#!/bin/sh
# Runs a command in a control group: in_cgroup.sh GROUP_DIRECTORY COMMAND [ARGS...]. The group
# is a directory of cgroup v1's memory controller or of cgroup v2 (bench/run_bench.sh --limited
# makes them); the process joins it, then becomes the command.
group=$1
shift
echo $$ >"$group/cgroup.procs" || exit 125
exec "$@"
