#!/usr/bin/env bash
# The shell benchmarks' runner (bench/bench_run.sh): a figure comes from
# every run asked for, each measured whole, or the benchmark ends with
# status 1 and a message naming what was not measured. Each case runs a
# small benchmark in a shell of its own.
set -uo pipefail
cd "$(dirname "$0")/.."
failures=0

# expect NAME STATUS STDOUT STDERR-PATTERN SCRIPT: the script, run after the
# runner is sourced, ends with STATUS, prints STDOUT and says STDERR-PATTERN
# (nothing at all when it is empty).
expect() {
  local name=$1 status=$2 stdout=$3 stderr=$4 script=$5 out err got
  out=$(mktemp) err=$(mktemp)
  env -u QUARVELL_BENCH_MISS ${MISS:+QUARVELL_BENCH_MISS=$MISS} bash -c '. bench/bench_run.sh; '"$script" >"$out" 2>"$err"
  got=$?
  if [ "$got" = "$status" ] && [ "$(cat "$out")" = "$stdout" ] &&
    { if [ -z "$stderr" ]; then [ ! -s "$err" ]; else grep -qE -- "$stderr" "$err"; fi; }; then
    echo "ok - $name"
  else
    failures=$((failures + 1))
    echo "not ok - $name: status $got, stdout \"$(cat "$out")\", stderr \"$(cat "$err")\""
  fi
  rm -f "$out" "$err"
}

expect "a figure of every run" 0 "12 / 14 / 30 ms" "" \
  'bench_figure took "start-up" 4 30 12 15 13; echo "$took ms"'
expect "a run left out of the figure" 1 "" 'start-up: 3 of 4 runs measured; no figure is given' \
  'bench_figure took "start-up" 4 30 12 15; echo "$took ms"'
expect "a run whose value was not read" 1 "" 'idle RSS: run 2 of 3 not measured: its value is not a number \(\?\)' \
  'bench_figure rss "idle RSS" 3 80 "?" 81; echo "$rss"'
expect "no run asked for" 1 "" 'start-up: asked for 0 runs' 'bench_figure took "start-up" 0; echo "$took"'
expect "the memory of a running program" 0 "read" "" \
  'sleep 30 & pid=$!; bench_memory m "$pid" "idle memory"; kill "$pid"; [[ "$m" =~ ^[0-9]+\ [0-9]+$ ]] && echo read'
# The idle run that ended before its memory was read.
expect "the memory of a program that has ended" 1 "" \
  'idle memory, start 1 of 1: the program.s not measured: the process [0-9]+ had ended before its memory was read' \
  'true & pid=$!; wait "$pid"; bench_memory m "$pid" "idle memory, start 1 of 1: the program'"'"'s"; echo "$m MB"'
expect "no process to read" 1 "" "its web process's not measured: the process was not found" \
  'bench_memory m "" "its web process'"'"'s"; echo "$m"'
MISS=3 expect "a run made to miss by the environment" 1 "" 'rss: run 1 of 2 not measured: made to miss by QUARVELL_BENCH_MISS' \
  'bench_figure a "start-up" 2 1 2; bench_figure b "rss" 2 3 4; echo "$a $b"'

[ "$failures" = 0 ]
