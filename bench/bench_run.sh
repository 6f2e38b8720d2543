# How a shell benchmark runs, as bench/bench_run.h says for the programs
# (source it: `. bench/bench_run.sh`):
#
# - bench_smoke is 1 in its smoke run (QUARVELL_BENCH_SMOKE set and not "0").
# - bench_fail MESSAGE: a step or run that failed ends it with status 1,
#   the message on stderr, and no figure printed.
# - bench_figure VAR WHAT ASKED VALUE...: sets VAR to "min / median / max"
#   of the ASKED runs of WHAT; the benchmark fails, naming what was not
#   measured, unless there are ASKED values and each is a number. With
#   QUARVELL_BENCH_MISS=N, the N-th run given to any figure of the
#   benchmark is taken as missed (call it in the benchmark's own shell, not
#   in a $(...), so that the runs are counted across figures).
# - bench_memory VAR PID WHAT: sets VAR to the resident memory (Rss) and
#   proportional share (Pss) of the running process PID in MB, as "RSS PSS";
#   one that has ended, or whose memory cannot be read, was not measured:
#   the benchmark fails naming WHAT.

bench_smoke=0
case "${QUARVELL_BENCH_SMOKE:-0}" in 0 | "") ;; *) bench_smoke=1 ;; esac
bench_given=0

bench_fail() {
  echo "$(basename "$0"): $1" >&2
  exit 1
}

bench_figure() {
  local var=$1 what=$2 asked=$3
  shift 3
  [[ "$asked" =~ ^[1-9][0-9]*$ ]] || bench_fail "$what: asked for $asked runs; a figure needs at least one"
  local run=0 value
  for value in "$@"; do
    run=$((run + 1))
    bench_given=$((bench_given + 1))
    if [ "$bench_given" = "${QUARVELL_BENCH_MISS:-0}" ]; then
      bench_fail "$what: run $run of $asked not measured: made to miss by QUARVELL_BENCH_MISS"
    fi
    [[ "$value" =~ ^-?[0-9]+(\.[0-9]+)?$ ]] || bench_fail "$what: run $run of $asked not measured: its value is not a number ($value)"
  done
  [ "$#" = "$asked" ] ||
    bench_fail "$what: $# of $asked runs measured; no figure is given from fewer runs than asked for"
  local sorted
  sorted=$(printf '%s\n' "$@" | sort -g)
  printf -v "$var" '%s' "$(awk -v n="$#" '
    { v[NR] = $1 }
    END {
      median = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      printf "%s / %s / %s", v[1], median, v[n]
    }' <<<"$sorted")"
}

bench_memory() {
  local var=$1 pid=$2 what=$3 read
  [ -n "$pid" ] || bench_fail "$what not measured: the process was not found"
  read=$(awk '/^Rss:/ { rss = int($2 / 1024) } /^Pss:/ { pss = int($2 / 1024) } END { if (rss != "") print rss, pss }' \
    "/proc/$pid/smaps_rollup" 2>/dev/null || true)
  [ -n "$read" ] || bench_fail "$what not measured: the process $pid had ended before its memory was read"
  printf -v "$var" '%s' "$read"
}
