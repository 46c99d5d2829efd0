# One round of the guest comparison (check.sh), in one process: every container's CPU, memory
# used, limit and block I/O from the agent's two statistics sources against the engine's
# statistics document, its CLI and the kernel's files, all read in the same snapshot.
# Named arguments (--rawfile): rep_<engine>_<source>, cli_<engine>, doc_<engine>_<name>,
# raw_<engine>_<name>; --arg names, round, memtotal, podman_major.
# Prints one line per member: "<engine>/<name>/<member>\t<0 ok|1 not>\t<figures>".

def j: try fromjson catch null;
def n: if type == "number" then . elif type == "string" then (tonumber? // -1) else -1 end;
def abs: if . < 0 then -. else . end;
def near($a; $b; $t; $r): (($a - $b) | abs) as $d | $d <= $t or $d <= $r * ([($a | abs), ($b | abs)] | max);
# A CLI size ("1.5MiB", "2.1MB", "0B") in bytes, -1 if it does not parse.
def bytes:
  (gsub(" "; "") | capture("^(?<n>[0-9.]+)(?<u>[A-Za-z]+)$")) // null
  | if . == null then -1 else
      ({"B": 1, "kB": 1e3, "KB": 1e3, "MB": 1e6, "GB": 1e9, "TB": 1e12,
        "KiB": 1024, "MiB": 1048576, "GiB": 1073741824, "TiB": 1099511627776}[.u]) as $m
      | if $m == null then -1 else (.n | tonumber) * $m end
    end;
# A Go duration ("1m2.5s", "830ms") in seconds.
def seconds:
  [scan("([0-9.]+)(h|ms|µs|us|ns|m|s)") |
    (.[0] | tonumber) * ({"h": 3600, "m": 60, "s": 1, "ms": 1e-3, "µs": 1e-6, "us": 1e-6, "ns": 1e-9}[.[1]])]
  | add // -1;
# key=value lines as an object.
def kv: split("\n") | map(select(contains("=")) | capture("^(?<key>[^=]+)=(?<value>.*)$")) | from_entries;

$ARGS.named as $a
| ($memtotal | tonumber) as $memtotal
| ($podman_major | tonumber) as $podman_major
| ["docker", "podman"][] as $e
| ($a["rep_\($e)_cgroup"] | j) as $rc
| ($a["rep_\($e)_engine"] | j) as $re
| ($a["cli_\($e)"] as $t
   | if $e == "docker" then [$t | split("\n")[] | select(length > 0) | j]
     else ($t | j) // [] end) as $clis
| ($names | split(" "))[] as $name
| ($a["doc_\($e)_\($name)"] | j) as $doc
| ($a["raw_\($e)_\($name)"] | kv) as $raw
| ([$rc.containers[]? | select(.name == $name)][0]) as $ac
| ([$re.containers[]? | select(.name == $name)][0]) as $ae
| ([$clis[]? | select((.Name // .name) == $name)][0]) as $cli
| "\($e)/\($name)" as $key
| if $ac == null or $ae == null or $doc == null or $cli == null then
    (["limit", "memory", "blkio", "cpu"][] | [$key + "/" + ., 1,
      "missing: \([if $ac == null then "cgroup report" else empty end,
                   if $ae == null then "engine report" else empty end,
                   if $doc == null then "statistics document" else empty end,
                   if $cli == null then "CLI line" else empty end] | join(", "))"])
  else
    # The CLI's figures: "used / limit" and "read / write".
    (($cli.MemUsage // $cli.mem_usage) | split(" / ")) as $cm
    | (($cli.BlockIO // $cli.block_io) | split(" / ")) as $cb
    | (($cli.CPUPerc // $cli.cpu_percent) | rtrimstr("%") | n) as $ccpu
    # The document as the engine's CLI reads it: used = usage - inactive_file where it carries
    # memory.stat's keys, else usage as it is (Podman).
    | ($doc.memory_stats.usage // 0) as $du
    | ($doc.memory_stats.stats.inactive_file // null) as $di
    | (if $di != null and $di < $du then $du - $di else $du end) as $dmem
    | ($doc.memory_stats.limit // 0) as $dlim
    | ([$doc.blkio_stats.io_service_bytes_recursive // [] | .[] | select(.op | ascii_downcase == "read") | .value] | add // 0) as $dr
    | ([$doc.blkio_stats.io_service_bytes_recursive // [] | .[] | select(.op | ascii_downcase == "write") | .value] | add // 0) as $dw
    | (($doc.cpu_stats.cpu_usage.total_usage // 0) - ($doc.precpu_stats.cpu_usage.total_usage // 0)) as $dc
    | (($doc.cpu_stats.system_cpu_usage // 0) - ($doc.precpu_stats.system_cpu_usage // 0)) as $ds
    | (if $ds > 0 and $dc >= 0 then $dc / $ds * ($doc.cpu_stats.online_cpus // 1) * 100 else -1 end) as $dcpu
    # The kernel's: the smallest memory.max up to the container's folder (max: the machine's).
    | (if $raw.max == "max" then $memtotal else ($raw.max | n) end) as $klim
    | (if $e == "podman" and $podman_major == 4 then ($raw.stat_anon | n)
       else ($raw.current | n) - ($raw.stat_inactive_file | n) end) as $kmem
    | ($raw.io_rbytes | n) as $kr | ($raw.io_wbytes | n) as $kw
    | (($raw.cpu_usage_usec | n) / 1e6) as $kcpu_s
    | (($raw.cpu_usage_usec_after | n) / 1e6) as $kcpu_after_s
    | ($ac.memoryLimitBytes // 0) as $acl | ($ae.memoryLimitBytes // 0) as $ael
    | ($ac.memoryUsageBytes // 0) as $acm | ($ae.memoryUsageBytes // 0) as $aem
    | ($ac.blockIo.readBytes // 0) as $acr | ($ac.blockIo.writeBytes // 0) as $acw
    | ($ae.blockIo.readBytes // 0) as $aer | ($ae.blockIo.writeBytes // 0) as $aew
    | ($ac.cpuPercent // 0) as $acc | ($ae.cpuPercent // 0) as $aec
    # Limits: exact between both sources, the document and the kernel; the CLI to its rounding
    # (three or four figures).
    | [$key + "/limit",
       (if $acl == $ael and $acl == $dlim and $acl == $klim and near($acl; $cm[1] | bytes; 0; 0.006) then 0 else 1 end),
       "cgroup=\($acl) engine=\($ael) doc=\($dlim) kernel=\($klim) cli=\($cm[1])"],
      # Memory used: exact for the containers that hold still; the spinner's moves by a few pages.
      [$key + "/memory",
       (if (if $name == "spin" then near($acm; $dmem; 65536; 0) and near($aem; $dmem; 65536; 0) and near($kmem; $dmem; 65536; 0)
            else $acm == $aem and $acm == $dmem and $acm == $kmem end)
           and near($dmem; $cm[0] | bytes; 65536; 0.006) then 0 else 1 end),
       "cgroup=\($acm) engine=\($aem) doc=\($dmem) kernel=\($kmem) cli=\($cm[0])"],
      # Block I/O: exact once the container is done with it; the direct-I/O one did 2 MiB each way.
      [$key + "/blkio",
       (if $acr == $aer and $acr == $dr and $acr == $kr and $acw == $aew and $acw == $dw and $acw == $kw
           and near($dr; $cb[0] | bytes; 0; 0.006) and near($dw; $cb[1] | bytes; 0; 0.006)
           and ($name != "dio" or ($kr >= 2097152 and $kw >= 2097152)) then 0 else 1 end),
       "read cgroup=\($acr) engine=\($aer) doc=\($dr) kernel=\($kr) cli=\($cb[0]); write cgroup=\($acw) engine=\($aew) doc=\($dw) kernel=\($kw) cli=\($cb[1])"],
      # CPU: moving, each figure over its own interval (the agent's 8 s, Docker's CLI and document
      # about 1 s) from the same counters. One CPU busy is 100, an idle container near 0. Under
      # emulation on a loaded machine the vCPUs get uneven time, so a 1 s figure of the spinner
      # swings by tens of percent: 50-150 and the two sources within 35 of each other. Podman's CLI gives the average since the start
      # (its CPU time must fall between the kernel's read before and after it).
      (if $name == "spin" then [50, 150] else [-1, 5] end) as [$lo, $hi]
      | ([$acc, $aec] + (if $e == "docker" then [$ccpu, $dcpu] else [] end)) as $rates
      | (($cli.cpu_time // null) | if . == null then null else seconds end) as $ccpu_s
      | [$key + "/cpu",
         (if all($rates[]; . > $lo and . < $hi) and near($acc; $aec; 35; 0)
             and ($e == "docker" or ($ccpu_s >= $kcpu_s - 0.01 and $ccpu_s <= $kcpu_after_s + 0.01))
             and ($e == "docker" or $name != "spin" or ($ccpu > $lo and $ccpu < $hi))
          then 0 else 1 end),
         "cgroup=\($acc) engine=\($aec) cli=\($cli.CPUPerc // $cli.cpu_percent)" +
         (if $e == "docker" then " doc=\($dcpu)" else " cli-time=\($ccpu_s)s kernel-time=\($kcpu_s)..\($kcpu_after_s)s" end) +
         " (range \($lo)..\($hi))"]
  end
| @tsv
