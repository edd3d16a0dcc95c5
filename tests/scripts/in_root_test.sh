#!/usr/bin/env bash
# scripts/in-root ends every process started in the root, including those that left their parent,
# whether the command ends by itself (failing, as a test step does) or in-root is sent TERM or
# KILL; its exit code is the command's; afterwards nothing is mounted in the root, which a plain
# rm can delete. The root here is a static busybox.
#
#   in_root_test.sh IN_ROOT
set -euo pipefail
in_root=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || { echo "SKIP: needs root"; exit 77; }
busybox=$(command -v busybox) || { echo "SKIP: no busybox"; exit 77; }
ldd "$busybox" >/dev/null 2>&1 && { echo "SKIP: busybox is not static"; exit 77; }

work=$(mktemp -d)
runner=
# A failed check ends what it started too (in-root's namespace goes with it), so that nothing
# keeps running once the root's files are gone.
trap 'if [[ -n $runner ]]; then kill -KILL "$runner" 2>/dev/null || true; fi
  wait
  rm -rf --one-file-system "$work"' EXIT

# The processes whose root is the folder, told by its device and inode: the path /proc shows for
# a root in another mount namespace depends on where this script itself runs (a chroot, say).
in_folder() {
  local p folder
  folder=$(stat -c %d:%i "$1")
  for p in /proc/[0-9]*; do
    [[ $(stat -L -c %d:%i "$p/root" 2>/dev/null) == "$folder" ]] && echo "${p#/proc/}"
  done
  return 0
}

# how the run ends | its exit code
cases=(
  "by itself|3"
  "TERM|143"
  "KILL|137"
)
for case in "${cases[@]}"; do
  IFS='|' read -r ending expected <<<"$case"
  root=$work/root
  mkdir -p "$root"/{bin,proc,sys,dev,tmp,mnt}
  cp "$busybox" "$root/bin/busybox"
  for applet in sh sleep setsid mount touch; do ln -s busybox "$root/bin/$applet"; done

  # A process that leaves its parent and a mount, then the step fails or waits to be ended.
  "$in_root" "$root" /bin/sh -c '
    setsid sleep 300 &
    mount -t tmpfs tmpfs /mnt
    touch /tmp/ready
    if [ "$1" = "by itself" ]; then
      while [ ! -e /tmp/go ]; do sleep 0.1; done
      exit 3
    fi
    sleep 300' in-root-test "$ending" &
  runner=$!
  for _ in $(seq 100); do [[ -e $root/tmp/ready ]] && break; sleep 0.1; done
  [[ -e $root/tmp/ready ]] || fail "$ending: the command did not start"
  [[ -n $(in_folder "$root") ]] || fail "$ending: no process seen in the root"
  if [[ $ending == "by itself" ]]; then touch "$root/tmp/go"; else kill -"$ending" "$runner"; fi

  for _ in $(seq 100); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$runner" 2>/dev/null && fail "$ending: in-root still runs after 10 s"
  status=0
  { wait "$runner"; } 2>/dev/null || status=$?
  runner=
  ((status == expected)) || fail "$ending: exit $status, not $expected"
  for _ in $(seq 50); do [[ -z $(in_folder "$root") ]] && break; sleep 0.1; done
  left=$(in_folder "$root")
  [[ -z $left ]] || fail "$ending: processes left in the root: $left"
  grep -q " $root" /proc/self/mountinfo && fail "$ending: something is mounted in the root"
  rm -r "$root" || fail "$ending: the root cannot be deleted"
  echo "$ending: exit $status, nothing left"
done
echo PASS
