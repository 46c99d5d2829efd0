# shellcheck shell=bash
# Shell helpers shared by the test scripts (sourced, never run; bash 5). Messages name the script
# that sourced this file.

# log MESSAGE...: one line on standard error.
log() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }

# loud LINE...: the lines in a box on standard error, to be seen in a long log.
loud() {
  local bar='!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!'
  printf '\n%s\n' "$bar" >&2
  printf '!!! %s\n' "$@" >&2
  printf '%s\n\n' "$bar" >&2
}

# skipped REASON...: this script cannot run here; says so loudly and exits 77, which
# scripts/test reports as skipped, never as passed.
skipped() {
  loud "${0##*/} SKIPPED, NOT PASSED: $*"
  exit 77
}

# The outcome of one check: pass, fail (counted in $failures), check DESCRIPTION COMMAND...,
# and is GOT WANT (says both when they differ).
failures=0
pass() { printf 'ok    %s\n' "$*"; }
fail() {
  printf 'FAIL  %s\n' "$*" >&2
  failures=$((failures + 1))
}
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
is() {
  [[ "$1" == "$2" ]] && return 0
  printf '      got "%s", want "%s"\n' "$1" "$2" >&2
  return 1
}

# now_ms: the wall clock in milliseconds.
now_ms() {
  local us=${EPOCHREALTIME//[!0-9]/}
  echo $((us / 1000))
}

# wait_until [--every SECONDS] SECONDS COMMAND...: runs the command until it succeeds, every 0.1 s
# (or as given); fails once the whole seconds given have passed without. The command runs at
# least once, and once more at the end, however long each run takes.
wait_until() {
  local every=0.1
  if [[ "$1" == --every ]]; then
    every=$2
    shift 2
  fi
  local now=${EPOCHREALTIME//[!0-9]/}
  local end=$((now + $1 * 1000000))
  shift
  until "$@"; do
    now=${EPOCHREALTIME//[!0-9]/}
    ((now < end)) || return 1
    sleep "$every"
  done
}

# stop_pid PID SECONDS [WHAT]: TERM, up to SECONDS for it to end, then KILL; only that process is
# signalled. WHAT names it in the message about a kill.
alive() { kill -0 "$1" 2>/dev/null; }
ended() { ! kill -0 "$1" 2>/dev/null; }
stop_pid() {
  local pid=$1 secs=$2 what=${3:+ ($3)}
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null
  wait_until "$secs" ended "$pid" && return 0
  log "process $pid$what did not stop after ${secs}s: killing it"
  kill -KILL "$pid" 2>/dev/null
  sleep 0.2
}

# stop_pid_file FILE SECONDS: stop_pid on the process the file records, then removes the file
# (one that records no PID is left as it is).
stop_pid_file() {
  local pid
  [[ -s "$1" ]] || return 0
  pid=$(<"$1")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 0
  stop_pid "$pid" "$2" "$1"
  rm -f "$1"
}

# free_port: a random TCP port in 20000-49999 that nothing on this network namespace listens on;
# fails after 50 tries.
free_port() {
  local p i
  for ((i = 0; i < 50; i++)); do
    p=$((20000 + RANDOM % 30000))
    if ! ss -Hltn "sport = :$p" 2>/dev/null | grep -q .; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# engine_ping SOCKET: the engine (Docker or Podman API) on that Unix socket answers /_ping.
engine_ping() { [[ "$(curl -s --max-time 2 --unix-socket "$1" http://d/_ping)" == OK ]]; }

# debian_mirror [APT_DIR]: prints the Debian mirror this machine's apt already uses, read from
# APT_DIR (default /etc/apt): sources.list and sources.list.d/*.list (one-line form) and
# sources.list.d/*.sources (deb822). The first enabled "deb" http(s) source whose path ends in
# /debian wins; failing that, the first one that serves this machine's own release (its
# VERSION_CODENAME, or that with -updates). MOVRA_DEBIAN_MIRROR, when set, is used as given.
# With neither it says so on standard error and fails: no mirror is ever made up here.
debian_mirror() {
  if [ -n "${MOVRA_DEBIAN_MIRROR:-}" ]; then
    printf '%s\n' "${MOVRA_DEBIAN_MIRROR%/}"
    return 0
  fi
  _apt=${1:-/etc/apt}
  _codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release 2>/dev/null | tr -d '"' | head -n 1)
  set -- "$_apt/sources.list"
  for _f in "$_apt"/sources.list.d/*.list "$_apt"/sources.list.d/*.sources; do
    [ -f "$_f" ] && set -- "$@" "$_f"
  done
  _m=$(
    for _f in "$@"; do
      [ -f "$_f" ] || continue
      case $_f in
        *.sources) printf '#%%deb822\n' ;;
        *) printf '#%%oneline\n' ;;
      esac
      cat "$_f"
      printf '\n'
    done | awk -v codename="$_codename" '
      function tolow(s) { return tolower(s) }
      # One candidate: a deb source at uri serving suite.
      function offer(uri, suite, p) {
        if (uri !~ /^https?:\/\/[^\/]/) return
        sub(/\/+$/, "", uri)
        p = uri
        sub(/^https?:\/\/[^\/]*/, "", p)
        if (p ~ /\/debian$/ && best == "") best = uri
        if (codename != "" && (suite == codename || suite == codename "-updates") && second == "")
          second = uri
      }
      function stanza_end(i, n, u, s, j, k, nu, ns) {
        if (types ~ /(^| )deb( |$)/ && enabled != "no") {
          nu = split(uris, u, /[ \t]+/)
          ns = split(suites, s, /[ \t]+/)
          for (j = 1; j <= nu; j++)
            for (k = 1; k <= (ns ? ns : 1); k++)
              if (u[j] != "") offer(u[j], s[k])
        }
        types = ""; uris = ""; suites = ""; enabled = ""; key = ""
      }
      /^#%deb822$/ { stanza_end(); mode = "deb822"; next }
      /^#%oneline$/ { stanza_end(); mode = "oneline"; next }
      mode == "oneline" {
        sub(/#.*/, "")
        if ($1 != "deb") next
        i = 2
        if ($i ~ /^\[/) {
          while (i <= NF && $i !~ /\]$/) i++
          i++
        }
        offer($i, $(i + 1))
        next
      }
      mode == "deb822" {
        if ($0 ~ /^[ \t]*#/) next
        if ($0 ~ /^[ \t]*$/) { stanza_end(); next }
        if ($0 ~ /^[ \t]/) {  # a continued value
          line = $0; sub(/^[ \t]+/, "", line)
          if (key == "uris") uris = uris " " line
          else if (key == "suites") suites = suites " " line
          else if (key == "types") types = types " " line
          next
        }
        key = tolow($0); sub(/:.*/, "", key)
        val = $0; sub(/^[^:]*:[ \t]*/, "", val); sub(/[ \t]+$/, "", val)
        if (key == "types") types = val
        else if (key == "uris") uris = val
        else if (key == "suites") suites = val
        else if (key == "enabled") enabled = tolow(val)
        next
      }
      END { stanza_end(); print (best != "" ? best : second) }
    '
  )
  if [ -z "$_m" ]; then
    echo "no Debian mirror in $_apt/sources.list or $_apt/sources.list.d (one-line .list or deb822" \
      ".sources): add the machine's mirror to apt's sources, or set MOVRA_DEBIAN_MIRROR" >&2
    return 1
  fi
  printf '%s\n' "$_m"
}
