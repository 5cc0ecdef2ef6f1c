#!/bin/sh
# Two hosts on one machine: network namespaces joined by a bridge, each
# running its ranks through `ip netns exec` as mpirun's launch agent, so
# that the ranks of every job talk over TCP between the namespaces. Runs
# the MPI byte-identity jobs (processes_test's MpiJob suite) there.
#
# usage: mpi_hosts_test.sh PROCESSES_TEST_BINARY
# Exit 77 (skipped) when not root or namespaces cannot be made. Only
# addresses of 198.18.0.0/24 are used, and only inside the test's own
# namespaces; the bridge lives in a namespace of its own too, so nothing
# of the machine's network is touched. Everything is removed at the end.
set -eu
tests=$1

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "network namespaces need root"
command -v ip >/dev/null || skip "no ip (iproute2)"

tag=lkm$$
switch=${tag}s
hosts="${tag}a ${tag}b"
work=$(mktemp -d)
cleanup() {
  for ns in $hosts $switch; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

ip netns add "$switch" 2>/dev/null || skip "cannot create network namespaces here"
ip -n "$switch" link add br0 type bridge || skip "no bridge in a namespace"
ip -n "$switch" link set br0 up
n=0
for host in $hosts; do
  n=$((n + 1))
  ip netns add "$host"
  ip -n "$switch" link add "p$n" type veth peer name "e$n"
  ip -n "$switch" link set "e$n" netns "$host"
  ip -n "$switch" link set "p$n" master br0 up
  ip -n "$host" addr add "198.18.0.$n/24" dev "e$n"
  ip -n "$host" link set "e$n" up
  ip -n "$host" link set lo up
done

# The launch agent: mpirun runs `agent HOST COMMAND...` for each host.
# Every host gets a temporary folder of its own, as separate machines
# would: Open MPI keeps its session files there under the machine's name,
# which the namespaces share.
cat >"$work/agent" <<AGENT
#!/bin/sh
host=\$1; shift
mkdir -p "$work/tmp-\$host"
exec ip netns exec "\$host" env TMPDIR="$work/tmp-\$host" sh -c "\$*"
AGENT
chmod +x "$work/agent"

set -- $hosts
first=$1
second=$2
# mpirun itself runs in the first namespace; ranks go round the two hosts.
mkdir -p "$work/tmp-mpirun"
export LKM_TEST_MPIRUN_WRAP="ip netns exec $first env TMPDIR=$work/tmp-mpirun"
export LKM_TEST_MPIRUN_OPTIONS="--host $first:3,$second:3 --map-by node --mca plm_rsh_agent $work/agent --mca btl tcp,self --mca btl_tcp_if_include 198.18.0.0/24 --mca oob_tcp_if_include 198.18.0.0/24"
"$tests" --gtest_filter='Programs/MpiJob.*' --gtest_brief=1
