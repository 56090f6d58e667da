#!/bin/sh
# Runs both tools on the bundled examples in a work directory of the demo's own.
# Usage: demo.sh TOOL_DIR WORK_DIR
# WORK_DIR is made when it does not exist, taken when it is empty, and marked as the demo's
# own; a run again in it replaces what the demo made there before and nothing else. Any
# other directory is refused, so that a mistyped operand cannot cost a folder.
set -eu
program=$(basename "$0")
if [ $# -ne 2 ]; then
  echo "usage: sh $0 TOOL_DIR WORK_DIR   (TOOL_DIR holds druxchop and druxbindlink," \
    "WORK_DIR is new, empty or an earlier run's)" >&2
  exit 2
fi
for tool in druxchop druxbindlink; do
  [ -x "$1/$tool" ] || { echo "$program: no $tool in $1" >&2; exit 1; }
done
tools=$(cd "$1" && pwd)
examples=$(cd "$(dirname "$0")" && pwd)
work=$2
# The mark of a work directory of this demo, written before anything else is made there.
mark=.drux-demo

if [ ! -e "$work" ] && [ ! -L "$work" ]; then
  mkdir -p "$work"
elif [ ! -d "$work" ]; then
  echo "$program: $work is not a directory" >&2
  exit 1
elif [ -f "$work/$mark" ] && [ ! -L "$work/$mark" ]; then
  # The demo's own: what an earlier run made goes, anything else in it stays.
  rm -rf "$work/split" "$work/link"
else
  # Its own line, so that a directory that cannot be listed ends the demo (set -e).
  entries=$(ls -A "$work")
  if [ -n "$entries" ]; then
    echo "$program: $work is not empty and is no work directory of this demo;" \
      "name a new or an empty directory" >&2
    exit 1
  fi
fi
[ -f "$work/$mark" ] ||
  echo "A work directory of $program: a run again in it replaces split/ and link/." \
    >"$work/$mark"
work=$(cd "$work" && pwd)  # the demo changes directory below
mkdir "$work/split" "$work/split/units" "$work/link" "$work/link/rts"

echo "== druxchop: split examples/split/flight.ada along its unit listing"
cd "$work/split"
cp "$examples/split/flight.ada" .
echo "\$ druxchop -r -s flight.ada units < flight.lst"
"$tools/druxchop" -r -s flight.ada units <"$examples/split/flight.lst"
echo
echo "The unit files and their first two lines:"
for name in $(sed -n 's/.*file name //p' "$examples/split/flight.lst"); do
  unit=units/$name
  echo "  $unit"
  head -n 2 "$unit" | sed 's/^/  | /'
done
echo
echo "\$ sh flight.sh -O2      # the generated script, with a stand-in compiler"
PATH="$examples/split/bin:$PATH" sh flight.sh -O2

echo
echo "== druxbindlink: bind and link examples/link/hello.ali"
cd "$work/link"
cp "$examples/link/hello.ali" .
mkdir -p "ada objects"
# The real SPARC cross compiler and qemu when they are installed, else the host's cc.
if command -v sparc64-linux-gnu-gcc >/dev/null && command -v qemu-sparc64 >/dev/null; then
  echo "Target: SPARC, through sparc64-linux-gnu-gcc; the program runs under qemu-sparc64"
  compiler_bin=$examples/link/cross
  cc=sparc64-linux-gnu-gcc
  ar=sparc64-linux-gnu-ar
  run="qemu-sparc64 ./hello"
else
  echo "Target: this host, through cc (for SPARC: apt-get install gcc-sparc64-linux-gnu" \
    "libc6-dev-sparc64-cross qemu-user)"
  compiler_bin=$examples/link/bin
  cc=cc
  ar=ar
  run=./hello
fi
"$cc" -c -o "ada objects/hello.o" "$examples/link/hello.c"
"$cc" -c -o greet.o "$examples/link/greet.c"
"$cc" -c -o rts/drux_rts.o "$examples/link/drux_rts.c"
"$ar" rc rts/libdrux.a rts/drux_rts.o
echo "\$ druxbindlink -v hello.ali greet.o      # the compiler's own -v report goes to link.log"
PATH="$compiler_bin:$examples/link/bin:$PATH" "$tools/druxbindlink" -v hello.ali greet.o \
  2>link.log || { cat link.log; exit 1; }
echo
echo "\$ file hello"
file hello 2>/dev/null || echo "hello (file(1) is not installed)"
echo "\$ $run"
$run
echo
echo "Left in $work/link, with no b_hello.c or b_hello.o:"
ls -C
