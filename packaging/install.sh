#!/bin/sh
# movra-agent installer for hosts without the Debian package.
#
# Puts down the executable, the systemd units and their env files (or, on Unraid, the start-up
# script in /boot/config/go.d), creates the movra system user, and with
# --uninstall removes what it put down again: its own files, then each of its folders that is
# left empty (an operator's drop-ins and extra files stay). Running it twice gives the same result.
#
# The API token is written only to the env files (umask 077, then mode 0600 root:root) and is
# never passed on the command line of a program this script starts.
set -eu

usage() {
  cat <<'EOF'
Usage: install.sh [options]

  --url URL        Movra server URL (default: the value already installed, else
                   http://localhost:7655)
  --token TOKEN    API token (default: the value already installed; asked for when run in a
                   terminal). MOVRA_URL and MOVRA_TOKEN in the environment work too and keep
                   the token out of the process list.
  --docker         also install the container unit movra-docker-agent.service and enable it,
                   with movra-docker-agent-control.path, root's side of its stop command
  --unraid         Unraid mode: the start-up script /boot/config/go.d/movra-docker-agent.sh
                   instead of systemd units (detected on its own on Unraid)
  --binary PATH    movra-agent executable to install, as a stripped copy (default:
                   ./movra-agent beside this script, else the one already installed)
  --root DIR       install into DIR instead of / (images, tests): no systemctl, nothing is
                   started or stopped; --prefix is the same
  --no-start       install and enable, but do not start anything now
  --uninstall      remove what this installer puts down, settings and user included (files
                   of your own, such as systemctl edit drop-ins, stay)
  -h, --help       this text
EOF
}

die() {
  printf 'install.sh: %s\n' "$*" >&2
  exit 1
}
say() { printf '%s\n' "$*"; }

here=$(cd "$(dirname "$0")" && pwd)
service_user=movra
default_url=http://localhost:7655

root=/
url=${MOVRA_URL:-}
token=${MOVRA_TOKEN:-}
docker=no
unraid=auto
binary=
start=yes
action=install

need_arg() { [ "$#" -ge 2 ] || die "$1 needs a value"; }
while [ "$#" -gt 0 ]; do
  case $1 in
    --url) need_arg "$@"; url=$2; shift 2 ;;
    --url=*) url=${1#*=}; shift ;;
    --token) need_arg "$@"; token=$2; shift 2 ;;
    --token=*) token=${1#*=}; shift ;;
    --docker) docker=yes; shift ;;
    --unraid) unraid=yes; shift ;;
    --binary) need_arg "$@"; binary=$2; shift 2 ;;
    --binary=*) binary=${1#*=}; shift ;;
    --root | --prefix) need_arg "$@"; root=$2; shift 2 ;;
    --root=* | --prefix=*) root=${1#*=}; shift ;;
    --no-start) start=no; shift ;;
    --uninstall) action=uninstall; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; die "unknown option: $1" ;;
  esac
done

[ "$(id -u)" = 0 ] || die "run as root (sudo sh install.sh ...)"
case $root in
  /*) ;;
  *) die "--root needs an absolute path: $root" ;;
esac
root=${root%/}
[ -z "$root" ] || [ -d "$root" ] || die "--root $root is not a directory"
# R prefixes every path; live is yes when installing into the running system.
R=$root
live=no
[ -n "$R" ] || live=yes

if [ "$unraid" = auto ]; then
  unraid=no
  if [ -f "$R/etc/unraid-version" ] ||
    { [ -d "$R/boot/config" ] && [ ! -d "$R/run/systemd/system" ] && [ "$live" = yes ] &&
      [ ! -d /run/systemd/system ]; }; then
    unraid=yes
  fi
fi

bin_dir=$R/usr/local/bin
doc_dir=$R/usr/local/share/doc/movra-agent
# Left in doc_dir when this installer also made its parent, so --uninstall removes that too.
made_doc_parent=$doc_dir/.parent-made-by-installer
lib_dir=$R/usr/local/lib/movra-agent
unit_dir=$R/etc/systemd/system
wants_dir=$unit_dir/multi-user.target.wants
paths_wants_dir=$unit_dir/paths.target.wants
env_dir=$R/etc/movra
# Put down by earlier versions, which let movra stop its unit through polkit: removed on sight.
old_polkit_file=$R/etc/polkit-1/rules.d/50-movra-docker-agent.rules
old_disable_unit=$unit_dir/movra-docker-agent-disable.service
control_units="movra-docker-agent-control.path movra-docker-agent-control.service"
flash_dir=$R/boot/config/movra
go_file=$R/boot/config/go
go_d=$R/boot/config/go.d
go_script=$go_d/movra-docker-agent.sh
unraid_log=$R/var/log/movra-docker-agent.log
unraid_pid=$R/var/run/movra-docker-agent.pid
go_marker='# go.d start-up scripts (added by the movra-agent installer)'

have_systemd() { [ "$live" = yes ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; }

if [ "$live" = yes ] && command -v dpkg-query >/dev/null 2>&1 &&
  dpkg-query -W -f '${Status}' movra-agent 2>/dev/null | grep -q 'ok installed'; then
  die "the movra-agent package is installed; use apt or dpkg to upgrade or remove it"
fi

# --- the service user ------------------------------------------------------------------------

user_exists() {
  if [ "$live" = yes ]; then
    getent passwd "$service_user" >/dev/null 2>&1
  else
    grep -q "^$service_user:" "$R/etc/passwd" 2>/dev/null
  fi
}

group_exists() {
  if [ "$live" = yes ]; then
    getent group "$1" >/dev/null 2>&1
  else
    grep -q "^$1:" "$R/etc/group" 2>/dev/null
  fi
}

# Numeric group ID, read from the target's own group file under --root.
group_id() {
  if [ "$live" = yes ]; then
    getent group "$1" | cut -d: -f3
  else
    grep "^$1:" "$R/etc/group" | cut -d: -f3
  fi
}

create_user() {
  if ! user_exists; then
    if [ "$live" = yes ] && command -v adduser >/dev/null 2>&1; then
      adduser --system --group --quiet --home /nonexistent --no-create-home \
        --shell /usr/sbin/nologin --gecos "Movra agent" "$service_user"
    elif [ "$live" = yes ]; then
      useradd --system --user-group --home-dir /nonexistent --no-create-home \
        --shell /usr/sbin/nologin --comment "Movra agent" "$service_user"
    else
      if [ ! -f "$R/etc/passwd" ] || [ ! -f "$R/etc/group" ]; then
        die "$R/etc/passwd and $R/etc/group must exist to create the $service_user user"
      fi
      useradd --prefix "$R" --system --user-group --home-dir /nonexistent --no-create-home \
        --shell /usr/sbin/nologin --comment "Movra agent" "$service_user"
    fi
    say "created system user $service_user"
  fi
  # The container module reaches the engine socket through the docker group, when there is one.
  if [ "$docker" = yes ] && group_exists docker; then
    if [ "$live" = yes ]; then
      usermod -a -G docker "$service_user"
    else
      usermod --prefix "$R" -a -G docker "$service_user"
    fi
  fi
}

remove_user() {
  if user_exists; then
    if [ "$live" = yes ]; then
      userdel "$service_user"
    else
      userdel --prefix "$R" "$service_user"
    fi
    say "removed system user $service_user"
  fi
  if group_exists "$service_user"; then
    if [ "$live" = yes ]; then
      groupdel "$service_user"
    else
      groupdel --prefix "$R" "$service_user"
    fi
  fi
}

# --- settings ---------------------------------------------------------------------------------

# A value goes into a KEY=value line that systemd and the Unraid script read literally: refuse
# what would change how the line reads.
check_value() {
  case $2 in
    *[[:space:][:cntrl:]\"\'\\]*) die "$1 must not contain spaces, quotes, backslashes or control characters" ;;
  esac
}

# Value of KEY in an env file, without running the file.
env_value() {
  [ -f "$2" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      "$1="*) printf '%s' "${line#*=}" ;;
    esac
  done <"$2"
}

# write_env TEMPLATE DEST OWNER_GID MODE: DEST keeps its other lines (or starts from TEMPLATE);
# MOVRA_URL and MOVRA_TOKEN get the chosen values. Written next to DEST, then renamed.
write_env() {
  src=$2
  [ -f "$src" ] || src=$1
  tmp=$2.tmp.$$
  seen_url=no seen_token=no
  (
    umask 077
    while IFS= read -r line || [ -n "$line" ]; do
      case $line in
        MOVRA_URL=*) printf 'MOVRA_URL=%s\n' "$url"; seen_url=yes ;;
        MOVRA_TOKEN=*) printf 'MOVRA_TOKEN=%s\n' "$token"; seen_token=yes ;;
        *) printf '%s\n' "$line" ;;
      esac
    done <"$src" >"$tmp"
    [ "$seen_url" = yes ] || printf 'MOVRA_URL=%s\n' "$url" >>"$tmp"
    [ "$seen_token" = yes ] || printf 'MOVRA_TOKEN=%s\n' "$token" >>"$tmp"
  )
  chown "0:$3" "$tmp"
  chmod "$4" "$tmp"
  mv -f "$tmp" "$2"
}

choose_settings() {
  existing=$1
  [ -n "$url" ] || url=$(env_value MOVRA_URL "$existing")
  [ -n "$token" ] || token=$(env_value MOVRA_TOKEN "$existing")
  if [ -z "$token" ] && [ -t 0 ]; then
    if [ -z "$url" ]; then
      printf 'Movra server URL [%s]: ' "$default_url" >&2
      IFS= read -r url || true
    fi
    printf 'Movra API token (not shown): ' >&2
    stty -echo 2>/dev/null || true
    trap 'stty echo 2>/dev/null || true' EXIT INT TERM
    IFS= read -r token || true
    stty echo 2>/dev/null || true
    trap - EXIT INT TERM
    printf '\n' >&2
  fi
  [ -n "$url" ] || url=$default_url
  [ -n "$token" ] || die "no API token: pass --token, set MOVRA_TOKEN or run in a terminal"
  check_value "the URL" "$url"
  check_value "the token" "$token"
  case $url in
    http://?* | https://?*) ;;
    *) die "the URL must start with http:// or https://: $url" ;;
  esac
}

# --- files ------------------------------------------------------------------------------------

need_source() { [ -f "$here/$1" ] || die "missing $here/$1: run the installer from its own directory"; }

pick_binary() {
  if [ -z "$binary" ]; then
    if [ -f "$here/movra-agent" ]; then
      binary=$here/movra-agent
    elif [ -x "$bin_dir/movra-agent" ]; then
      binary=$bin_dir/movra-agent
    else
      die "no movra-agent executable: pass --binary PATH"
    fi
  fi
  [ -f "$binary" ] || die "--binary $binary: no such file"
}

# put SRC DEST MODE: copy through a temporary file and rename, so a running executable is
# replaced, not overwritten.
put() {
  mkdir -p "$(dirname "$2")"
  if [ "$1" != "$2" ]; then
    cp -f "$1" "$2.tmp.$$"
    chown 0:0 "$2.tmp.$$"
    chmod "$3" "$2.tmp.$$"
    mv -f "$2.tmp.$$" "$2"
  else
    chown 0:0 "$2"
    chmod "$3" "$2"
  fi
}

# put_program SRC DEST: put, of a stripped copy of SRC (as the package ships it: a build tree's
# executable carries some 40 MB of debug information). SRC itself is never changed. Without a
# working strip (binutils is not on every host) SRC is copied as it is, with a note.
put_program() {
  mkdir -p "$(dirname "$2")"
  if command -v strip >/dev/null 2>&1 && strip -o "$2.tmp.$$" "$1" 2>/dev/null; then
    chown 0:0 "$2.tmp.$$"
    chmod "$3" "$2.tmp.$$"
    mv -f "$2.tmp.$$" "$2"
    return 0
  fi
  rm -f "$2.tmp.$$"
  if command -v strip >/dev/null 2>&1; then
    say "note: strip could not strip $1; installing it as it is" >&2
  else
    say "note: no strip on this host (binutils); installing $1 as it is, debug information included" >&2
  fi
  put "$1" "$2" "$3"
}

# The units name the package's paths; this installer uses /usr/local.
put_unit() {
  need_source "systemd/$1"
  mkdir -p "$unit_dir"
  tmp=$unit_dir/$1.tmp.$$
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      ExecStart=/usr/bin/movra-agent*) line=ExecStart=/usr/local/bin/movra-agent${line#ExecStart=/usr/bin/movra-agent} ;;
      Documentation=file:/usr/share/doc/movra-agent/*) line=Documentation=file:/usr/local/share/doc/movra-agent/${line#Documentation=file:/usr/share/doc/movra-agent/} ;;
      Environment=PATH=/usr/lib/movra-agent/bin:*) line=Environment=PATH=/usr/local/lib/movra-agent/bin:${line#Environment=PATH=/usr/lib/movra-agent/bin:} ;;
    esac
    printf '%s\n' "$line"
  done <"$here/systemd/$1" >"$tmp"
  chown 0:0 "$tmp"
  chmod 0644 "$tmp"
  mv -f "$tmp" "$unit_dir/$1"
}

# enable_unit UNIT: what systemctl enable does, also under --root (a path unit is wanted by
# paths.target, a service by multi-user.target).
enable_unit() {
  if [ "$live" = yes ] && command -v systemctl >/dev/null 2>&1; then
    systemctl enable "$1" >/dev/null 2>&1 || die "systemctl enable $1 failed"
  else
    dir=$wants_dir
    case $1 in *.path) dir=$paths_wants_dir ;; esac
    mkdir -p "$dir"
    ln -sfn "/etc/systemd/system/$1" "$dir/$1"
  fi
}

install_systemd() {
  need_source env/agent.env
  # Root's only: systemd reads the env files before it starts a service.
  mkdir -p "$env_dir"
  chown 0:0 "$env_dir"
  chmod 0755 "$env_dir"
  write_env "$here/env/agent.env" "$env_dir/agent.env" 0 0600
  put_unit movra-agent.service
  # The project's README, beside the script (a release folder) or one level up (a checkout).
  for readme in "$here/README.md" "$here/../README.md"; do
    if [ -f "$readme" ]; then
      if [ ! -d "$(dirname "$doc_dir")" ]; then
        mkdir -p "$doc_dir"
        : >"$made_doc_parent"
      fi
      put "$readme" "$doc_dir/README.md" 0644
      break
    fi
  done
  units=movra-agent.service
  if [ "$docker" = yes ]; then
    need_source env/docker-agent.env
    need_source bin/systemctl
    write_env "$here/env/docker-agent.env" "$env_dir/docker-agent.env" 0 0600
    put_unit movra-docker-agent.service
    for u in $control_units; do
      put_unit "$u"
    done
    put "$here/bin/systemctl" "$lib_dir/bin/systemctl" 0755
    remove_old_grant
    units="$units movra-docker-agent.service movra-docker-agent-control.path"
  fi
  if have_systemd; then
    systemctl daemon-reload
  fi
  for u in $units; do
    enable_unit "$u"
  done
  if have_systemd && [ "$start" = yes ]; then
    # shellcheck disable=SC2086
    systemctl restart $units
    say "started: $units (logs: journalctl -u movra-agent -o cat)"
  elif [ "$live" = yes ]; then
    say "enabled: $units (not started now)"
  fi
}

# The polkit rule and disable helper of earlier versions: the rule let movra pass any job mode.
remove_old_grant() {
  if [ -e "$old_disable_unit" ] && [ "$live" = yes ] && command -v systemctl >/dev/null 2>&1; then
    systemctl disable movra-docker-agent-disable.service >/dev/null 2>&1 || true
  fi
  rm -f "$old_polkit_file" "$old_disable_unit"
}

install_unraid() {
  need_source unraid/movra-docker-agent.sh
  need_source env/docker-agent.env
  [ -d "$R/boot/config" ] || die "$R/boot/config does not exist: is this Unraid?"
  mkdir -p "$flash_dir" "$go_d"
  chmod 0700 "$flash_dir"
  put_program "$binary" "$flash_dir/movra-agent" 0755
  write_env "$here/env/docker-agent.env" "$flash_dir/docker-agent.env" 0 0600
  put "$here/unraid/movra-docker-agent.sh" "$go_script" 0755
  # The agent's own copy on the RAM disk; the start-up script refreshes it at every boot.
  put "$flash_dir/movra-agent" "$bin_dir/movra-agent" 0755
  mkdir -p "$(dirname "$unraid_log")"
  (umask 077 && : >>"$unraid_log")
  if [ -f "$go_file" ]; then
    if ! grep -q 'go\.d' "$go_file"; then
      printf '%s\n' "for f in /boot/config/go.d/*.sh; do [ -f \"\$f\" ] && bash \"\$f\"; done $go_marker" >>"$go_file"
    fi
  else
    say "warning: no $go_file; have it run /boot/config/go.d/*.sh at boot" >&2
  fi
  if [ "$live" = yes ] && [ "$start" = yes ]; then
    stop_unraid_agent
    bash "$go_script"
    say "started the container module (log: /var/log/movra-docker-agent.log)"
  fi
}

stop_unraid_agent() {
  [ "$live" = yes ] && [ -f "$unraid_pid" ] || return 0
  pid=$(cat "$unraid_pid" 2>/dev/null || true)
  case $pid in
    '' | *[!0-9]*) return 0 ;;
  esac
  if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = movra-agent ]; then
    kill "$pid" 2>/dev/null || true
    i=0
    while [ "$i" -lt 30 ] && [ -d "/proc/$pid" ]; do
      sleep 1
      i=$((i + 1))
    done
  fi
  rm -f "$unraid_pid"
}

do_install() {
  pick_binary
  if [ "$unraid" = yes ]; then
    choose_settings "$flash_dir/docker-agent.env"
  else
    choose_settings "$env_dir/agent.env"
  fi
  if [ "$unraid" = yes ]; then
    install_unraid
  else
    create_user
    put_program "$binary" "$bin_dir/movra-agent" 0755
    install_systemd
  fi
  say "movra-agent installed${R:+ into $R}"
}

rm_dir_if_empty() { rmdir "$1" 2>/dev/null || true; }

do_uninstall() {
  for u in movra-docker-agent.service movra-docker-agent-control.path movra-agent.service; do
    if have_systemd; then
      systemctl stop "$u" 2>/dev/null || true
    fi
    if [ "$live" = yes ] && command -v systemctl >/dev/null 2>&1 && [ -f "$unit_dir/$u" ]; then
      systemctl disable "$u" >/dev/null 2>&1 || true
    fi
    rm -f "$wants_dir/$u" "$paths_wants_dir/$u" "$unit_dir/$u"
  done
  # Drop-in folders (systemctl edit) are the operator's: they stay.
  rm -f "$unit_dir/movra-docker-agent-control.service"
  remove_old_grant
  rm_dir_if_empty "$wants_dir"
  # systemctl leaves its folders behind, as the package's removal does; the installer's own go.
  if [ "$live" = no ] || ! command -v systemctl >/dev/null 2>&1; then
    rm_dir_if_empty "$paths_wants_dir"
  fi
  if have_systemd; then
    systemctl daemon-reload || true
  fi
  rm -f "$lib_dir/bin/systemctl"
  rm_dir_if_empty "$lib_dir/bin"
  rm_dir_if_empty "$lib_dir"
  rm -f "$env_dir/agent.env" "$env_dir/docker-agent.env" "$doc_dir/README.md"
  doc_parent=no
  if [ -f "$made_doc_parent" ]; then
    doc_parent=yes
    rm -f "$made_doc_parent"
  fi
  rm_dir_if_empty "$env_dir"
  rm_dir_if_empty "$doc_dir"
  [ "$doc_parent" = no ] || rm_dir_if_empty "$(dirname "$doc_dir")"

  stop_unraid_agent
  rm -f "$go_script" "$unraid_log" "$unraid_pid"
  rm -f "$flash_dir/movra-agent" "$flash_dir/docker-agent.env"
  rm_dir_if_empty "$flash_dir"
  rm_dir_if_empty "$go_d"
  if [ -f "$go_file" ] && [ ! -d "$go_d" ] && grep -qF "$go_marker" "$go_file"; then
    tmp=$go_file.tmp.$$
    grep -vF "$go_marker" "$go_file" >"$tmp" || true
    cat "$tmp" >"$go_file"
    rm -f "$tmp"
  fi

  rm -f "$bin_dir/movra-agent"
  remove_user
  say "movra-agent removed${R:+ from $R}"
}

if [ "$action" = uninstall ]; then
  do_uninstall
else
  do_install
fi
