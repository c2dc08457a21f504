#!/usr/bin/env bash
# Sondrik: one entry point for the demo, the tests and the benchmarks.
#   ./run.sh demo    build the library, s5sim and rk512 only, start the S5 simulator on a
#                    pseudo-terminal and talk to it
#   ./run.sh test    build and run the whole suite, then again under ASan+UBSan, and the
#                    threaded tests under TSan
#   ./run.sh bench   build and run the benchmarks: polling (one channel; 256 channels at once),
#                    the library side by side with a minimal hand-written requester, and the
#                    MQTT gateway with 32 simulated PLCs x 64 items
#   ./run.sh fuzz [SECONDS]   build the libFuzzer targets with clang and run each for SECONDS
#                    (default 600) under ASan+UBSan
#   ./run.sh soak [MINUTES]   run channels against fault-injecting simulators (one through a
#                    device server that drops the connection) with four client threads for
#                    MINUTES (default 10) and account every write; then the MQTT gateway as long
#                    with PLCs that fail, a broker restarted and writes from MQTT, every write
#                    answered and none applied twice
#   ./run.sh package build only what the Debian packages hold and the packages (libsondrik1,
#                    libsondrik-about-x11, libsondrik-dev, sondrik-tools, python3-sondrik,
#                    sondrik-gateway) and the Python wheel (pip install into any Python)
#                    into build-package/packages
#   ./run.sh windows cross-build the Windows DLLs and programs (x86_64 and i686) into a zip for
#                    Windows users
# Each command installs what it needs first (apt-get, as root or through sudo).
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev binutils
          qt6-base-dev libx11-dev libxfixes-dev libxft-dev fonts-dejavu-core xvfb xauth x11-utils xdotool xdg-utils
          dpkg-dev file python3 python3-pytest python3-setuptools python3-venv pandoc man-db clang libclang-rt-dev
          g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix googletest wine wine64 zip
          imagemagick x11-apps fonts-wine ser2net
          libmosquitto-dev libyaml-cpp-dev mosquitto mosquitto-clients openssl tshark
          libprotobuf-c-dev protobuf-c-compiler protobuf-compiler python3-protobuf python3-paho-mqtt
          libmicrohttpd-dev libsystemd-dev prometheus chromium)

# What ./run.sh demo needs: a compiler and CMake, nothing for tests, desktops or Windows.
DEMO_PACKAGES=(cmake ninja-build g++ pkg-config libmosquitto-dev libyaml-cpp-dev mosquitto mosquitto-clients
               libprotobuf-c-dev protobuf-c-compiler protobuf-compiler libmicrohttpd-dev libsystemd-dev)
# What ./run.sh package needs: the library, its About plugin, the programs, the man pages.
PACKAGE_PACKAGES=(cmake ninja-build g++ pkg-config libx11-dev libxft-dev dpkg-dev file pandoc libmosquitto-dev libyaml-cpp-dev python3
                  libprotobuf-c-dev protobuf-c-compiler libmicrohttpd-dev libsystemd-dev)

install_packages() { # install_packages [PACKAGE...]: the given ones, else all of PACKAGES
  local missing=() wanted=("$@")
  [ ${#wanted[@]} -eq 0 ] && wanted=("${PACKAGES[@]}")
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

build() { # build DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

build_windows() { # build_windows DIR ARCH (x86_64 or i686): the DLL and the Win32 programs, cross-built with mingw-w64
  build "$1" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-$2.cmake -DCMAKE_BUILD_TYPE=Release -DSONDRIK_GUI=ON
}

run_tests() { # run_tests DIR [ctest options...]
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@"
}

build_fuzz() {
  CC=clang CXX=clang++ cmake -S fuzz -B build-fuzz -G Ninja >/dev/null
  cmake --build build-fuzz -j "$(nproc)"
}

run_fuzz() { # run_fuzz SECONDS: each target in turn, new inputs kept in build-fuzz/corpus-*
  local seconds=$1 t log
  mkdir -p build-fuzz/artifacts
  for t in receive served load operand telnet gateway_config gateway_payload gateway_sparkplug; do
    if [ ! -x "build-fuzz/fuzz_$t" ]; then
      echo "-- fuzz_$t: not built (see the configure output of build-fuzz)"
      continue
    fi
    mkdir -p "build-fuzz/corpus-$t"
    log="build-fuzz/fuzz_$t.log"
    echo "-- fuzz_$t: ${seconds} s"
    if ! ./build-fuzz/fuzz_$t -max_total_time="$seconds" -timeout=10 \
        -artifact_prefix=build-fuzz/artifacts/ "build-fuzz/corpus-$t" "fuzz/corpus/$t" >"$log" 2>&1; then
      tail -n 40 "$log"
      echo "fuzz_$t found a failure; the input is in build-fuzz/artifacts/" >&2
      return 1
    fi
    grep -E '^Done [0-9]+ runs' "$log" | sed "s/^/   fuzz_$t: /"
    grep -E 'DONE' "$log" | tail -n 1 | sed "s/^/   fuzz_$t: /"
  done
}

case "${1:-}" in
  demo)
    install_packages "${DEMO_PACKAGES[@]}"
    cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONDRIK_TESTS=OFF -DSONDRIK_GUI=OFF >/dev/null
    echo "Building the library, s5sim, rk512 and s5gateway (log: build-demo/build.log)"
    cmake --build build-demo -j "$(nproc)" --target s5sim rk512 s5gateway >build-demo/build.log 2>&1 ||
      { tail -n 40 build-demo/build.log; exit 1; }
    ./demo/run-demo.sh build-demo
    ./demo/gateway-demo.sh build-demo
    ./demo/sparkplug-demo.sh build-demo
    ;;
  test)
    install_packages
    echo "== plain build =="
    build build
    run_tests build
    echo "== Windows DLLs: i686 export table, x86_64 suite under wine =="
    build_windows build-win32 i686
    ctest --test-dir build-win32 --output-on-failure
    build_windows build-win64 x86_64
    tests/windows/wine/wine-session.sh build-win64 build -j "$(nproc)"
    echo "== Windows About box, Pollbench and Snapbench under wine on Xvfb =="
    tests/windows/wine/wine-gui-session.sh build-win64 build build-win64/gui-output
    echo "== soak (90 s) =="
    ./build/bench/soak 90
    echo "== gateway soak (60 s) =="
    ./build/bench/gateway_soak 60
    echo "== fuzzing (25 s a target) =="
    build_fuzz
    run_fuzz 25
    echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
    build build-asan -DSONDRIK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan
    echo "== ThreadSanitizer (threaded tests) =="
    build build-tsan -DSONDRIK_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug 
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" setarch "$(uname -m)" -R \
      ctest --test-dir build-tsan --output-on-failure -L threaded
    ;;
  bench)
    install_packages
    build build
    ./build/bench/poll_bench "${@:2}"
    ./build/bench/reference_bench
    ./build/bench/trace_bench
    ./build/bench/scale_bench 256 20
    ./build/bench/device_server_bench
    ./build/bench/cp_bench
    if [ -x ./build/bench/gateway_bench ]; then ./build/bench/gateway_bench 32 64 500 40; fi
    ;;
  fuzz)
    install_packages
    build_fuzz
    run_fuzz "${2:-600}"
    ;;
  soak)
    install_packages
    build build
    ./build/bench/soak $(( ${2:-10} * 60 ))
    ./build/bench/gateway_soak $(( ${2:-10} * 60 ))
    ;;
  package)
    # Only what the packages hold: library, About plugin, programs, man pages.
    install_packages "${PACKAGE_PACKAGES[@]}"
    cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONDRIK_TESTS=OFF >/dev/null
    cmake --build build-package -j "$(nproc)" --target sondrik rk512 s5sim s5gateway man_pages # sondrik brings its plugin
    (cd build-package && cpack -G DEB -B packages)
    # The Python binding also as a wheel, for interpreters other than Debian's python3 (a
    # venv, pyenv): pip install it; it loads libsondrik.so.1 of libsondrik1.
    python3 packaging/python/make_wheel.py build-package/packages >/dev/null
    ls -1 build-package/packages/*.deb build-package/packages/*.whl
    ;;
  windows)
    install_packages
    build_windows build-win32 i686
    build_windows build-win64 x86_64
    exec ./packaging/windows/make-zip.sh build-win32 build-win64 dist
    ;;
  *)
    echo "usage: $0 demo|test|bench|fuzz [SECONDS]|soak [MINUTES]|package|windows" >&2
    exit 2
    ;;
esac
