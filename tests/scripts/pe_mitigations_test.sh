#!/usr/bin/env bash
# Each Windows program that ships keeps the system's exploit mitigations, read from its PE headers:
# ASLR (a dynamic base, relocations to move it with, and on 64-bit Windows high-entropy addresses)
# and DEP (NX compatible). mingw-w64's linker sets them by default; this keeps it so.
#
#   pe_mitigations_test.sh PROGRAM.exe...
set -euo pipefail
fail=0

# The unsigned little-endian number of SIZE bytes at OFFSET of FILE.
number() {
  local value=0 byte shift=0
  for byte in $(od -An -v -tu1 -j "$2" -N "$3" "$1"); do
    ((value |= byte << shift, shift += 8))
  done
  echo "$value"
}

for exe in "$@"; do
  name=$(basename "$exe")
  pe=0
  [[ $(head -c 2 "$exe") != MZ ]] || pe=$(number "$exe" 0x3c 4)
  if ((pe == 0)) || [[ $(od -An -c -j "$pe" -N 2 "$exe" 2>/dev/null | tr -d ' ') != PE ]]; then
    echo "$name: not a PE file"
    fail=1
    continue
  fi
  characteristics=$(number "$exe" $((pe + 22)) 2)
  optional=$((pe + 24))
  magic=$(number "$exe" "$optional" 2)
  dll_characteristics=$(number "$exe" $((optional + 70)) 2)
  case $magic in
    $((0x10b))) format=PE32 directories=$((optional + 96)) ;;
    $((0x20b))) format=PE32+ directories=$((optional + 112)) ;;
    *) echo "$name: unknown optional header $magic"; fail=1; continue ;;
  esac
  relocations=$(number "$exe" $((directories + 5 * 8 + 4)) 4)  # the base relocation table's size

  missing=()
  ((dll_characteristics & 0x40)) || missing+=("dynamic base")
  ((dll_characteristics & 0x100)) || missing+=("NX compatible")
  [[ $format == PE32 ]] || ((dll_characteristics & 0x20)) || missing+=("high-entropy addresses")
  ((!(characteristics & 0x1) && relocations > 0)) || missing+=("relocations")
  if ((${#missing[@]})); then
    echo "$name ($format): missing $(IFS=,; echo "${missing[*]}" | sed 's/,/, /g')"
    fail=1
  else
    echo "$name ($format): dynamic base, NX compatible$([[ $format == PE32 ]] ||
      echo ', high-entropy addresses'), $relocations bytes of relocations"
  fi
done
((!fail)) && echo PASS || echo FAIL
exit "$fail"
