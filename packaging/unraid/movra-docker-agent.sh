#!/bin/bash
# Starts the movra-agent container module on Unraid (no systemd), run at boot from
# /boot/config/go. Written by the movra-agent installer. The agent's stop command removes this
# file and the log file, so a stopped agent does not return at the next boot.
#
# Settings: /boot/config/movra/docker-agent.env (KEY=value lines, the API token among them).
# Output: /var/log/movra-docker-agent.log (JSON lines).

src=/boot/config/movra/movra-agent
bin=/usr/local/bin/movra-agent
env_file=/boot/config/movra/docker-agent.env
log=/var/log/movra-docker-agent.log
pid_file=/var/run/movra-docker-agent.pid

# One agent at a time: running this again is harmless.
if [ -f "$pid_file" ]; then
  pid=$(cat "$pid_file" 2>/dev/null)
  case $pid in
    '' | *[!0-9]*) ;;
    *)
      if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = movra-agent ]; then
        exit 0
      fi
      ;;
  esac
fi

# The flash drive keeps no execute bits: run a copy from the RAM disk.
install -m 0755 "$src" "$bin" || exit 1

(
  # GnuTLS comes in with libcurl's dependencies but is never used; this skips its start-up
  # initialisation (about 0.8 MB resident). The settings file may still override it.
  export GNUTLS_NO_IMPLICIT_INIT=1
  # The settings are read literally, never run as shell code; one pair of quotes around a value
  # is dropped, as systemd does.
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line#"${line%%[![:space:]]*}"}
    case $line in
      '' | '#'*) continue ;;
    esac
    key=${line%%=*}
    value=${line#*=}
    case $key in
      '' | [0-9]* | *[!A-Za-z0-9_]*) continue ;;
    esac
    case $value in
      \"*\") value=${value#\"}; value=${value%\"} ;;
      \'*\') value=${value#\'}; value=${value%\'} ;;
    esac
    export "$key=$value"
  done <"$env_file"

  umask 077
  # The module switches are flags, which beat the settings file.
  nohup "$bin" -enable-host=false -enable-docker=true >>"$log" 2>&1 </dev/null &
  echo $! >"$pid_file"
)
