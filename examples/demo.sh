#!/bin/sh
# Runs both tools on the bundled examples in a fresh work directory.
# Usage: demo.sh TOOL_DIR WORK_DIR
set -eu
tools=$(cd "$1" && pwd)
examples=$(cd "$(dirname "$0")" && pwd)
work=$2

rm -rf "$work"
mkdir -p "$work/split/units" "$work/link/rts"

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
