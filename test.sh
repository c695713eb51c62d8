#!/usr/bin/env bash
# Installs what is missing, builds dtcore, its programs and tests (Release; no benchmarks, which
# nothing here runs) and runs every test through ctest; then builds the unit tests again with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs them, runs the tests of work spread
# over threads under ThreadSanitizer, and fuzzes the record container's readers for a short
# while. Prints the wall and CPU time of each stage and the CPU time of the whole run.
set -euo pipefail
cd "$(dirname "$0")"
source ./scripts/deps.sh
install_missing_packages

# Parallel jobs: half the cores, at least two. Compiling is bound by memory rather than by
# arithmetic: on the 8-core machine we measured, 8 compilers at once finished only 1.2 times
# as many files per second as 4 but spent 1.65 times the CPU on each, and ctest at -j 4 took
# the same wall time as at -j 8 (its end-to-end tests run several threads each).
cores=$(nproc)
jobs=$(( cores / 2 > 2 ? cores / 2 : 2 ))
times_file=$(mktemp)
stages=()

# Sets `cpu` to the CPU seconds (user and system) used so far by this script and by every
# program it has waited for, compilers and tests included. `times` must run in this shell:
# in a subshell it would count the subshell alone.
cpu_now() {
    times >"$times_file"
    cpu=$(awk '{ for (i = 1; i <= NF; i++) { split($i, t, /[ms]/); s += 60 * t[1] + t[2] } }
               END { printf "%.0f", s }' "$times_file")
}

# stage <name> <command...>: runs one stage and records how long it took.
stage() {
    local name=$1 start=$SECONDS cpu0
    shift
    cpu_now
    cpu0=$cpu
    "$@"
    cpu_now
    stages+=("$(printf '%-17s %6d s wall %6d s CPU' "$name" $((SECONDS - start)) $((cpu - cpu0)))")
    echo "== ${stages[-1]}"
}

# The times of the stages that ran, and the total, also when a stage fails.
summary() {
    cpu_now
    echo
    printf '%s\n' "${stages[@]}"
    printf '%-17s %6d s wall %6d s CPU\n' "test.sh" "$SECONDS" "$cpu"
    rm -f "$times_file"
}
trap summary EXIT

release_build() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DDTCORE_BUILD_BENCH=OFF
    cmake --build build -j "$jobs"
}
stage "build" release_build
stage "ctest" ctest --test-dir build --output-on-failure -j "$jobs"

# The sanitizers check the unit tests only (the end-to-end tests run the same library code
# on larger data): no programs, benchmarks or end-to-end tests in this build. -O1 is what
# the sanitizers are meant for, and line tables are all their reports need. With clang the
# same build also holds the libFuzzer target, instrumented like the rest, and lld links
# each sanitized test in about 1 CPU-second instead of the default linker's 2.5.
sanitize_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DDTCORE_SANITIZE=ON -DDTCORE_BUILD_PROGRAMS=OFF
                  -DDTCORE_BUILD_BENCH=OFF)
if command -v clang++-14 >/dev/null 2>&1; then
    fuzz=1
    sanitize_build() {
        CC=clang-14 CXX=clang++-14 cmake -S . -B build-sanitize "${sanitize_options[@]}" -DDTCORE_FUZZ=ON \
            "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld-14
        cmake --build build-sanitize -j "$jobs"
    }
else
    fuzz=0
    sanitize_build() {
        cmake -S . -B build-sanitize "${sanitize_options[@]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
        cmake --build build-sanitize -j "$jobs"
    }
fi
stage "sanitizer build" sanitize_build
stage "sanitizer ctest" env ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

# ThreadSanitizer on the test programs that spread the library's work over threads (labelled
# "parallel"; tests/CMakeLists.txt names them and their tests): a build of its own with only
# those programs and the library they link. oneTBB is left uninstrumented, as Debian ships its
# library (tests/tsan-ignore.txt and tests/tsan.supp say why), and the order it guarantees is
# told to the sanitizer in src/utils/tsanOrder.cpp. Any report fails the stage.
if command -v clang++-14 >/dev/null 2>&1; then
    tsan_build() {
        CC=clang-14 CXX=clang++-14 cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDTCORE_TSAN=ON \
            -DDTCORE_BUILD_PROGRAMS=OFF -DDTCORE_BUILD_BENCH=OFF \
            "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld-14
        cmake --build build-tsan -j "$jobs"
    }
    stage "tsan build" tsan_build
    stage "tsan ctest" ctest --test-dir build-tsan -L parallel --output-on-failure -j "$jobs"
else
    echo "clang++-14 not found: no thread sanitizer run"
fi

# A short fuzzing run of the record container's readers. The target writes its seed files
# from the current writers, so no binary file is kept in the repository.
fuzz_readers() {
    rm -rf build-sanitize/corpus && mkdir -p build-sanitize/corpus
    DTCORE_FUZZ_SEEDS=build-sanitize/corpus build-sanitize/bin/fuzz_bufferer build-sanitize/corpus \
        -max_total_time=20 -malloc_limit_mb=256
}
if [ "$fuzz" = 1 ]; then
    stage "fuzz" fuzz_readers
else
    echo "clang++-14 not found: no fuzzing run"
fi
