#!/usr/bin/env bash
# Installs what is missing, builds dtcore (Release, then the unit tests again with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")"
source ./scripts/deps.sh
install_missing_packages

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

# A short fuzzing run of the record container's readers. The target writes its seed files
# from the current writers, so no binary file is kept in the repository.
if command -v clang++-14 >/dev/null 2>&1; then
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDTCORE_FUZZ=ON \
        -DDTCORE_BUILD_TESTS=OFF -DDTCORE_BUILD_BENCH=OFF -DDTCORE_BUILD_PROGRAMS=OFF
    cmake --build build-fuzz -j "$jobs" --target fuzz_bufferer
    rm -rf build-fuzz/corpus && mkdir -p build-fuzz/corpus
    DTCORE_FUZZ_SEEDS=build-fuzz/corpus build-fuzz/bin/fuzz_bufferer build-fuzz/corpus \
        -max_total_time=20 -malloc_limit_mb=256
fi

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDTCORE_SANITIZE=ON -DDTCORE_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" -LE e2e)
