#!/bin/bash
# The benchmark harness: builds a release build, makes its inputs in a memory-backed
# directory (or another one), runs each comparison side by side and prints the times and
# their ratios.
# Usage: bench/run.sh [--quick] [--rounds N] [--dir DIR] [--disk DIR] [--writers]
#   --quick: smaller inputs and fewer runs, for a try; the plots in docs/ stay as they are.
#   --dir DIR: work in DIR (on the file system to measure) instead of /dev/shm.
#   --disk DIR: where the writers are measured on a disk's file system (default: TMPDIR or
#     /tmp, where that is no tmpfs).
#   --rounds N: N rounds of each comparison (9; 3 with --quick).
#   --writers: only the writers' part (7), and its plot.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
quick=
only=
rounds=
disk=${TMPDIR:-/tmp}
base=/dev/shm
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=--quick ;;
    --dir) base=$2; shift ;;
    --disk) disk=$2; shift ;;
    --writers) only=writers ;;
    --rounds) rounds=$2; shift ;;
    *) echo "usage: bench/run.sh [--quick] [--rounds N] [--dir DIR] [--disk DIR] [--writers]" >&2
       exit 2 ;;
  esac
  shift
done
runs=9
big=1024
if [ "$quick" = --quick ]; then runs=3; big=128; fi
[ -n "$rounds" ] && runs=$rounds
processors=$(nproc)

# default_writers UNITS BYTES: the writers that druxchop takes without -j, by the rule that
# docs/druxchop.1 states: one for each 16 units up to half the processors, or for each 16 MiB
# of source up to all of them, whichever gives more (and at least one, at most one a unit).
default_writers() {
  local by_units=$(($1 / 16)) by_bytes=$(($2 / 16777216)) half=$(((processors + 1) / 2)) n
  [ "$by_units" -gt "$half" ] && by_units=$half
  n=$((by_units > by_bytes ? by_units : by_bytes))
  [ "$n" -gt "$processors" ] && n=$processors
  [ "$n" -gt "$1" ] && n=$1
  [ "$n" -lt 1 ] && n=1
  echo "$n"
}

cmake --preset release -S "$root" >/dev/null
cmake --build "$build" --target druxchop druxbindlink drux_bench_inputs drux_copy_floor >/dev/null
chop=$build/druxchop
driver=$build/druxbindlink
make_inputs=$build/drux_bench_inputs
copy_floor=$build/drux_copy_floor

[ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/drux-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
results=$work/results
: >"$results"

# median PREPARE COMMAND [RUNS]: the median seconds of COMMAND, each run after PREPARE;
# "fail" when the command fails. Output goes to a pipe: some programs skip their work when
# it goes to /dev/null. Without hyperfine each run is timed by the clock around it.
median() {
  local prepare=$1 command=$2 count=${3:-$runs} csv=$work/last.csv
  if command -v hyperfine >/dev/null; then
    hyperfine --style none --runs "$count" --warmup 1 --prepare "$prepare" --output pipe \
      --export-csv "$csv" "$command" >/dev/null 2>&1 || { echo fail; return; }
    awk -F, 'NR == 2 { printf "%.4f\n", $4 }' "$csv"
  else
    local i start end times=()
    for ((i = 0; i < count; i++)); do
      sh -c "$prepare" >/dev/null 2>&1
      start=$(date +%s%N)
      sh -c "$command" 2>/dev/null | cat >/dev/null || { echo fail; return; }
      end=$(date +%s%N)
      times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')")
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'
  fi
}

# peak resident memory, in KiB, of one run; "fail" without GNU time.
peak_kib() {
  [ -x /usr/bin/time ] || { echo fail; return; }
  /usr/bin/time -f %M sh -c "$1" 2>&1 >/dev/null | tail -n 1
}

# Rows that had no figure to judge; the run fails at the end when there is any.
unmeasured=()

# figure VALUE: whether VALUE is a measured, finite, non-negative number.
figure() { [[ $1 =~ ^[0-9]+(\.[0-9]+)?$ ]]; }

# row GROUP NAME SECONDS BASELINE_SECONDS TARGET_RATIO: one line of the table. A target
# is judged only on two measured figures and a finite ratio; anything else fails the run.
row() {
  local ratio=- verdict=
  if ! figure "$3" || { [ "$4" != - ] && ! figure "$4"; }; then
    verdict="FAILED: no figure ($3 against $4)"
    unmeasured+=("$2")
  elif [ "$4" != - ]; then
    ratio=$(awk -v a="$3" -v b="$4" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "inf" }')
    if [ "$ratio" = inf ]; then
      verdict="FAILED: a baseline of 0 s gives no ratio"
      unmeasured+=("$2")
    elif [ "$5" != - ]; then
      verdict=$(awk -v r="$ratio" -v t="$5" \
        'BEGIN { print (r <= t) ? "met (<= " t ")" : "MISSED (> " t ")" }')
    fi
  fi
  printf '| %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" "$ratio" "$verdict" | tee -a "$results"
}

# limit_row GROUP NAME VALUE LIMIT: one line of the table for a figure with a limit of
# its own (seconds, KiB), judged only when it was measured.
limit_row() {
  local verdict
  if ! figure "$3" || ! figure "$4"; then
    verdict="FAILED: no figure ($3 against $4)"
    unmeasured+=("$2")
  else
    verdict=$(awk -v v="$3" -v l="$4" 'BEGIN { print (v <= l) ? "met (<= " l ")" : "MISSED (> " l ")" }')
  fi
  printf '| %s | %s | %s | %s | %s |\n' "$1" "$2" "$3" - "$verdict" | tee -a "$results"
}

split_case() {  # split_case SIZE_MIB UNITS: makes inputs in $work/split-SIZE-UNITS
  local dir=$work/split-$1-$2
  mkdir -p "$dir/out"
  "$make_inputs" split "$1" "$2" "$dir"
  echo "$dir"
}

echo "| comparison | command | seconds (median; fastest in 1) | ratio | target |"
echo "|---|---|---|---|---|"

# fastest PREPARE COMMAND...: the fastest seconds of each COMMAND over $runs rounds, one
# line each; the commands take turns within a round, so that a machine that slows down
# for a while slows all of them alike, and each round starts one command further on, so
# that none always follows the same one (what a command leaves, freed by the preparation
# of the next, can slow that one down). "fail" for a command that fails.
fastest() {
  local prepare=$1 i k c start end
  shift
  local -a best=()
  for ((i = 0; i < runs; i++)); do
    for ((k = 0; k < $#; k++)); do
      c=$(( (i + k) % $# + 1 ))
      sh -c "$prepare" >/dev/null 2>&1
      start=$(date +%s%N)
      if sh -c "${!c}" 2>/dev/null | cat >/dev/null; then
        end=$(date +%s%N)
        best[c]=$(awk -v a="$start" -v b="$end" -v t="${best[c]:-}" \
          'BEGIN { s = (b - a) / 1e9; if (t == "" || t == "fail" || s < t) t = s; printf "%.4f", t }')
      else
        best[c]=fail
      fi
    done
  done
  for ((c = 1; c <= $#; c++)); do echo "${best[c]}"; done
}

if [ "$only" != writers ]; then
# 1. Split against cp of the source, cp -r of the same unit files, csplit, and the floor of
# any split (each unit's file created and its bytes copied in the kernel, nothing else):
# fastest of $runs, interleaved, into new files, then -w over the units of a split before.
dir=$(split_case "$big" 998)
cd "$dir"
big_writers=$(default_writers 998 "$(stat -c %s source.ada)")
"$chop" source.ada out <listing >/dev/null && mv out units && mkdir out
clean="rm -rf out && mkdir out"
mapfile -t t < <(fastest "$clean" "cp source.ada out/copy" "cp -r units out/units" \
  "$chop source.ada out <listing" "$chop -r source.ada out <listing" \
  "csplit -s -f out/unit_ source.ada \$(cat cut_lines)" "$copy_floor -j $big_writers source.ada listing out" \
  "$copy_floor -j $big_writers --plain source.ada listing out")
t_cp=${t[0]} t_cp_r=${t[1]} t_chop=${t[2]} t_chop_r=${t[3]} t_csplit=${t[4]} t_floor=${t[5]}
t_plain=${t[6]}
# -w against the split into new files in the same rounds, after the same preparation: the
# old units of a split before, written back to the disk as an earlier run would have left
# them (sync; nothing to do on tmpfs).
fill="rm -rf out new && mkdir out new && $chop source.ada out <listing && sync"
mapfile -t t < <(fastest "$fill" "$chop source.ada new <listing" "$chop -w source.ada out <listing")
t_chop_new=${t[0]} t_chop_w=${t[1]}
row "1. split ${big} MiB, 998 units, fastest of $runs" "cp of the source" "$t_cp" - -
row "" "cp -r of the 998 unit files" "$t_cp_r" - -
row "" "druxchop against cp -r" "$t_chop" "$t_cp_r" 1.0
row "" "druxchop against cp" "$t_chop" "$t_cp" 1.15
row "" "the kill-safe floor of $big_writers threads, as many as druxchop's writers" "$t_floor" - -
row "" "druxchop against it" "$t_chop" "$t_floor" 1.10
row "" "the plain floor of $big_writers threads (each file created at its name)" "$t_plain" - -
row "" "druxchop -r against cp -r" "$t_chop_r" "$t_cp_r" -
row "" "druxchop into new files, in the rounds of -w" "$t_chop_new" - -
row "" "druxchop -w over the units, against the split into new files" "$t_chop_w" "$t_chop_new" 1.4
row "" "csplit at the same lines" "$t_csplit" - -
row "" "druxchop against csplit" "$t_chop" "$t_csplit" 0.5

# 2. Memory of the same split, and of the whole source as one unit.
peak=$(peak_kib "rm -rf out && mkdir out && $chop source.ada out <listing")
limit=$(( ($(stat -c %s source.ada) + $(stat -c %s listing)) / 1024 + 16384 ))
limit_row "2. peak memory (KiB)" "druxchop, against source + listing + 16 MiB" "$peak" "$limit"
head -n 1 listing >one_unit
peak=$(peak_kib "rm -rf out && mkdir out && $chop source.ada out <one_unit")
limit_row "" "druxchop, the whole source as one unit, against 24 MiB" "$peak" 24576
cd "$root"
rm -rf "$dir"

# 3. Listing scan against grep -c, and a listing of 60 MB (from a file, mapped) against
# wc -l of it, the two taking turns.
for mb in 1 10 60 100; do
  dir=$work/listing-$mb
  mkdir -p "$dir/out"
  "$make_inputs" listing "$mb" 998 "$dir"
  cd "$dir"
  eval "t_scan_$mb=\$(median 'rm -rf out && mkdir out' '$chop source.ada out <listing')"
  eval "t_grep_$mb=\$(median true \"grep -c ' line' listing\")"
  if [ "$mb" = 60 ]; then
    mapfile -t l < <(fastest "rm -rf out && mkdir out" "wc -l listing" "$chop source.ada out <listing")
  fi
  cd "$root"
done
row "3. listing scan, 1 MB" "druxchop" "$t_scan_1" - -
row "" "druxchop, 10 MB" "$t_scan_10" "$t_scan_1" -
row "" "druxchop, 100 MB against 10 MB" "$t_scan_100" "$t_scan_10" 12
row "" "grep -c ' line', 100 MB" "$t_grep_100" - -
row "" "druxchop against grep, 100 MB" "$t_scan_100" "$t_grep_100" 2
row "" "wc -l, 60 MB, fastest of $runs taking turns" "${l[0]}" - -
row "" "druxchop against wc -l, 60 MB" "${l[1]}" "${l[0]}" 2.5
rm -rf "$work"/listing-*

# 4. Driver against the shell, with stand-ins that exit at once.
dir=$work/driver
mkdir -p "$dir/bin"
printf 'int main(void) { return 0; }\n' >"$dir/exit0.c"
cc -O2 -o "$dir/bin/sparc-rtems-druxbind" "$dir/exit0.c"
cp "$dir/bin/sparc-rtems-druxbind" "$dir/bin/sparc-rtems-gcc"
cd "$dir"
: >hello.ali
printf '/* BEGIN Object list\n./hello.o\n   END Object list */\n' >b_hello.c
three="bin/sparc-rtems-druxbind hello.ali -r; bin/sparc-rtems-gcc -c -g b_hello.c;"
three="$three bin/sparc-rtems-gcc -g b_hello.o ./hello.o -o hello -ldrux"
# Both sides run on one CPU: a child that the scheduler moves to another CPU costs more
# than the whole of the driver's own work.
pin=
command -v taskset >/dev/null && pin="$(command -v taskset) -c 1"
t_shell=$(median true "$pin sh -c '$three'" 500)
t_driver=$(median true "PATH=bin $pin $driver -g hello.ali" 500)
row "4. bind, compile, link" "sh -c running the three" "$t_shell" - -
row "" "druxbindlink" "$t_driver" "$t_shell" 1.1
awk 'BEGIN { print "/* BEGIN Object list"; for (i = 1; i <= 100000; i++) print "o" i ".o"
             print "   END Object list */" }' >b_many.c
cp hello.ali many.ali
t_many=$(median true "PATH=bin $pin $driver -g many.ali" 30)
own=$(awk -v a="$t_many" -v b="$t_driver" 'BEGIN { printf "%.4f", a - b }')
row "" "druxbindlink, 100,000 listed objects" "$t_many" - -
limit_row "" "the driver's own time for them (s)" "$own" 0.1
# The same count of 200-byte paths: about 20 MB of link arguments, which go to a response
# file since no command line carries them.
awk 'BEGIN { print "/* BEGIN Object list"; pad = sprintf("%190s", ""); gsub(/ /, "p", pad)
             for (i = 1; i <= 100000; i++) printf "objects/%s%07d.o\n", substr(pad, 1, 182), i
             print "   END Object list */" }' >b_long.c
cp hello.ali long.ali
arg_kib=$(( $(grep -c '^objects/' b_long.c) * 201 / 1024 ))
t_long=$(median true "PATH=bin $pin $driver -g long.ali" 10)
own=$(awk -v a="$t_long" -v b="$t_driver" 'BEGIN { printf "%.4f", a - b }')
row "" "druxbindlink, 100,000 objects of 200 bytes" "$t_long" - -
limit_row "" "the driver's own time for them (s)" "$own" 1.0
peak=$(peak_kib "PATH=bin $driver -g long.ali")
limit_row "" "its peak memory (KiB), against 3 x the arguments" "$peak" "$((3 * arg_kib))"
cd "$root"

# 5. Growth in bytes and in units, for the plot.
growth=$work/growth.dat
echo "# kind size_mib units druxchop cp csplit" >"$growth"
sizes="64 256 $big"
[ "$quick" = --quick ] && sizes="16 64 $big"
# growth_point KIND SIZE_MIB UNITS: one line of medians for druxchop, cp and csplit.
growth_point() {
  local dir
  dir=$(split_case "$2" "$3")
  cd "$dir"
  local clean="rm -rf out && mkdir out"
  echo "$1 $2 $3 $(median "$clean" "$chop source.ada out <listing")" \
    "$(median "$clean" "cp source.ada out/copy")" \
    "$(median "$clean" "csplit -s -f out/u source.ada \$(cat cut_lines)")" >>"$growth"
  cd "$root"
  rm -rf "$dir"
}
for size in $sizes; do growth_point bytes "$size" 998; done
units_size=256
[ "$quick" = --quick ] && units_size=64
for units in 10 100 998; do growth_point units "$units_size" "$units"; done

# 6. Unit counts: the split into new files against cp -r of the same unit files, and -w
# over the units of a split before against the split into new files in the same rounds,
# from 1,000 to 1,000,000 units (of 400 bytes each, 100 at a million); fastest of $runs,
# of 3 at a million.
unit_growth=$work/unit_growth.dat
echo "# units bytes_each druxchop cp_r druxchop_w" >"$unit_growth"
counts="1000 10000 100000 1000000"
[ "$quick" = --quick ] && counts="1000 10000 100000"
for units in $counts; do
  each=400 unit_rounds=$runs
  [ "$units" -ge 1000000 ] && each=100 unit_rounds=3
  dir=$work/units-$units
  mkdir -p "$dir/ref"
  "$make_inputs" units "$units" "$each" "$dir"
  cd "$dir"
  "$chop" source.ada ref <listing >/dev/null
  mapfile -t t < <(runs=$unit_rounds fastest "rm -rf out && mkdir out" "cp -r ref out/ref" \
    "$chop source.ada out <listing")
  fill="rm -rf out new && mkdir out new && $chop source.ada out <listing"
  unit_writers=$(default_writers "$units" "$(stat -c %s source.ada)")
  mapfile -t w < <(runs=$unit_rounds fastest "$fill" "$chop source.ada new <listing" \
    "$chop -w source.ada out <listing" \
    "$copy_floor -j $unit_writers --replace source.ada listing out")
  goal=-
  [ "$units" = 100000 ] && goal=1.0
  row "6. $units units of $each bytes" "cp -r of the unit files" "${t[0]}" - -
  row "" "druxchop against cp -r" "${t[1]}" "${t[0]}" "$goal"
  row "" "druxchop into new files, in the rounds of -w" "${w[0]}" - -
  row "" "druxchop -w against the split into new files" "${w[1]}" "${w[0]}" -
  row "" "the floor of a replacement by $unit_writers threads, as many as druxchop's writers" \
    "${w[2]}" "${w[0]}" -
  [ "$units" = 100000 ] && goal=1.0
  row "" "druxchop -w against that floor" "${w[1]}" "${w[2]}" "$goal"
  eval "t_units_$units=${t[1]}"
  echo "$units $each ${t[1]} ${t[0]} ${w[1]}" >>"$unit_growth"
  if [ "$units" -ge 1000000 ]; then
    row "" "druxchop, 1,000,000 against 100,000 units" "${t[1]}" "$t_units_100000" 12
    peak=$(peak_kib "rm -rf out && mkdir out && $chop source.ada out <listing")
    limit_row "" "its peak memory (KiB), against 256 MiB" "$peak" 262144
  fi
  cd "$root"
  rm -rf "$dir"
done
fi

# 7. Writers against floors of as many threads: the split by 1, 2, 4 and 8 threads and by as
# many as the processors, and by the default, each against the kill-safe floor of as many
# threads (copy_floor: a file without a name linked once whole, as the split promises) and
# beside the plain floor (each file created at its name), on tmpfs (100,000 units of 400
# bytes, 998 of 256 KiB) and on a disk's file system (the same two); fastest of $runs, the
# commands taking turns. Then -w by 1 and by 4 writers against the floor of a replacement
# of as many threads.
writers=$work/writers.dat
thread_counts=$(printf '%s\n' 1 2 4 8 "$processors" | sort -n -u | tr '\n' ' ')
echo "# threads, then for each case (tmpfs 400 B, tmpfs 256 KiB, disk 400 B, disk 256 KiB)" \
  "druxchop and the kill-safe floor (seconds; cp -r in the row of 0)" >"$writers"
# writers_case NAME DIR UNITS BYTES GOAL: the rows of one case, each -j against the floor of
# as many threads within GOAL; its times into writers_NAME_K and floor_NAME_K.
writers_case() {
  local name=$1 dir=$2/writers-$1 units=$3 each=$4 goal=$5 k
  mkdir -p "$dir/ref"
  "$make_inputs" units "$units" "$each" "$dir"
  cd "$dir"
  "$chop" -j 1 source.ada ref <listing >/dev/null
  local default
  default=$(default_writers "$units" "$(stat -c %s source.ada)")
  local commands=("cp -r ref out/ref" "$chop source.ada out <listing")
  for k in $thread_counts; do
    commands+=("$chop -j $k source.ada out <listing" "$copy_floor -j $k source.ada listing out"
      "$copy_floor -j $k --plain source.ada listing out")
  done
  mapfile -t t < <(fastest "rm -rf out && mkdir out" "${commands[@]}")
  eval "writers_${name}_0=${t[0]} floor_${name}_0=${t[0]}"
  local label="7. $units units of $each bytes, $(stat -f -c %T . | tr -d '
')"
  row "$label" "cp -r of the unit files" "${t[0]}" - -
  local i=2 best= best_floor= best_k= four=
  for k in $thread_counts; do
    local g=-
    [ "$k" -le 8 ] && g=$goal
    row "" "the kill-safe floor, $k thread$([ "$k" = 1 ] || echo s)" "${t[i + 1]}" - -
    row "" "the plain floor, $k thread$([ "$k" = 1 ] || echo s)" "${t[i + 2]}" - -
    row "" "druxchop -j $k against the kill-safe floor of $k" "${t[i]}" "${t[i + 1]}" "$g"
    eval "writers_${name}_$k=${t[i]} floor_${name}_$k=${t[i + 1]}"
    [ "$k" = 4 ] && four=${t[i]}
    if figure "${t[i]}" && { [ -z "$best" ] || awk -v a="${t[i]}" -v b="$best" 'BEGIN { exit !(a < b) }'; }; then
      best=${t[i]} best_k=$k
    fi
    if figure "${t[i + 1]}" && { [ -z "$best_floor" ] || awk -v a="${t[i + 1]}" -v b="$best_floor" 'BEGIN { exit !(a < b) }'; }; then
      best_floor=${t[i + 1]}
    fi
    i=$((i + 3))
  done
  row "" "the fastest -j ($best_k) against the fastest kill-safe floor" "$best" "$best_floor" 1.15
  i=2
  for k in $thread_counts; do
    [ "$k" -gt 4 ] && row "" "druxchop -j $k against -j 4" "${t[i]}" "$four" 1.0
    i=$((i + 3))
  done
  row "" "druxchop, the default ($default writers), against the fastest -j" "${t[1]}" "$best" 1.10
  if [ "$name" = small ]; then
    mapfile -t w < <(fastest "rm -rf out && cp -r ref out" "$chop -w -j 1 source.ada out <listing" \
      "$chop -w -j 4 source.ada out <listing" "$copy_floor -j 1 --replace source.ada listing out" \
      "$copy_floor -j 4 --replace source.ada listing out")
    row "" "druxchop -w -j 1 against the floor of a replacement, 1 thread" "${w[0]}" "${w[2]}" 1.0
    row "" "druxchop -w -j 4 against the floor of a replacement, 4 threads" "${w[1]}" "${w[3]}" 1.0
  fi
  cd "$root"
  rm -rf "$dir"
}
echo "| the machine: $processors processors for this process, of $(getconf _NPROCESSORS_ONLN);" \
  "load $(cut -d ' ' -f 1-3 /proc/loadavg) | | | |" | tee -a "$results"
small_units=100000
[ "$quick" = --quick ] && small_units=20000
writers_case small "$work" "$small_units" 400 1.15
writers_case large "$work" 998 262144 1.10
if [ "$(stat -f -c %T "$disk")" != tmpfs ] && [ -w "$disk" ]; then
  disk_work=$(mktemp -d "$disk/drux-bench.XXXXXX")
  trap 'rm -rf "$work" "$disk_work"' EXIT
  writers_case disk "$disk_work" "$small_units" 400 1.15
  writers_case disk_large "$disk_work" 998 262144 1.10
else
  unmeasured+=("the writers on a disk's file system ($disk is a tmpfs or not writable)")
fi
echo "| load at the end: $(cut -d ' ' -f 1-3 /proc/loadavg) | | | | |" | tee -a "$results"
for k in 0 $thread_counts; do
  line=$k
  for name in small large disk disk_large; do
    eval "line=\"\$line \${writers_${name}_$k:-} \${floor_${name}_$k:-}\""
  done
  echo "$line" >>"$writers"
done

echo
[ "$only" = writers ] || cat "$growth" "$unit_growth"
cat "$writers"
if [ ${#unmeasured[@]} -gt 0 ]; then
  printf 'no figure was measured for: %s\n' "${unmeasured[@]}" >&2
  exit 1
fi
if [ "$quick" = --quick ]; then
  echo "a quick run leaves docs/growth.* as they are"
elif command -v gnuplot >/dev/null; then
  cp "$writers" "$root/docs/writers.dat"
  for plot in "png:pngcairo size 640,420" "svg:svg size 640,420"; do
    gnuplot -e "data='$writers'; out='$root/docs/writers.${plot%%:*}'; term='${plot#*:}'" \
      "$root/bench/writers.gp"
  done
  echo "plots: docs/writers.png, docs/writers.svg"
fi
if [ "$quick" = --quick ] || [ "$only" = writers ]; then
  :
elif command -v gnuplot >/dev/null; then
  cp "$growth" "$root/docs/growth.dat"
  for plot in "png:pngcairo size 960,420" "svg:svg size 960,420"; do
    gnuplot -e "data='$growth'; out='$root/docs/growth.${plot%%:*}'; term='${plot#*:}'" \
      "$root/bench/growth.gp"
  done
  cp "$unit_growth" "$root/docs/unit_growth.dat"
  for plot in "png:pngcairo size 640,420" "svg:svg size 640,420"; do
    gnuplot -e "data='$unit_growth'; out='$root/docs/unit_growth.${plot%%:*}'; term='${plot#*:}'" \
      "$root/bench/unit_growth.gp"
  done
  echo "plots: docs/growth.png, docs/growth.svg, docs/unit_growth.png, docs/unit_growth.svg"
fi
