#!/usr/bin/env bash
# differential.sh OLD_REV [CASES] [SEED] - proves that the tree as it stands behaves byte for
# byte as OLD_REV does: builds the kernel, filter and host libraries of both, compiles
# tests/differential/DifferentialDriver.cpp against each, runs the same generated cases through
# both and compares every line. Exit 0: no difference; 1: a difference (the first ones are
# shown in full); 2: the harness itself failed.
#
# Environment: JOBS (parallel build jobs and slices, default 6), DIFF_WORK (work folder, kept;
# default a temporary one, removed), DIFF_SHOW (differences shown in full, default 5),
# DIFF_REPEAT=0 (skip the second run of the current build, which checks the driver is
# deterministic), DIFF_BUILD_TYPE (default RelWithDebInfo), DIFF_TARGETS (the CMake targets
# built, default "imgkernel tgafilter tgahost").
set -euo pipefail

if [[ $# -lt 1 || $# -gt 3 ]]; then
  echo "usage: $0 OLD_REV [CASES] [SEED]" >&2
  exit 2
fi
OLD_REV=$1
CASES=${2:-100000}
SEED=${3:-20261224}
JOBS=${JOBS:-6}
SHOW=${DIFF_SHOW:-5}
REPEAT=${DIFF_REPEAT:-1}
BUILD_TYPE=${DIFF_BUILD_TYPE:-RelWithDebInfo}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DRIVER_SOURCE=$ROOT/tests/differential/DifferentialDriver.cpp
read -r -a TARGETS <<<"${DIFF_TARGETS:-imgkernel tgafilter tgahost}"
WARNINGS=(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror)

if [[ -n ${DIFF_WORK:-} ]]; then
  WORK=$DIFF_WORK
  mkdir -p "$WORK"
else
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/tga-differential.XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
fi
OLD_COMMIT=$(git -C "$ROOT" rev-parse --verify "$OLD_REV^{commit}") || { echo "no commit $OLD_REV" >&2; exit 2; }
START=$SECONDS

log() { echo "differential: $*" >&2; }

# The libraries of one tree, in a plain build of just them.
build_tree() {
  local source=$1 build=$2
  cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DTGA_BUILD_TESTS=OFF -DTGA_BUILD_TOOL=OFF \
    -DTGA_BUILD_BENCH=OFF -DTGA_BUILD_FUZZ=OFF -DTGA_GDK_PIXBUF=OFF >"$build.configure.log" 2>&1 \
    || { cat "$build.configure.log" >&2; return 1; }
  cmake --build "$build" -j "$JOBS" --target "${TARGETS[@]}" >"$build.build.log" 2>&1 \
    || { tail -40 "$build.build.log" >&2; return 1; }
}

# The driver against one tree's public headers and the test controls of its kernel. The
# format's description is taken from the current tree where the other has none: it names the
# format's numbers, it is not behaviour under comparison.
build_driver() {
  local source=$1 build=$2 output=$3
  local controls
  controls=$(cd "$source" && find . -name KernelTestControl.h -not -path './build*' | sort | head -1)
  [[ -n $controls ]] || { echo "no KernelTestControl.h in $source" >&2; return 1; }
  # Every library the targets built, so that a library split off one of them is linked too.
  local libdir=$build/lib libraries=()
  local library
  for library in "$libdir"/lib*.so; do
    library=${library##*/lib}
    libraries+=("-l${library%.so}")
  done
  g++ -std=c++20 -O2 "${WARNINGS[@]}" -I "$source/include" -I "$source/$(dirname "$controls")" -I "$WORK/format" \
    "$DRIVER_SOURCE" -L "$libdir" "${libraries[@]}" -Wl,-rpath,"$libdir" -o "$output"
  # The driver must run on this tree's libraries, not on any others the loader might find.
  ldd "$output" | grep -q "$libdir/libtgafilter" || { echo "$output does not load $libdir" >&2; return 1; }
}

# CASES cases in JOBS slices at once; the lines in case order.
run_driver() {
  local driver=$1 output=$2
  local per=$(((CASES + JOBS - 1) / JOBS)) first=0 slice=0 pids=()
  while ((first < CASES)); do
    local count=$((CASES - first < per ? CASES - first : per))
    "$driver" "$SEED" "$first" "$count" >"$output.$slice" &
    pids+=($!)
    first=$((first + count))
    slice=$((slice + 1))
  done
  local failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  ((failed == 0)) || { echo "$driver failed" >&2; return 1; }
  local parts=()
  for ((i = 0; i < slice; i++)); do parts+=("$output.$i"); done
  cat "${parts[@]}" >"$output"
  rm -f "${parts[@]}"
}

# The full records of some cases: each is rerun in the slice it ran in, so that it sees the
# same process history as in the compared run.
show_cases() {
  local driver=$1 indices=$2
  local per=$(((CASES + JOBS - 1) / JOBS))
  local index
  for index in ${indices//,/ }; do
    local first=$((index / per * per))
    "$driver" "$SEED" "$first" $((index - first + 1)) --show "$index" | tail -1
  done
}

summary() {
  awk '
    { total[$2]++; outcome[$2 " " $3]++ }
    END {
      split("load info save hostload hostsave", kinds, " ")
      names["load"] = "filter loads"; names["info"] = "filter information calls"; names["save"] = "filter saves"
      names["hostload"] = "host loads (and facts)"; names["hostsave"] = "host saves"
      for (k = 1; k <= 5; k++) {
        kind = kinds[k]
        if (!(kind in total)) continue
        line = total[kind] " " names[kind] ":"
        n = 0
        # Outcomes most common first.
        delete list
        for (key in outcome) {
          split(key, part, " ")
          if (part[1] == kind) list[++n] = outcome[key] " " part[2]
        }
        for (i = 1; i <= n; i++)
          for (j = i + 1; j <= n; j++) {
            split(list[i], a, " "); split(list[j], b, " ")
            if (b[1] + 0 > a[1] + 0) { t = list[i]; list[i] = list[j]; list[j] = t }
          }
        for (i = 1; i <= n; i++) line = line (i > 1 ? "," : "") " " list[i]
        print "  " line
      }
    }' "$1"
}

mkdir -p "$WORK/format" "$WORK/old" "$WORK/new"
cp "$ROOT/include/TgaFormat.h" "$WORK/format/"

log "old: $OLD_REV ($OLD_COMMIT), new: the tree at $ROOT ($(git -C "$ROOT" rev-parse --short HEAD)$(git -C "$ROOT" diff --quiet HEAD -- . 2>/dev/null || echo ', with changes'))"
rm -rf "$WORK/old/src"
mkdir -p "$WORK/old/src"
git -C "$ROOT" archive "$OLD_COMMIT" | tar -x -C "$WORK/old/src"
log "building the old libraries"
build_tree "$WORK/old/src" "$WORK/old/build" || exit 2
log "building the new libraries"
build_tree "$ROOT" "$WORK/new/build" || exit 2
build_driver "$WORK/old/src" "$WORK/old/build" "$WORK/old/driver" || exit 2
build_driver "$ROOT" "$WORK/new/build" "$WORK/new/driver" || exit 2

log "running $CASES cases, seed $SEED, in $JOBS slices"
run_driver "$WORK/old/driver" "$WORK/old/out" || exit 2
run_driver "$WORK/new/driver" "$WORK/new/out" || exit 2
if ((REPEAT)); then
  run_driver "$WORK/new/driver" "$WORK/new/again" || exit 2
  if ! cmp -s "$WORK/new/out" "$WORK/new/again"; then
    log "the current build gave different lines on a second run: the driver is not deterministic"
    diff "$WORK/new/out" "$WORK/new/again" | head -10 >&2
    exit 2
  fi
fi

echo "differential: $CASES cases, seed $SEED, old $OLD_REV against the current tree ($((SECONDS - START)) s)"
summary "$WORK/new/out"
if cmp -s "$WORK/old/out" "$WORK/new/out"; then
  echo "differential: no difference"
  exit 0
fi

differing=$(paste "$WORK/old/out" "$WORK/new/out" | awk -F '\t' '$1 != $2 { split($1, f, " "); print f[1] }')
count=$(wc -l <<<"$differing")
echo "differential: $count cases differ; by kind and old -> new outcome:"
paste "$WORK/old/out" "$WORK/new/out" | awk -F '\t' '$1 != $2 { split($1, a, " "); split($2, b, " "); print "  " a[2] " " a[3] " -> " b[3] }' |
  sort | uniq -c | sort -rn | head -20
first=$(head -"$SHOW" <<<"$differing" | paste -sd, -)
echo "differential: the first differences in full (old, then new; differing words marked):"
show_cases "$WORK/old/driver" "$first" >"$WORK/old/shown"
show_cases "$WORK/new/driver" "$first" >"$WORK/new/shown"
paste -d '\n' "$WORK/old/shown" "$WORK/new/shown" | paste - - | while IFS=$'\t' read -r old new; do
  echo "  old: $old"
  echo "  new: $new"
  diff <(tr ' ' '\n' <<<"$old") <(tr ' ' '\n' <<<"$new") | grep '^[<>]' | sed 's/^/    /' | head -20 || true
done
if [[ -n ${DIFF_WORK:-} ]]; then
  echo "differential: outputs kept in $WORK/old/out and $WORK/new/out"
fi
exit 1
