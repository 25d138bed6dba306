# Sourced by the scripts that wait on long, quiet work (a build into a log file, tests running
# beside others with their output held back, a large folder removed): whoever watches the run
# sees at least every MORVANE_HEARTBEAT seconds (50 by default, under a minute) what is still
# being waited for.
#
#   long_job >"$log" 2>&1 &
#   started=$SECONDS
#   ...
#   wait_saying $! "the Ray tests" "$started" || status=$?

heartbeat="${MORVANE_HEARTBEAT:-50}"

# Prints seconds as 45s or 3m05s.
duration() {
  if [ "$1" -lt 60 ]; then
    echo "${1}s"
  else
    printf '%dm%02ds\n' $(($1 / 60)) $(($1 % 60))
  fi
}

# wait_saying PID WHAT [STARTED [QUIET]]: waits for the background job PID and returns its
# status. While the job runs it says what is waited for, after QUIET seconds of the wait (0 by
# default: at once) and then every heartbeat. STARTED (a $SECONDS value) is when the job began,
# for the time shown; by default, when the wait did.
wait_saying() {
  local pid=$1 what=$2 started=${3:-$SECONDS} quiet=${4:-0}
  local waited=$SECONDS said="" naps=0
  while kill -0 "$pid" 2>/dev/null; do
    if { [ -z "$said" ] && [ $((SECONDS - waited)) -ge "$quiet" ]; } ||
      { [ -n "$said" ] && [ $((SECONDS - said)) -ge "$heartbeat" ]; }; then
      echo "waiting for $what ($(duration $((SECONDS - started))) so far)"
      said=$SECONDS
    fi
    # Short naps first: most jobs waited for at the end of something are nearly done.
    if [ $naps -lt 10 ]; then
      sleep 0.1
      naps=$((naps + 1))
    else
      sleep 1
    fi
  done
  wait "$pid"
}

# remove_saying FOLDER: rm -rf, saying so when it takes more than a few seconds (a folder of
# venvs holds hundreds of thousands of files).
remove_saying() {
  rm -rf "$1" &
  wait_saying $! "$1 to be removed" "" 3 || true
}
