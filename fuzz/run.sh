#!/usr/bin/env bash
# Builds every fuzz target and runs each for a fixed time (first argument, seconds,
# default 60), starting from the committed seeds in fuzz/corpus/<target>/. New inputs
# go to fuzz/out/corpus/<target>/, crashing inputs to fuzz/out/artifacts/<target>/.
# Prints the executions of each target; ends non-zero when any target found a crash.
set -euo pipefail
cd "$(dirname "$0")"
seconds="${1:-60}"
targets=(eligibility_xml health_answer archive_unpack aws_ini endpoint_url)

./build.sh
# The targets' scratch files go here, so that a crashed target leaves nothing in /tmp.
export TMPDIR="$PWD/out/tmp"
mkdir -p "$TMPDIR"

failed=()
for t in "${targets[@]}"; do
  mkdir -p "out/corpus/$t" "out/artifacts/$t"
  log="out/$t.log"
  echo "== fuzz_$t for ${seconds}s"
  # -timeout: one input taking longer than this is a hang and counts as a finding.
  if out/build/"fuzz_$t" "out/corpus/$t" "corpus/$t" \
      -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="out/artifacts/$t/" >"$log" 2>&1; then
    status=0
  else
    status=$?
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corpus=$(ls "out/corpus/$t" | wc -l)
  echo "   executions: ${runs:-unknown}, new corpus inputs: $corpus, exit status: $status"
  if ((status != 0)); then
    grep -E 'ERROR|FINDING|SUMMARY|Test unit written|==[0-9]+==' "$log" | head -20 || true
    echo "   full output: fuzz/$log"
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
