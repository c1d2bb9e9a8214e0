#!/bin/sh
# manpage.sh TGATOOL OUT: writes tgatool's manual page from its --help and the --help of each
# command, with help2man (the build's tgatool_manpage target, which cmake --install and the
# Debian package install).
set -eu
tool="$1" out="$2"
include="$(mktemp)"
trap 'rm -f "$include"' EXIT
{
  echo '[COMMANDS]'
  for command in info decode encode demo; do
    echo ".SS $command"
    echo '.nf'
    # Every command's help repeats the options every command takes; the main help has them once.
    "$tool" "$command" --help | sed -n '/^Options of every command:/q;p' | sed 's/\\/\\e/g; s/^\./\\\&./'
    echo '.fi'
  done
  echo '[SEE ALSO]'
  echo "The manual tgatool.md: docs/ in the project's source, /usr/share/doc/tgatool/ from the Debian package."
} >"$include"
mkdir -p "$(dirname "$out")"
help2man --no-info --section=1 --name='convert and inspect Truevision TGA images' \
  --include="$include" --output="$out" "$tool"
