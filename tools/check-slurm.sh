#!/bin/sh
# Runs a seeded simulation through a real Slurm scheduler and checks that it
# gives exactly the values of the same run in blocks in this session. Slurm
# (Debian's slurm-wlm, with munge) runs as a one-node cluster on this machine:
# munged, slurmctld and slurmd are started here with a minimal configuration
# in a temporary directory, and stopped at the end. Needs root (to install
# the packages and start the daemons). TARVENIX_LIB names the library holding
# the installed tarvenix (default .lib, installed first when missing). An R
# script given as argument runs instead of tools/check-slurm.R, with Slurm up
# and SLURM_CONF set (bench/distributed-runs.R uses this).
set -eu
cd "$(dirname "$0")/.."
lib=${TARVENIX_LIB:-.lib}
script=$(cd "$(dirname "${1:-tools/check-slurm.R}")" && pwd)/$(basename "${1:-tools/check-slurm.R}")

if [ "$(id -u)" != 0 ]; then
  echo "check-slurm: needs root to install and start Slurm" >&2
  exit 1
fi
if ! command -v slurmctld >/dev/null 2>&1 || ! command -v munged >/dev/null 2>&1 ||
   ! Rscript -e 'quit(status = !requireNamespace("future.batchtools", quietly = TRUE))' \
     >/dev/null 2>&1; then
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    slurm-wlm munge r-cran-future.batchtools r-cran-batchtools >/dev/null
fi
[ -d "$lib/tarvenix" ] || sh tools/install-package.sh "$lib" >/dev/null

work=$(mktemp -d /tmp/tarvenix-slurm.XXXXXX)
chmod 755 "$work"
pids=""
cleanup() {
  # Jobs first, so that no job step outlives the daemons.
  [ -f "$work/slurm.conf" ] && SLURM_CONF="$work/slurm.conf" scancel --full --user="$(id -un)" \
    2>/dev/null && sleep 1
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do
    for i in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# munge: the key made when the package was installed, or a new one; its own
# socket, so that a munged the machine may already run is left alone.
if [ ! -s /etc/munge/munge.key ]; then
  mkdir -p /etc/munge
  dd if=/dev/urandom of=/etc/munge/munge.key bs=1 count=128 2>/dev/null
fi
chown munge:munge /etc/munge/munge.key
chmod 400 /etc/munge/munge.key
mkdir -p "$work/munge"
chown munge:munge "$work/munge"
chmod 755 "$work/munge"
socket="$work/munge/munge.socket"
su -s /bin/sh munge -c "munged --socket=$socket --pid-file=$work/munge/munged.pid \
  --log-file=$work/munge/munged.log --seed-file=$work/munge/munged.seed"
for i in $(seq 1 20); do [ -s "$work/munge/munged.pid" ] && break; sleep 0.5; done
pids="$pids $(cat "$work/munge/munged.pid")"

# Slurm: one node, this machine as slurmd -C describes it, on ports of its own.
node=$(slurmd -C | head -1)
name=$(echo "$node" | sed -E 's/^NodeName=([^ ]+).*/\1/')
mkdir -p "$work/state" "$work/spool"
cat > "$work/slurm.conf" <<EOF
ClusterName=tarvenix
SlurmctldHost=$name(127.0.0.1)
SlurmctldPort=16817
SlurmdPort=16818
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
JobCompType=jobcomp/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
$node NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=check Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$work/slurm.conf"
# batchtools lists the user's jobs with squeue --user=$USER; unset (as under
# CI), every running job would look lost and its future expire.
USER=${USER:-$(id -un)}
export USER
slurmctld -D -i -f "$SLURM_CONF" > "$work/slurmctld.out" 2>&1 &
pids="$pids $!"
sleep 2
slurmd -D -f "$SLURM_CONF" -N "$name" > "$work/slurmd.out" 2>&1 &
pids="$pids $!"

state=""
for i in $(seq 1 60); do
  state=$(sinfo -h -N -o '%t' 2>>"$work/sinfo.err" | head -1 || true)
  [ "$state" = idle ] && break
  sleep 1
done
if [ "$state" != idle ]; then
  echo "check-slurm: the node did not become idle (state '$state')" >&2
  tail -n 20 "$work/sinfo.err" "$work/slurmctld.log" "$work/slurmd.log" \
    "$work/munge/munged.log" >&2 || true
  echo "check-slurm: FAILED"
  exit 1
fi
echo "check-slurm: $(sinfo -h -N -o '%N %t %c CPUs')"
# A first job through the whole path (sbatch, slurmd, the job's shell) before
# the R jobs are timed and waited for.
if ! timeout 120 sbatch --wait --output=/dev/null --wrap=true >/dev/null 2>&1; then
  echo "check-slurm: a trivial job did not run" >&2
  tail -n 20 "$work/slurmctld.log" "$work/slurmd.log" >&2 || true
  echo "check-slurm: FAILED"
  exit 1
fi

cd "$work"
if TARVENIX_LIB=$(cd "$OLDPWD" && cd "$lib" && pwd) \
   Rscript --vanilla "$script"; then
  echo "check-slurm: ok"
else
  tail -n 20 "$work/slurmctld.log" "$work/slurmd.log" >&2 || true
  echo "check-slurm: FAILED"
  exit 1
fi
