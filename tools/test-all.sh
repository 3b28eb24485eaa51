#!/usr/bin/env bash
# Installs what the tests need on a fresh Debian machine, then builds and runs every test:
# the C++ suite (gcc, warnings as errors), the same under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang), short fuzz runs, the Python suite, the Linux
# kernel's 9p client mounting the served device in a QEMU guest, the USB gadget carrier
# against the kernel's USB stacks in another, the test device firmware on three boards booted under
# qemu-system-arm and reached over its serial line, and the package as it would be published.
#
# The steps are the table below; each runs as soon as the steps it needs have passed,
# beside the others, with its output in build-logs/STEP.log (printed when it fails).
# The run fails when any step fails; a step whose needs failed does not run. When more
# steps are ready than may run at once, the earlier rows go first. A new step is one row.
#   tools/test-all.sh                  # every step
#   tools/test-all.sh python examples  # these steps and what they need
# WICKET_JOBS is the cores the builds and test runners use (default: all this process may
# use); WICKET_TEST_STEPS bounds how many steps run at once (default: half of those, at
# least 3).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${WICKET_JOBS:-$(nproc 2>/dev/null || echo 2)}
venv=$root/build-venv
logs=$root/build-logs
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs  # pip's builds too, which call cmake --build
pytest_workers=$(( jobs < 2 ? 2 : jobs > 8 ? 8 : jobs ))
step_limit=2400  # seconds: no step of today's takes a fifth of that

#  name            needs                         command
STEPS='
packages        | -                           | system_packages
venv            | packages                    | python_environment
py9p            | packages                    | install_py9p
gcc-configure   | py9p                        | cmake_configure build-gcc gcc -DCMAKE_BUILD_TYPE=Debug -DWICKET_WERROR=ON -DWICKET_BENCH=ON
gcc-for-python  | gcc-configure               | cmake --build build-gcc --target wicket_usbemu wicket-gadget
wheel           | packages                    | make_wheel
install         | wheel venv                  | "$venv/bin/python" -m pip install -q --force-reinstall --no-deps build-dist/repaired/wicket-*.whl
python          | install gcc-for-python      | python_suite
asan-build      | py9p                        | asan_build
# A time budget, not an amount of work: niced, on few cores it takes what the rest leave.
fuzz            | asan-build                  | nice -n 10 tools/fuzz-short.sh build-asan 60
gadget          | install gcc-for-python      | GUEST_WORK=build-guest-gadget tools/gadget-guest-test.sh build-gcc "$venv/bin/python"
gadget-python   | install gcc-for-python      | GUEST_WORK=build-guest-gadget-python tools/gadget-guest-test.sh build-gcc "$venv/bin/python" python-device
kernel          | install                     | tests/kernel/run.sh "$venv/bin/python"
kernel-python   | install                     | tests/kernel/run.sh "$venv/bin/python" python-device
kernel-broker   | install                     | tests/kernel/run.sh "$venv/bin/python" broker
gcc-build       | gcc-for-python              | cmake --build build-gcc
gcc-tests       | gcc-build                   | ctest --test-dir build-gcc --output-on-failure -j"$jobs" --timeout 300
asan-tests      | asan-build                  | asan_tests
python-asan     | gcc-for-python              | WICKET_USBEMU=$(usbemu) tools/python-asan.sh -p no:cacheprovider -n "$pytest_workers"
fw-mps2-an385   | install                     | WICKET_VENV="$venv" tools/firmware-tests.sh mps2-an385
fw-lm3s6965evb  | install                     | WICKET_VENV="$venv" tools/firmware-tests.sh lm3s6965evb
fw-microbit     | install                     | WICKET_VENV="$venv" tools/firmware-tests.sh microbit
fw-example      | install                     | WICKET_VENV="$venv" tools/firmware-tests.sh example
footprint       | install                     | footprint_check
# The browser tests (Chromium from Debian, through Playwright): about 20 seconds.
web             | install                     | cd tests/web && "$venv/bin/python" -X dev -m pytest -q -p no:cacheprovider .
examples        | install                     | cd examples && "$venv/bin/python" -X dev -m pytest -q -p no:cacheprovider .
api-docs        | install                     | "$venv/bin/python" tools/api-docs.py build-docs/api
package         | wheel                       | tools/package-check.sh "$root/build-venv-dist/bin/python" check
python39        | packages                    | oldest_python
no-usb          | packages                    | without_usb
'

# About a minute and a half. The map figures must match the committed table; the
# high-water marks of the running images are shown, not compared.
footprint_check() {
  mkdir -p build-footprint
  bench/footprint.sh "$venv" > build-footprint/footprint.md
  cat build-footprint/footprint.md
  if ! diff <(grep -v -E "high-water|peak" bench/footprint.md) \
      <(grep -v -E "high-water|peak" build-footprint/footprint.md); then
    echo "bench/footprint.md is stale: bench/footprint.sh > bench/footprint.md" >&2
    return 1
  fi
}

system_packages() {
  local apt_packages=(build-essential clang libclang-rt-14-dev llvm cmake ninja-build pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev libusb-1.0-0-dev umockdev libumockdev-dev
    libfuse3-dev fuse3
    python3-venv python3-dev qemu-system-x86 linux-image-amd64 busybox-static cpio kmod
    util-linux gcc-arm-none-eabi libnewlib-arm-none-eabi picolibc-arm-none-eabi qemu-system-arm
    tshark chromium)
  local missing=() p sudo=""
  for p in "${apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}

# The published wheel, made with a small venv of its own so that it need not wait for
# the test venv; the test venv then installs it.
make_wheel() {
  [ -x build-venv-dist/bin/python ] || python3 -m venv build-venv-dist
  tools/package-check.sh "$root/build-venv-dist/bin/python" build
}

python_environment() {
  [ -x "$venv/bin/python" ] || python3 -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r tools/test-requirements.txt
  cp tools/test-requirements.txt "$venv/.wicket-test-requirements"
}

# py9p, the independent 9P2000 peer (Python 2 code) for the interoperability tests.
python2() {
  local candidate
  for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/2.7*/bin/python2.7 \
                   "$(command -v python2.7 || true)" "$(command -v python2 || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ] && "$candidate" -c 'import sys' 2>/dev/null; then
      echo "$candidate"; return
    fi
  done
  echo "no Python 2.7 found: py9p 1.0.8 needs one (pyenv install 2.7.18)" >&2
  return 1
}
install_py9p() {
  local py2
  py2=$(python2)
  "$py2" -c 'from py9p import py9p' 2>/dev/null || "$py2" -m pip install -q py9p==1.0.8
}

cmake_configure() {
  local build=$1 compiler=$2; shift 2
  local cc=gcc cxx=g++
  [ "$compiler" = clang ] && cc=clang cxx=clang++
  CC=$cc CXX=$cxx cmake -S . -B "$build" -G Ninja -DWICKET_PY9P_PYTHON="$(python2)" "$@"
}

usbemu() { echo "$root/build-gcc/transport/libwicket_usbemu.so"; }

python_suite() {
  # Shuffled, so that a test leaning on what another left behind fails here; pytest -q
  # hides the seed, so it is chosen and shown here (WICKET_TEST_SEED repeats an order).
  local seed=${WICKET_TEST_SEED:-$RANDOM}
  echo "the Python suite in the order of --random-order-seed=$seed"
  WICKET_NO_INSTALL=1 WICKET_USBEMU=$(usbemu) \
    tools/python-tests.sh -p no:cacheprovider -n "$pytest_workers" --random-order-seed="$seed"
}

asan_build() {
  cmake_configure build-asan clang -DCMAKE_BUILD_TYPE=Debug -DWICKET_WERROR=ON \
    -DWICKET_SANITIZE=ON -DWICKET_FUZZ=ON
  cmake --build build-asan
}
asan_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 300
}

# The package on the oldest Python it supports.
oldest_python() {
  local pyenv_root=${PYENV_ROOT:-$HOME/.pyenv} py39
  py39=$(ls "$pyenv_root"/versions/3.9*/bin/python3.9 2>/dev/null | head -n 1 || true)
  if [ -z "$py39" ] && command -v pyenv >/dev/null; then
    pyenv install -s 3.9.18
    py39=$pyenv_root/versions/3.9.18/bin/python3.9
  fi
  [ -n "$py39" ] && [ -x "$py39" ] || {
    echo "no Python 3.9, and pyenv could not install one: the oldest supported Python is untested" >&2
    return 1
  }
  [ -x build-venv39/bin/python ] || "$py39" -m venv build-venv39
  build-venv39/bin/python -m pip install -q .
  (cd /tmp && "$root/build-venv39/bin/python" -c \
    'import wicket; c = wicket.Client(wicket.LocalConnection()); assert c.readAll("msg") == b"orlop test"')
  echo "Python 3.9 ($py39): installed and ran"
}

# The package built without USB and FUSE support.
without_usb() {
  [ -x build-venv-nousb/bin/python ] || python3 -m venv build-venv-nousb
  build-venv-nousb/bin/python -m pip install -q pytest
  build-venv-nousb/bin/python -m pip install -q -C cmake.define.WICKET_USB=OFF \
    -C cmake.define.WICKET_MOUNT=OFF .
  (cd tests/python && "$root/build-venv-nousb/bin/python" -m pytest -q -p no:cacheprovider \
    usb_missing_check.py mount_missing_check.py)
}

# --- the scheduler ---------------------------------------------------------------

declare -A needs command state began took
order=()
while IFS='|' read -r name need cmd; do
  name=${name//[[:space:]]/}
  case $name in ''|'#'*) continue ;; esac
  need=$(echo $need)
  [ "$need" = - ] && need=""
  order+=("$name"); needs[$name]=$need; command[$name]=${cmd# }; state[$name]=waiting
done <<< "$STEPS"

# One step alone, as the scheduler runs it: tools/test-all.sh --step NAME.
if [ "${1:-}" = --step ]; then
  [ -n "${command[${2:-}]:-}" ] || { echo "no step ${2:-}" >&2; exit 2; }
  export PATH="$venv/bin:$PATH"
  WICKET_PY9P_PYTHON=$(python2 2>/dev/null) || true
  export WICKET_PY9P_PYTHON  # the Python suites' fsspec tests serve a folder with it
  TIMEFORMAT='cpu: %U s user, %S s system'
  time eval "${command[$2]}"
  exit
fi

# Named steps: those and, before them, everything they need.
if [ $# -gt 0 ]; then
  declare -A wanted
  want() {
    [ -n "${command[$1]:-}" ] || { echo "no step $1; the steps: ${order[*]}" >&2; exit 2; }
    [ -n "${wanted[$1]:-}" ] && return; wanted[$1]=1
    local n; for n in ${needs[$1]}; do want "$n"; done
  }
  for n in "$@"; do want "$n"; done
  for n in "${order[@]}"; do [ -n "${wanted[$n]:-}" ] || state[$n]=unwanted; done
fi

limit=${WICKET_TEST_STEPS:-$(( jobs / 2 < 3 ? 3 : jobs / 2 ))}
rm -rf "$logs"
mkdir -p "$logs"
declare -A pid_step
running=0
failed=0
run_began=$(date +%s)

stop_all() {
  local pid
  for pid in "${!pid_step[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
}
trap 'stop_all; exit 130' INT TERM

launch() {
  local name=$1
  echo "start  $name"
  # timeout leads a process group of its own, so the limit (and stop_all) ends the
  # whole step, guests and servers included.
  timeout -s KILL "$step_limit" "$root/tools/test-all.sh" --step "$name" \
    >"$logs/$name.log" 2>&1 </dev/null &
  pid_step[$!]=$name
  began[$name]=$(date +%s)
  state[$name]=running
  running=$((running + 1))
}

while :; do
  # Start what may start, in the table's order; skip what can no longer run.
  for name in "${order[@]}"; do
    [ "${state[$name]}" = waiting ] || continue
    ready=1
    for n in ${needs[$name]}; do
      case ${state[$n]} in
        passed) ;;
        failed|skipped) state[$name]=skipped; ready=0
          echo "skip   $name: it needs $n"; break ;;
        unwanted) echo "step $name needs $n, which is not wanted" >&2; exit 2 ;;
        *) ready=0 ;;
      esac
    done
    [ $ready = 1 ] && [ $running -lt "$limit" ] && launch "$name"
  done
  [ $running -gt 0 ] || break
  done_pid=""
  status=0
  wait -n -p done_pid "${!pid_step[@]}" || status=$?
  [ -n "$done_pid" ] || continue
  name=${pid_step[$done_pid]}
  unset "pid_step[$done_pid]"
  running=$((running - 1))
  took[$name]=$(( $(date +%s) - began[$name] ))
  if [ $status = 0 ]; then
    state[$name]=passed
    echo "passed $name (${took[$name]} s)"
  else
    state[$name]=failed
    failed=1
    [ $status = 137 ] && echo "(killed: over its limit of $step_limit s, or by a signal)" >>"$logs/$name.log"
    printf '\n==== FAILED %s (status %s, %s s): its log, %s\n' \
      "$name" "$status" "${took[$name]}" "$logs/$name.log"
    cat "$logs/$name.log"
    printf '==== end of %s\n\n' "$name"
  fi
done

printf '\n==== summary: %s s in all\n' "$(( $(date +%s) - run_began ))"
for name in "${order[@]}"; do
  case ${state[$name]} in
    unwanted) ;;
    passed|failed) printf '  %-7s %5s s  %-16s %s\n' "${state[$name]}" "${took[$name]}" "$name" \
      "$(grep -a '^cpu: ' "$logs/$name.log" | tail -n 1)" ;;
    *) printf '  %-7s %5s    %s\n' "${state[$name]}" - "$name"; failed=1 ;;
  esac
done
if [ $failed = 0 ]; then echo "all tests passed"; else echo "FAILED" >&2; exit 1; fi
