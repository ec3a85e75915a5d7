#!/usr/bin/env bash
# Test files under valgrind memcheck, in JOBS processes at once that share the
# files out (tools/test.R --queue), with R's JIT compiler off.
#
#   tools/valgrind.sh JOBS [options of tools/test.R]
#
# memcheck runs without --track-origins, which doubles its time and finds
# nothing more; the files of a process that valgrind fails are run again with
# it, so that the report says where an uninitialised value came from. Each
# process's output is shown when it ends; the last line adds them up.
set -u
jobs=$1
shift
R=${R:-R}
vg="valgrind --error-exitcode=42 --quiet"
# Workers that race this process wait ten times as long.
export TOLVIC_TEST_TIME_SCALE=${TOLVIC_TEST_TIME_SCALE:-10}
run() {
  local tool=$1
  shift
  R_ENABLE_JIT=0 "$R" --vanilla --quiet --no-echo -d "$tool" -f tools/test.R --args "$@"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/queue"
pids=()
for k in $(seq 1 "$jobs"); do
  run "$vg" "$@" "--queue=$work/queue" "--worker=$k" > "$work/$k.log" 2>&1 &
  pids[k]=$!
done
status=0
again=()
for k in $(seq 1 "$jobs"); do
  wait "${pids[k]}"
  rc=$?
  echo "== valgrind, process $k of $jobs: exit status $rc"
  cat "$work/$k.log"
  [ "$rc" = 0 ] || status=1
  [ "$rc" = 42 ] && again+=("$k")
done
for k in "${again[@]}"; do
  files=$(cd "$work/queue" && for f in *; do [ -e "$f/$k" ] && printf '%s|' "$f"; done)
  if [ -z "$files" ]; then
    echo "== valgrind failed process $k before it took a file"
    continue
  fi
  echo "== valgrind found errors in ${files%|}: again, with --track-origins=yes"
  run "$vg --track-origins=yes" "$@" "--only=^(${files%|})\$" 2>&1 | sed 's/^tests:/again, tests:/'
done
cat "$work"/*.log | awk '/^tests: [0-9]+ passed, [0-9]+ failed/ { p += $2; f += $4; s += $6 }
  END { printf "valgrind: %d passed, %d failed, %d skipped\n", p, f, s }'
exit $status
