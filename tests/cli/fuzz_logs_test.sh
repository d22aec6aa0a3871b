#!/usr/bin/env bash
# The fuzzers started from an empty folder, as a user starts them from the
# repository's root: nothing lands in that folder (libFuzzer writes its
# logs and crashing inputs where it runs), and the repository tracks no
# fuzzer output.
#   fuzz_logs_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
here=$(mktemp -d)
trap 'rm -rf "$here"' EXIT
cd "$here"
"$src/bench/gdb-fuzz" "$build" 1 >/dev/null
"$src/fuzz/run-fuzzer" 1 "$build/fuzz/input_fuzzer" "$build/firmware" "$build/fuzz/logs-test" >/dev/null 2>&1
left=$(ls -A "$here")
[ -z "$left" ] || { echo "the fuzzers left files in the folder they were started from: $left"; exit 1; }
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  tracked=$(git -C "$src" ls-files -- 'fuzz-*.log' '*/fuzz-*.log' 'crash-*' 'leak-*' 'timeout-*')
  [ -z "$tracked" ] || { echo "fuzzer output committed to the repository: $tracked"; exit 1; }
fi
echo "1 passed, 0 failed"
