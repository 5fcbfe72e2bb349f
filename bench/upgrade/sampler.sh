#!/bin/sh
# Runs inside the simulated device around the upgrader ("$@"): samples the
# program's own CPU time (/proc/PID/task/*/schedstat, in nanoseconds, and
# /proc/PID/stat: cutime, cstime of the shell commands it waited for) and its private memory, in total and in
# the mapping of the pack (/proc/PID/smaps), every 20 ms until it ends.
"$@" &
p=$!
proc=/proc/self/../$p
while :; do
    st=$(cat "$proc/stat" 2>/dev/null) || break
    case "$st" in *") Z "*) break ;; esac
    last=$st
    # Nanoseconds on the CPU of each of its threads (the main and LED threads).
    sched=$(cat "$proc"/task/*/schedstat 2>/dev/null | awk '{ ns += $1 } END { print ns + 0 }')
    awk '/^[0-9a-f]+-[0-9a-f]+ / { pack = ($6 == "/tmp/pack") }
         /^Private_(Clean|Dirty):/ { all += $2; if (pack) inpack += $2 }
         END { print "bench-mem", all + 0, inpack + 0 }' "$proc/smaps" 2>/dev/null
    usleep 20000
done
wait "$p"
echo "bench-status $?"
echo "bench-stat $last"
echo "bench-sched $sched"
