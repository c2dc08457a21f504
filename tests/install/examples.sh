# Shared by install_test.sh and deb_test.sh: the installed examples run as a user runs them,
# the bash completions answer, and the Python wheel goes into a venv. Source it, then call
# the functions; each prints what went wrong and returns non-zero.

# start_sim S5SIM ARGS...: starts the simulator on a pseudo-terminal; sets sim_pid and sim_pty.
start_sim() {
  local out=$tmp/sim.$RANDOM.out
  "$@" --pty >"$out" 2>&1 &
  sim_pid=$!
  local i
  for ((i = 0; i < 100; i++)); do # at most 10 s for its first line
    sim_pty=$(head -1 "$out" 2>/dev/null || true)
    [[ $sim_pty == /dev/* ]] && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "s5sim did not start: $(cat "$out")"
  return 1
}

stop_sim() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
}

# run_c_example S5SIM EXAMPLE_DIR: copies the example, builds it with its Makefile (pkg-config)
# and reads DB10.DW0 from the simulator.
run_c_example() {
  local s5sim=$1 dir=$tmp/c-example
  cp -r "$2" "$dir"
  make -s -C "$dir" >/dev/null || { echo "the C example does not build"; return 1; }
  start_sim "$s5sim" --set DB10.DW0=4660 || return 1
  local said
  said=$("$dir/read_db" "$sim_pty" 2>&1) || true
  stop_sim
  [ "$said" = "DB10.DW0 = 4660 (no error)" ] || { echo "the C example said: $said"; return 1; }
}

# run_python_example S5SIM EXAMPLE PYTHON: read, write, a refused read, poll with a refused
# operand, and a served block.
run_python_example() {
  local s5sim=$1 example=$2 python=$3 out=$tmp/python-example.out
  start_sim "$s5sim" --set DB10.DW0=4660 --missing-db 99 || return 1
  (cd "$tmp" && timeout 60 "$python" "$example" "$sim_pty") >"$out" 2>&1 || { stop_sim; echo "the Python example failed:"; cat "$out"; return 1; }
  stop_sim
  for want in "DB10.DW0 = [4660" "refused: 12510" "'DB99.DW0': 2510" "DB20 as served: [7, 8, 9]"; do
    grep -qF "$want" "$out" || { echo "the Python example did not say '$want':"; cat "$out"; return 1; }
  done
}

# offer FILE WORDS...: what the completion in FILE offers for the last of WORDS.
offer() {
  local file=$1
  shift
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
           f=$(complete -p "$1" | awk "{print \$(NF-1)}"); "$f"; printf "%s\n" "${COMPREPLY[@]}"' _ "$file" "$@"
}

# check_completions DIR [s5gateway]
check_completions() {
  local dir=$1
  [ "$(offer "$dir/rk512" rk512 --pari)" = "--parity" ] || { echo "rk512 completion: no --parity"; return 1; }
  [ "$(offer "$dir/rk512" rk512 --device /dev/null po)" = "poll" ] || { echo "rk512 completion: no poll"; return 1; }
  [ "$(offer "$dir/rk512" rk512 --format kf)" = "kf" ] || { echo "rk512 completion: no kf"; return 1; }
  [ "$(offer "$dir/rk512" rk512 --format dw)" = "dw32" ] || { echo "rk512 completion: no dw32"; return 1; }
  [ "$(offer "$dir/rk512" rk512 form)" = "formats" ] || { echo "rk512 completion: no formats"; return 1; }
  [ "$(offer "$dir/s5sim" s5sim --missing)" = "--missing-db" ] || { echo "s5sim completion: no --missing-db"; return 1; }
  if [ "${2:-}" = s5gateway ]; then
    [ "$(offer "$dir/s5gateway" s5gateway --che)" = "--check" ] || { echo "s5gateway completion: no --check"; return 1; }
  fi
}

# wheel_in_venv SOURCE_ROOT: builds the wheel, pip installs it into a new venv of Debian's
# python3 and imports it there; the library comes from the system's loader (LD_LIBRARY_PATH
# stands in for an install into a prefix).
wheel_in_venv() {
  local wheel
  wheel=$(python3 "$1/packaging/python/make_wheel.py" "$tmp/wheel") || { echo "no wheel"; return 1; }
  /usr/bin/python3 -m venv "$tmp/venv" || { echo "no venv"; return 1; }
  "$tmp/venv/bin/pip" install -q --no-index "$wheel" || { echo "pip refused the wheel"; return 1; }
  local said
  said=$(cd "$tmp" && "$tmp/venv/bin/python" -c 'import sondrik, sys
print(sondrik.__file__.startswith(sys.prefix), sondrik.library_version() == sondrik.__version__)' 2>&1)
  [ "$said" = "True True" ] || { echo "the wheel in a venv: $said"; return 1; }
}
