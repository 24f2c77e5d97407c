#!/usr/bin/env bash
# Runs a command once per test file, side by side, at most JOBS at a time:
# for a check whose processes cannot be spread by pytest-xdist (memcheck
# follows one process).  Each run's output goes to OUTDIR/<file>.out; at the end each
# file's exit status is shown in the order given, with the run's last line,
# or all of its output when it failed.  Exits 0 when every run passed, else
# with the last failing status.
#
#   tools/each-file.sh JOBS OUTDIR FILE... -- COMMAND...   # COMMAND FILE, per FILE
set -uo pipefail

at_once=$1 out=$2
shift 2
files=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do files+=("$1"); shift; done
shift
[ "$at_once" -ge 1 ] 2>/dev/null || at_once=1

declare -A pids
for file in "${files[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do wait -n || true; done
    "$@" "$file" >"$out/$(basename "$file" .py).out" 2>&1 </dev/null &
    pids[$file]=$!
done
status=0
for file in "${files[@]}"; do
    result=0
    wait "${pids[$file]}" || result=$?
    log="$out/$(basename "$file" .py).out"
    echo "=== $file: exit status $result"
    if [ "$result" -eq 0 ]; then tail -n 1 "$log"; else cat "$log"; status=$result; fi
done
exit $status
