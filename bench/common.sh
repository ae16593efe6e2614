# What the benchmark scripts share; sourced, not run.

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
# The median of field N (from 1) of the lines given, one figure a run.
field() {
  local n=$1
  shift
  printf '%s\n' "$@" | awk -v n="$n" '{print $n}' | median
}

# Wall and processor seconds of one run of COMMAND, on one line, its output and errors to OUT (the
# figures pass through $work). perf's task-clock counts the processor time of every thread and child
# of the command to the microsecond, where time(1) counts in steps of 10 ms; without a perf that
# works here, time(1) it is.
perf_counts=no
perf stat -x, -e task-clock -o /dev/null -- true >/dev/null 2>&1 && perf_counts=yes
measure() {
  local out=$1 figures=${work:?}/measured
  shift
  if [[ $perf_counts == yes ]]; then
    perf stat -x, -e task-clock,duration_time -o "$figures" -- "$@" >"$out" 2>&1 || return 1
    awk -F, '$3 ~ /^task-clock/ {cpu = $1 / 1000} $3 ~ /^duration_time/ {wall = $1 / 1e9}
      END {printf "%.6f %.6f\n", wall, cpu}' "$figures"
  else
    /usr/bin/time -f "%e %U %S" -o "$figures" "$@" >"$out" 2>&1 || return 1
    awk '{printf "%.6f %.6f\n", $1, $2 + $3}' "$figures"
  fi
}

# Starts BUILD's sandbox on a free port with its data in WORK/sandbox, passing it any further
# arguments; sets base_url and sandbox_pid. What else it says is read and dropped, so that it never
# waits on a full pipe.
start_sandbox() {
  local build=$1 work=$2
  shift 2
  mkfifo "$work/sandbox.out"
  "$build/plinthmark-sandbox" serve --port 0 "$@" --data "$work/sandbox" >"$work/sandbox.out" 2>/dev/null &
  sandbox_pid=$!
  exec 3<"$work/sandbox.out"
  read -r -t 30 base_url <&3
  cat <&3 >/dev/null &
}

stop_sandbox() {
  [[ -n ${sandbox_pid:-} ]] || return 0
  kill -TERM "$sandbox_pid" 2>/dev/null || true
  wait "$sandbox_pid" 2>/dev/null || true
}

# A scratch folder for the script in $work, removed, with the sandbox stopped, when the script ends.
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/plinthmark-$1.XXXXXX")
  trap 'stop_sandbox; rm -rf "$work"' EXIT
}
