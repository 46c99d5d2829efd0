# shellcheck shell=sh
# Shell helpers shared by the test scripts (sourced, never run). POSIX sh and bash.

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
