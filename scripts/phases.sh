# Sourced by .ci/run, scripts/fuzz and scripts/test: times the phases of a run.
#
#   quarn_phase <name>   closes the phase that is open (if any) and opens <name>
#   quarn_phase          closes the phase that is open
#
# Where $QUARN_PHASE_TIMES names a file, each closed phase appends to it the line
#   <name><TAB><wall seconds><TAB><CPU seconds>
# the CPU seconds being the user and system time of the commands the script
# ran (and waited for) during the phase, and <file>.open holds the name of the
# phase open now (empty between phases), for a watcher that samples the run.
# Without it nothing is written.
quarn_phase_name=""
quarn_phase_start=0
quarn_phase_cpu=0

# Sets quarn_cpu_ms to the user plus system time of the script's finished
# children, in milliseconds. (times runs in this shell: in a command
# substitution it would report the subshell's children.)
quarn_children_cpu() {
  local file
  file=$(mktemp)
  times >"$file"
  quarn_cpu_ms=$(tail -n 1 "$file" | awk '{
    ms = 0
    for (i = 1; i <= NF; i++) {
      split($i, p, "m"); sub("s", "", p[2]); ms += (p[1] * 60 + p[2]) * 1000
    }
    printf "%d", ms }')
  rm -f "$file"
}

quarn_phase() {
  [ -n "${QUARN_PHASE_TIMES:-}" ] || return 0
  local now cpu
  now=$(date +%s.%N)
  quarn_children_cpu
  cpu=$quarn_cpu_ms
  if [ -n "$quarn_phase_name" ]; then
    awk -v n="$quarn_phase_name" -v a="$quarn_phase_start" -v b="$now" -v c="$((cpu - quarn_phase_cpu))" \
      'BEGIN { printf "%s\t%.0f\t%.0f\n", n, b - a, c / 1000 }' >>"$QUARN_PHASE_TIMES"
  fi
  quarn_phase_name=${1:-}
  quarn_phase_start=$now
  quarn_phase_cpu=$cpu
  printf '%s\n' "$quarn_phase_name" >"$QUARN_PHASE_TIMES.open"
}

# A script that stops early (a failed build or test) still closes its phase.
trap quarn_phase EXIT
