#!/usr/bin/env bash
# In a build root, after scripts/package: builds this tree with its tests
# (arm64: cross-built, the tests then run through qemu-user-static), runs the
# unit tests when asked, and gathers in build/out what is taken out of the
# root: the packages, the software token and its admin tool for the smoke
# test, and the test log.
# Usage: packaging/unit-tests.sh true|false   (SEALGATE_CMAKE_ARGS as for scripts/package)
set -euo pipefail
run_tests=$1
build=build/tests
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSEALGATE_BENCH=OFF \
    -DSEALGATE_TESTS="$([ "$run_tests" = true ] && echo ON || echo OFF)" \
    ${SEALGATE_CMAKE_ARGS:-} >/dev/null
mkdir -p build/out
if [ "$run_tests" = true ]; then
    # The unit tests' folders only: the integration tests run in scripts/test.
    targets=()
    for dir in codec sm cms skf pkcs11 provider protocol front app softskf; do
        [ -d "tests/$dir" ] && targets+=("tests/$dir/all")
    done
    cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" softskf softskf-admin
    (cd "$build" && ctest -L unit -j "$(nproc)" --output-on-failure) 2>&1 | tee build/out/unit-tests.log
else
    cmake --build "$build" -j "$(nproc)" --target softskf softskf-admin
fi
cp build/package/*.deb build/package/*.ddeb "$build"/tokens/softskf/libsoftskf.so \
    "$build"/tokens/softskf/softskf-admin build/out/
