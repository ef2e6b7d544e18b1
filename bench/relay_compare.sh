#!/usr/bin/env bash
# bench_relay of this tree against an older commit's, run alternately in one
# session on the same machine, with the load printed beside every run:
#
#   bench/relay_compare.sh <commit> [runs] [newer commit]   (as root for the calvixd_sim rows)
#
# Each run prints both builds' ratios against the plain TCP echo measured in
# the same process run, and the new build's ratio over the old one; the last
# lines are the medians. The old commit is built once in build-base/ (its
# sources unpacked there by git archive); the new one is this tree's build/,
# or the newer commit's build in build-newer/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
commit=${1:?usage: bench/relay_compare.sh <commit> [runs] [newer commit]}
runs=${2:-5}
newer=${3:-}
base=$top/build-base
flags='-O2 -g1 -DNDEBUG'
configure() { # source, build dir
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
}

# A commit's bench_relay built in dir (sources unpacked by git archive once).
prepare() { # commit, dir
  local wanted
  wanted=$(git -C "$top" rev-parse "$1^{commit}")
  if [ "$(cat "$2/commit" 2>/dev/null)" != "$wanted" ]; then
    rm -rf "$2"
    mkdir -p "$2/src"
    git -C "$top" archive "$wanted" | tar -x -C "$2/src"
    configure "$2/src" "$2/build"
    echo "$wanted" >"$2/commit"
  fi
  cmake --build "$2/build" -j4 --target bench_relay >/dev/null
}
prepare "$commit" "$base"
if [ -n "$newer" ]; then
  prepare "$newer" "$top/build-newer"
  new_bench=$top/build-newer/build/bench/bench_relay
  new_name=$(cat "$top/build-newer/commit")
else
  [ -f "$top/build/CMakeCache.txt" ] || configure "$top" "$top/build"
  cmake --build "$top/build" -j4 --target bench_relay >/dev/null
  new_bench=$top/build/bench/bench_relay
  new_name="$(git -C "$top" rev-parse HEAD) (and the working tree)"
fi

# The four ratio columns of one bench_relay output, as plain numbers: in
# process round trip and throughput, then through calvixd_sim (- when
# skipped).
ratios() {
  awk '/^round trip|^throughput/ { v = $NF; sub("%", "", v); r[n++] = v }
       END { for (i = 0; i < 4; i++) printf "%s ", (i < n ? r[i] : "-"); print "" }'
}

echo "old: $(cat "$base/commit")"
echo "new: $new_name"
echo "ratios are relay / echo in % (round trip: lower is better; throughput: higher is better)"
printf '%-4s %-16s | %-27s | %-27s\n' run "load 1/5/15 min" "in process: rt old/new" "through calvixd_sim: rt old/new"
printf '%-4s %-16s | %-27s | %-27s\n' "" "" "            tp old/new" "                     tp old/new"
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for run in $(seq "$runs"); do
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  # Alternate which build goes first, so that a change of load in a run
  # does not always favour the same one.
  if [ $((run % 2)) -eq 1 ]; then
    old=$("$base/build/bench/bench_relay" | ratios)
    new=$("$new_bench" | ratios)
  else
    new=$("$new_bench" | ratios)
    old=$("$base/build/bench/bench_relay" | ratios)
  fi
  echo "$run $load $old $new" >>"$results"
  echo "$run $load $old $new" | awk '{
    printf "%-4s %-16s | rt %4s%% -> %4s%%  tp %3s%% -> %3s%% x%.2f | rt %4s%% -> %4s%%  tp %3s%% -> %3s%% x%s\n",
      $1, $2 "/" $3 "/" $4, $5, $9, $6, $10, ($6 > 0 ? $10 / $6 : 0), $7, $11, $8, $12,
      ($8 > 0 && $8 != "-" ? sprintf("%.2f", $12 / $8) : "-") }'
done
awk '
  function median(col,   n, i, j, t, a) {
    n = 0
    for (i = 1; i <= rows; i++) if (v[i, col] != "-") a[++n] = v[i, col] + 0
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    if (n == 0) return "-"
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function goal(text, value, least) {
    if (value == "-") printf "goal, median of the new build: %s: not measured\n", text
    else printf "goal, median of the new build: %s: %s (%s%%)\n", text, (value + 0 >= least ? "met" : "NOT met"), value
  }
  { rows++; for (c = 5; c <= 12; c++) v[rows, c] = $c }
  END {
    printf "median of %d runs: in process rt %s%% -> %s%%, tp %s%% -> %s%%; through calvixd_sim rt %s%% -> %s%%, tp %s%% -> %s%%\n",
      rows, median(5), median(9), median(6), median(10), median(7), median(11), median(8), median(12)
    goal("in process: 64 KiB throughput at least 80% of the echo", median(10), 80)
    goal("through calvixd_sim: 64 KiB throughput at least 70% of the echo", median(12), 70)
  }' "$results"
