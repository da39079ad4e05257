# shellcheck shell=bash
# Sourced by the benchmark scripts: one measured run of a program, its checks,
# and the arithmetic of the summary lines.
#
# rusage_bin: bench/rusage.c built once per version of it (cc), in a folder
# of this user's; prints its path.
rusage_bin() {
  local src sum dir bin
  src="$(dirname "${BASH_SOURCE[0]}")/rusage.c"
  sum=$(sha1sum "$src" | cut -c1-12)
  dir="${TMPDIR:-/tmp}/pellucast-bench-$(id -u)"
  bin="$dir/rusage-$sum"
  if [ ! -x "$bin" ]; then
    mkdir -p "$dir" || return 1
    cc -O2 -Wall -Wextra -Werror -o "$bin.$$" "$src" && mv -f "$bin.$$" "$bin" || return 1
  fi
  echo "$bin"
}
RUSAGE_BIN=${RUSAGE_BIN:-$(rusage_bin)} || { echo "cannot build bench/rusage.c (cc missing?)"; exit 1; }

# measure LABEL OUTFILE CMD...: runs CMD under bench/rusage.c; OUTFILE gets
# the program's output, OUTFILE.time "user system maxrss_kb". Returns CMD's
# exit status.
measure() {
  local label=$1 out=$2
  shift 2
  "$RUSAGE_BIN" "$out.time" "$@" >"$out" 2>"$out.err"
  local rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "FAILED: $label exited with status $rc:"
    tail -5 "$out.err" | sed 's/^/  /'
    tail -3 "$out" | sed 's/^/  /'
  fi
  return "$rc"
}

# CPU seconds (user + system) and peak RSS in MB of a measured run.
cpu_of() { awk 'NF >= 3 && $1 ~ /^[0-9.]+$/ { printf "%.4f", $1 + $2 }' "$1.time"; }
rss_of() { awk 'NF >= 3 && $1 ~ /^[0-9.]+$/ { printf "%.0f", $3 / 1024 }' "$1.time"; }

# h2load_check LABEL OUTFILE N: h2load must report N requests succeeded and
# N 2xx; prints its req/s. Fails loudly otherwise.
h2load_check() {
  local label=$1 out=$2 n=$3 ok xx rps
  ok=$(awk '/^requests:/ { for (i = 1; i <= NF; i++) if ($i == "succeeded,") print $(i - 1) }' "$out")
  xx=$(awk '/^status codes:/ { print $3 }' "$out")
  rps=$(awk '/^finished in/ { gsub(",", ""); for (i = 1; i <= NF; i++) if ($i ~ /^req\/s/) print $(i - 1) }' "$out")
  if [ "${ok:-0}" != "$n" ] || [ "${xx:-0}" != "$n" ] || [ -z "$rps" ]; then
    echo "FAILED: $label: $n requests sent, ${ok:-?} succeeded, ${xx:-?} answered 2xx:" >&2
    grep -E '^(requests|status codes|finished)' "$out" | sed 's/^/  /' >&2
    return 1
  fi
  echo "$rps"
}

# client_check LABEL OUTFILE N: a client's line "...sent=<n>|ok=<n> failed=<m>
# seconds=<s>" must account for N messages, none failed; prints msgs/s.
client_check() {
  local label=$1 out=$2 n=$3 line ok failed secs
  line=$(grep -E '(^| )(ok|sent)=[0-9]+ failed=[0-9]+ seconds=[0-9.]+' "$out" | tail -1)
  ok=$(echo "$line" | sed -nE 's/.*(ok|sent)=([0-9]+).*/\2/p')
  failed=$(echo "$line" | sed -nE 's/.*failed=([0-9]+).*/\1/p')
  secs=$(echo "$line" | sed -nE 's/.*seconds=([0-9.]+).*/\1/p')
  if [ "${ok:-0}" != "$n" ] || [ "${failed:-1}" != 0 ] || [ -z "$secs" ]; then
    echo "FAILED: $label: $n messages, reported \"${line:-nothing}\"" >&2
    return 1
  fi
  awk -v n="$n" -v s="$secs" 'BEGIN { if (s > 0) printf "%.0f", n / s; else print 0 }'
}

# Microseconds of CPU per message.
us_per() { awk -v c="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.1f", c * 1e6 / n; else print "?" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && a > 0 && b > 0) printf "%.2f", a / b; else print "?" }'; }
median() { printf '%s\n' "$@" | grep -E '^[0-9.]+$' | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "?" }'; }
# "within" when A op B holds (op is <= or >=), else "MISSED".
verdict() {
  awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN {
    if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/) { print "?"; exit }
    ok = (op == "<=") ? (a + 0 <= b + 0) : (a + 0 >= b + 0); print ok ? "met" : "MISSED" }'
}

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
