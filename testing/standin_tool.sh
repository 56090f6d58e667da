#!/bin/sh
# Stand-in for the binder (named sparc-rtems-druxbind) and for the compiler driver (any
# other name): records its arguments, writes what the real tool would, or fails on request.
#
#   STANDIN_LOG            file that receives one line per run: the role, then [arg] each
#   STANDIN_BINDER_OUTPUT  file whose bytes the binder writes as b_<name>.c
#   STANDIN_FAIL_<role>    exit with this status instead (role: binder, compile, link)
#   STANDIN_KILL_<role>    end by this signal instead
#   STANDIN_SAY_<role>     print this line on standard output first
#   STANDIN_SLEEP          seconds to wait before doing anything else
#   STANDIN_FDS_<role>     file that receives the descriptors below 10 that the tool was
#                          started with (the shell keeps its own above them)
#   STANDIN_SIGNALS_<role> file that receives the mask of the signals that the tool was
#                          started ignoring (SigIgn, which an exec keeps)

case "${0##*/}" in
  *druxbind*) role=binder ;;
  *)
    role=link
    for arg in "$@"; do [ "$arg" = -c ] && role=compile; done
    ;;
esac

if [ -n "$STANDIN_LOG" ]; then
  {
    printf '%s' "$role"
    for arg in "$@"; do printf ' [%s]' "$arg"; done
    printf '\n'
  } >>"$STANDIN_LOG"
fi

eval "fds_file=\${STANDIN_FDS_$role}"
if [ -n "$fds_file" ]; then
  # ls reads the shell's descriptors from outside, into a file that only ls opens, so
  # that the reading adds none.
  ls /proc/$$/fd >"$fds_file.all"
  while read -r fd; do
    [ "$fd" -lt 10 ] && printf '%s ' "$fd"
  done <"$fds_file.all" >"$fds_file"
  rm -f "$fds_file.all"
fi
eval "signals_file=\${STANDIN_SIGNALS_$role}"
[ -n "$signals_file" ] && sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status >"$signals_file"
[ -n "$STANDIN_SLEEP" ] && sleep "$STANDIN_SLEEP"
eval "say=\${STANDIN_SAY_$role}"
[ -n "$say" ] && printf '%s\n' "$say"
eval "signal=\${STANDIN_KILL_$role}"
[ -n "$signal" ] && kill -s "$signal" $$
eval "status=\${STANDIN_FAIL_$role}"
[ -n "$status" ] && exit "$status"

last=
output=a.out
previous=
for arg in "$@"; do
  [ "$previous" = -o ] && output=$arg
  previous=$arg
  last=$arg
done

case $role in
  binder)
    base=${1##*/}
    if [ -n "$STANDIN_BINDER_OUTPUT" ]; then
      cat "$STANDIN_BINDER_OUTPUT" >"b_${base%.ali}.c"
    else
      printf '/* BEGIN Object list\n   END Object list */\n' >"b_${base%.ali}.c"
    fi
    ;;
  compile)
    [ -e "$last" ] || { echo "standin: $last: no such file" >&2; exit 1; }
    printf 'object of %s\n' "$last" >"${last%.c}.o"
    ;;
  link) printf 'executable\n' >"$output" ;;
esac
exit 0
