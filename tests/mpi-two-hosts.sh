#!/usr/bin/env bash
# quiravel-analyse as one MPI job across two hosts: two network namespaces on this machine, each
# with its own host name, joined by a veth pair, Open MPI's TCP transport between them and its
# launcher reaching the second host through `ip netns exec` instead of ssh. The job's stored
# results must equal one process' byte for byte.
#
#   tests/mpi-two-hosts.sh [BUILD_DIR]
#
# Needs root, iproute2 and util-linux (unshare); skips (exit 77) without them. The namespaces,
# the veth pair and /etc/netns/<namespace> are removed again at the end.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
analyse="$build/bin/quiravel-analyse"
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
for tool in ip unshare mpirun; do command -v "$tool" > /dev/null || skip "no $tool"; done
[ -x "$analyse" ] || skip "no $analyse"
ldd "$analyse" | grep -q libmpi || skip "quiravel-analyse is built without MPI"

tag="qm$$"
ns=("${tag}a" "${tag}b")
names=("quiravel-host-a" "quiravel-host-b")
# Addresses of the two test hosts, inside their own namespaces only.
addresses=("10.231.$(( $$ % 200 )).1" "10.231.$(( $$ % 200 )).2")
work="$(mktemp -d /tmp/quiravel-two-hosts.XXXXXX)"
cleanup() {
  for n in "${ns[@]}"; do
    ip netns pids "$n" 2> /dev/null | xargs -r kill -9 2> /dev/null
    ip netns del "$n" 2> /dev/null
    rm -rf "/etc/netns/$n"
  done
  rmdir /etc/netns 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "${ns[0]}" && ip netns add "${ns[1]}" || skip "cannot make network namespaces"
ip link add "${tag}x" type veth peer name "${tag}y" || skip "cannot make a veth pair"
ip link set "${tag}x" netns "${ns[0]}"
ip link set "${tag}y" netns "${ns[1]}"
for i in 0 1; do
  dev="${tag}x"; [ "$i" = 1 ] && dev="${tag}y"
  ip -n "${ns[$i]}" link set lo up
  ip -n "${ns[$i]}" link set "$dev" name eth0
  ip -n "${ns[$i]}" addr add "${addresses[$i]}/24" dev eth0
  ip -n "${ns[$i]}" link set eth0 up
  # `ip netns exec` puts these over /etc/hosts: each host finds the other by name.
  mkdir -p "/etc/netns/${ns[$i]}"
  printf '127.0.0.1 localhost\n%s %s\n%s %s\n' "${addresses[0]}" "${names[0]}" "${addresses[1]}" "${names[1]}" \
    > "/etc/netns/${ns[$i]}/hosts"
done

# What ssh does for the launcher: run the command on the named host, here in its namespace with
# its own host name.
cat > "$work/netns-rsh" << EOF
#!/usr/bin/env bash
host="\$1"; shift
case "\$host" in
  ${names[0]}|${addresses[0]}) n=${ns[0]}; name=${names[0]} ;;
  ${names[1]}|${addresses[1]}) n=${ns[1]}; name=${names[1]} ;;
  *) echo "netns-rsh: unknown host \$host" >&2; exit 255 ;;
esac
# As ssh does, the words make one command line for the shell there.
exec ip netns exec "\$n" unshare --uts sh -c 'hostname "\$1" && shift && eval "\$*"' sh "\$name" "\$@"
EOF
chmod +x "$work/netns-rsh"
printf '%s slots=2\n%s slots=2\n' "${names[0]}" "${names[1]}" > "$work/hosts"

project="$work/project"
"$build/bin/quiravel-make-ensemble" --out "$project" --runs 10 --frames 30 --size 12 12 12 > /dev/null
"$analyse" --settings "$project/project.xml" --quiet || { echo "FAILED: one process"; exit 1; }
mkdir "$work/alone" && mv "$project"/cluster.* "$work/alone/"

export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
# mpirun on the first host: 4 ranks, two per host, every message over TCP.
job() {
  ip netns exec "${ns[0]}" unshare --uts sh -c "hostname ${names[0]} && exec mpirun \
    --hostfile '$work/hosts' -n 4 --map-by node --bind-to none --display-map \
    --mca plm_rsh_agent '$work/netns-rsh' --mca plm_rsh_no_tree_spawn 1 \
    --mca btl tcp,self --mca btl_tcp_if_include eth0 --mca oob_tcp_if_include eth0 \
    --mca pml ob1 --mca osc ^ucx -x QUIRAVEL_MPI_TEST_FAULT \
    '$analyse' --settings '$project/project.xml' --threads 2"
}
start=$(date +%s.%N)
QUIRAVEL_MPI_TEST_FAULT= job > "$work/job.log" 2>&1
status=$?
end=$(date +%s.%N)
cat "$work/job.log"
[ "$status" -eq 0 ] || { echo "FAILED: the job across two hosts ended with $status"; exit 1; }
# Two ranks on each host, and what they sent went over the veth pair.
for name in "${names[@]}"; do
  grep -q "Data for node: $name" "$work/job.log" || { echo "FAILED: no rank ran on $name"; exit 1; }
done
sent=$(ip -n "${ns[1]}" -s link show eth0 | awk '/TX:/ {getline; print $1}')
[ "${sent:-0}" -gt 5000 ] || { echo "FAILED: only ${sent:-0} bytes left ${names[1]}"; exit 1; }
echo "${names[1]} sent $sent bytes to ${names[0]} over TCP"
for f in "$work/alone"/cluster.*; do
  cmp -s "$f" "$project/$(basename "$f")" || { echo "FAILED: $(basename "$f") differs from one process'"; exit 1; }
done
echo "two hosts, 4 ranks: stored results equal one process' byte for byte ($(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.2f", b - a}') s)"

# A rank on the second host dies: the job ends there too, with nothing stored.
rm -f "$project"/cluster.*
QUIRAVEL_MPI_TEST_FAULT="kill 1" job > "$work/fault.log" 2>&1
status=$?
if [ "$status" -eq 0 ] || ls "$project"/cluster.* > /dev/null 2>&1 || ! grep -q "exited on signal 9" "$work/fault.log"; then
  cat "$work/fault.log"
  echo "FAILED: a dead rank on the second host left the job ending with $status"
  exit 1
fi
echo "a rank killed on ${names[1]}: the job ended with $status and stored nothing"
