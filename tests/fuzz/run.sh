#!/bin/bash
# Builds each libFuzzer target and runs it for SECONDS (default 60) from fresh
# seeds, a corpus kept in build/fuzz and the committed regressions. A crash
# leaves its input as build/fuzz/<target>-crash-*; the run then fails. Then
# runs SECONDS x 30 generated searches of the models' score() against the
# full pass (tests/test_score_differential.py; the in-place build must be
# there) from a first seed drawn here.
# Needs clang with libFuzzer, and the interpreter's headers and library for
# the reader target. Usage: tests/fuzz/run.sh [SECONDS] [PYTHON]
set -euo pipefail
seconds=${1:-60}
py=${2:-/usr/bin/python3}
cd "$(dirname "$0")/../.."
out=build/fuzz
mkdir -p "$out"
flags=(-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -I src)
py_include=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
py_libdir=$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("LIBDIR"))')
py_lib=python$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("LDVERSION"))')
torch_includes=$("$py" -c 'from torch.utils import cpp_extension as c; print(" ".join(c.include_paths()))')
reader_flags=(-I "$py_include" -L "$py_libdir" "-l$py_lib" -Wl,-rpath,"$py_libdir")
for dir in $torch_includes; do reader_flags+=(-isystem "$dir"); done

# name, seed script, largest input, regression suffix, largest allocation (MiB), dictionary
targets=("npy make_seeds.py 4096 npy 4096 -" "checkpoint make_checkpoint_seeds.py 8192 pkl 4096 checkpoint"
         "reader make_checkpoint_seeds.py 8192 pkl 256 checkpoint" "zip make_zip_seeds.py 8192 zip 256 zip")
for target in "${targets[@]}"; do
  read -r name seeds max_len ext malloc_mb dict <<< "$target"
  extra=() options=()
  [ "$name" = reader ] && extra=("${reader_flags[@]}")
  [ "$dict" != - ] && options=(-dict="tests/fuzz/$dict.dict")
  clang++ "${flags[@]}" "tests/fuzz/${name}_fuzz.cpp" -o "$out/${name}_fuzz" "${extra[@]}"
  mkdir -p "$out/$name-corpus" "$out/$name-regressions"
  "$py" "tests/fuzz/$seeds" "$out/$name-seeds"
  regressions=(tests/fuzz/regressions/*."$ext")
  [ -e "${regressions[0]}" ] && cp "${regressions[@]}" "$out/$name-regressions/"
  ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc "$out/${name}_fuzz" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=20 -rss_limit_mb=4096 \
    -malloc_limit_mb="$malloc_mb" "${options[@]}" \
    -artifact_prefix="$out/$name-" "$out/$name-corpus" "$out/$name-seeds" "$out/$name-regressions"
done

# 60 sequences a second here when the machine is quiet, 14 when it is busy;
# a failure names its seed
first=$(( (RANDOM << 15) | RANDOM ))
echo "score() against the full pass: $((seconds * 30)) sequences from seed $first"
CORVANTIS_SCORE_SEQUENCES=$((seconds * 30)) CORVANTIS_SCORE_SEED=$first OMP_NUM_THREADS=2 \
  "$py" -m pytest -q -p no:cacheprovider tests/test_score_differential.py
