#!/usr/bin/env bash
# Runs the fuzz targets built in BUILD (by `make fuzz`), or minimises their seed corpora.
#
#   fuzz/run.sh fuzz BUILD SECONDS JOBS   every target side by side for SECONDS, sharing JOBS cores
#   fuzz/run.sh report BUILD              what the corpora reach (targets that count it)
#   fuzz/run.sh merge BUILD [NAME...]     minimises fuzz/corpus/NAME with what BUILD/corpus/NAME found
#
# A target is every fuzz/NAME.cc, built as BUILD/bin/fuzz_NAME; its seeds are fuzz/corpus/NAME, its
# dictionary fuzz/NAME.dict. What fuzzing finds goes to BUILD/corpus/NAME, the log to
# BUILD/fuzz-NAME.log, a crash's input to BUILD/artifacts/NAME-*. The status is 1 when any target
# found something.
set -u
cd "$(dirname "$0")/.."

mode=${1:?usage: fuzz/run.sh fuzz|report|merge BUILD [SECONDS JOBS | NAME...]}
build=${2:?the build directory}
shift 2

targets=()
for src in fuzz/*.cc; do
  name=$(basename "$src" .cc)
  if [ -x "$build/bin/fuzz_$name" ]; then
    targets+=("$name")
  else
    echo "fuzz: $build/bin/fuzz_$name is not built; skipped" >&2
  fi
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no target is built in $build" >&2; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

seeds_of() { [ -d "fuzz/corpus/$1" ] && echo "fuzz/corpus/$1"; }
dict_of() { [ -f "fuzz/$1.dict" ] && echo "-dict=fuzz/$1.dict"; }
# A target's own libFuzzer flags, one a line in fuzz/NAME.options ("#" begins a comment); they
# come after the common ones, so that they win.
options_of() { [ -f "fuzz/$1.options" ] && sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "fuzz/$1.options"; }

case "$mode" in
fuzz)
  seconds=${1:?the seconds per target}
  jobs=${2:?the cores to use}
  # Every target runs for the whole time, so the run takes SECONDS however many targets there
  # are; the cores are shared out, and a target with more than one uses libFuzzer's fork mode.
  per_target=$(( jobs / ${#targets[@]} ))
  [ "$per_target" -ge 1 ] || per_target=1
  mkdir -p "$build/artifacts"
  pids=()
  for t in "${targets[@]}"; do
    mkdir -p "$build/corpus/$t"
    touch "$build/fuzz-$t.started"
    # In fork mode a fault does not end the run: every distinct one is kept.
    fork=()
    [ "$per_target" -gt 1 ] && fork=(-fork="$per_target" -ignore_crashes=1)
    echo "fuzzing $t for $seconds s on $per_target core(s)"
    # shellcheck disable=SC2046
    "$build/bin/fuzz_$t" "${fork[@]}" -max_total_time="$seconds" -timeout=20 \
      -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t-" $(dict_of "$t") $(options_of "$t") \
      "$build/corpus/$t" $(seeds_of "$t") >"$build/fuzz-$t.log" 2>&1 &
    pids+=($!)
  done
  found=0
  for i in "${!targets[@]}"; do
    t=${targets[$i]}
    wait "${pids[$i]}"
    status=$?
    faults=$(find "$build/artifacts" -name "$t-*" -newer "$build/fuzz-$t.started" 2>/dev/null | wc -l)
    if [ "$status" -ne 0 ] || [ "$faults" -gt 0 ]; then
      found=1
      echo "fuzz: $t found $faults fault(s); the inputs are $build/artifacts/$t-* (log: $build/fuzz-$t.log)"
      grep -E -m 3 -A12 'ERROR: |invariant broken|runtime error' "$build/fuzz-$t.log" | head -40
    fi
  done
  for t in "${targets[@]}"; do
    # The last status line: executions, coverage and executions a second, of all its processes.
    line=$(grep -E '^#[0-9]+' "$build/fuzz-$t.log" | tail -n 1)
    echo "$t: ${line:-no status line; see $build/fuzz-$t.log}"
  done
  "$0" report "$build" "${targets[@]}"
  exit "$found"
  ;;
report)
  [ $# -gt 0 ] && targets=("$@")
  for t in "${targets[@]}"; do
    # A target that counts what it reached says so at exit when BBS_FUZZ_REPORT is set;
    # -runs=0 only replays the corpora.
    # shellcheck disable=SC2046
    BBS_FUZZ_REPORT=1 "$build/bin/fuzz_$t" -runs=0 $( [ -d "$build/corpus/$t" ] && echo "$build/corpus/$t") \
      $(seeds_of "$t") 2>&1 | grep -E "^$t: " || true
  done
  ;;
merge)
  [ $# -gt 0 ] && targets=("$@")
  for t in "${targets[@]}"; do
    [ -d "fuzz/corpus/$t" ] || mkdir -p "fuzz/corpus/$t"
    # Seeds with a name of their own (written by hand, or the input of a fault now fixed) stay
    # whatever they reach; the rest are named by their content's hash, and compete.
    named=$(mktemp -d)
    hashed=$(mktemp -d)
    for s in "fuzz/corpus/$t"/*; do
      [ -f "$s" ] || continue
      if [[ $(basename "$s") =~ ^[0-9a-f]{40}$ ]]; then cp "$s" "$hashed/"; else cp "$s" "$named/"; fi
    done
    # Keeps the named seeds and adds the fewest other inputs that reach every further edge the
    # seeds and the found inputs reach (edges only, not how often each ran: that would keep
    # many times more).
    # shellcheck disable=SC2046
    "$build/bin/fuzz_$t" -merge=1 -use_counters=0 -max_len=4096 "$named" "$hashed" \
      $( [ -d "$build/corpus/$t" ] && echo "$build/corpus/$t") >"$build/merge-$t.log" 2>&1 ||
      { echo "fuzz: merging $t failed; see $build/merge-$t.log"; rm -rf "$named" "$hashed"; exit 1; }
    rm -rf "fuzz/corpus/$t" "$hashed"
    mv "$named" "fuzz/corpus/$t"
    chmod 755 "fuzz/corpus/$t"
    echo "$t: $(ls "fuzz/corpus/$t" | wc -l) seeds"
  done
  ;;
*)
  echo "fuzz/run.sh: unknown mode $mode" >&2
  exit 2
  ;;
esac
