#!/usr/bin/env bash
# `cmake --install` with DESTDIR, to a prefix of the usual kind and to one of a user's choosing,
# puts every file in its usual place under that prefix and nothing anywhere else: the programs,
# their man pages, the desktop entries and the icons they name, boardctl's bash completion, the
# udev rule, the AppStream metadata and the package's documents.
#
#   install_test.sh BUILD_DIR PROGRAM...
set -euo pipefail
build=$1
shift
programs=("$@" demo-board-panels)
fail() { echo "FAIL: $*" >&2; exit 1; }

destdir=$(mktemp -d)
trap 'rm -rf "$destdir"' EXIT

for prefix in /usr /opt/demo-board; do
  root=$destdir/$prefix
  DESTDIR=$destdir cmake --install "$build" --prefix "$prefix" >/dev/null

  expected=(
    lib/udev/rules.d/70-demo-board.rules
    share/applications/{pyrola,ketrel,trend,demo-board-virtual}.desktop
    share/pixmaps/{pyrola,ketrel,trend}.xpm
    share/metainfo/invalid.demo_board.panels.metainfo.xml
    share/doc/demo-board-panels/{copyright,changelog.gz}
    share/bash-completion/completions/boardctl
  )
  for program in "${programs[@]}"; do
    expected+=("bin/$program" "share/man/man1/$program.1.gz")
  done
  landed=$(cd "$destdir" && find . ! -type d | sed 's|^\./||' | sort)
  wanted=$(printf "${prefix#/}/%s\n" "${expected[@]}" | sort)
  [[ $landed == "$wanted" ]] ||
    fail "$prefix: what landed differs from what belongs there (< missing, > extra):"$'\n'"$(
      diff <(echo "$wanted") <(echo "$landed") | grep '^[<>]')"

  for program in "${programs[@]}"; do
    [[ -x $root/bin/$program ]] || fail "$prefix: bin/$program is not executable"
    gzip -t "$root/share/man/man1/$program.1.gz" || fail "$prefix: $program's man page is no gzip"
  done
  # What the entries and the metadata name is installed beside them.
  for entry in "$root"/share/applications/*.desktop; do
    exec_line=$(sed -n 's/^Exec=//p' "$entry")
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [[ -x $root/bin/${exec_line%% *} ]] || fail "$prefix: $entry runs $exec_line, not installed"
    [[ -f $root/share/pixmaps/$icon.xpm ]] || fail "$prefix: $entry shows $icon, not installed"
  done
  for launchable in $(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' \
    "$root/share/metainfo/invalid.demo_board.panels.metainfo.xml"); do
    [[ -f $root/share/applications/$launchable ]] || fail "$prefix: metadata names $launchable"
  done
  rm -rf "${destdir:?}"/*
  echo "$prefix: ${#expected[@]} files in their places"
done
echo PASS
