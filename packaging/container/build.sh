#!/usr/bin/env bash
# Builds the agent's container image from an agent already built, offline: FROM scratch with the
# stripped executable, the shared libraries it loads (as ldd lists them) and the CA certificates.
# An arm64 or armhf agent (a cross build) gives an image of that platform: its own strip, its
# libraries as its own loader lists them under qemu-user-static (the :arm64/:armhf packages of
# this machine, scripts/bootstrap --cross), and the platform set on the image.
#
#   packaging/container/build.sh [AGENT] [TAG]
#     AGENT  the built executable (default build/default/movra-agent)
#     TAG    the image name (default movra-agent:dev)
#
# The engine is the docker CLI's (DOCKER_HOST and friends). Prints the image's size at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
agent=${1:-$root/build/default/movra-agent}
tag=${2:-movra-agent:dev}
ca=/etc/ssl/certs/ca-certificates.crt

[[ -x "$agent" ]] || { echo "build.sh: no agent at $agent (build it first)" >&2; exit 1; }
[[ -f "$ca" ]] || { echo "build.sh: no CA bundle at $ca (apt-get install ca-certificates)" >&2; exit 1; }
# The Debian CLI matches the Debian engine; a newer one on PATH works too.
docker=/usr/bin/docker
[[ -x "$docker" ]] || docker=$(command -v docker)

ctx=$(mktemp -d)
trap 'rm -rf "$ctx"' EXIT
rootfs=$ctx/rootfs
mkdir -p "$rootfs/etc/ssl/certs"

# The agent's processor, from its ELF header.
machine=$(readelf -h "$agent" | sed -n 's/^ *Machine: *//p')
case "$machine" in
  *X86-64*) triplet='' platform=linux/amd64 ;;
  *AArch64*) triplet=aarch64-linux-gnu emulator=qemu-aarch64-static platform=linux/arm64 ;;
  ARM) triplet=arm-linux-gnueabihf emulator=qemu-arm-static platform=linux/arm/v7 ;;
  *) echo "build.sh: no image for a $machine executable" >&2; exit 1 ;;
esac
list_libs() {
  if [[ -z "$triplet" ]]; then
    ldd "$agent"
  else
    local loader
    loader=$(readelf -l "$agent" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
    "$emulator" "$loader" --list "$agent"
  fi
}

"${triplet:+$triplet-}strip" --strip-all -o "$rootfs/movra-agent" "$agent"
# Every library the loader resolves, at the path it resolves it to, plus the loader itself.
mapfile -t libs < <(list_libs | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
((${#libs[@]})) || { echo "build.sh: ldd listed no libraries for $agent" >&2; exit 1; }
for lib in "${libs[@]}"; do
  mkdir -p "$rootfs$(dirname "$lib")"
  cp -L "$lib" "$rootfs$lib"
done
cp -L "$ca" "$rootfs$ca"
cp "$here/Dockerfile" "$ctx/Dockerfile"

# The classic builder: it needs nothing beyond the engine (no build plugin, no registry).
DOCKER_BUILDKIT=0 "$docker" build -q --platform "$platform" -t "$tag" "$ctx" >/dev/null
size=$("$docker" image inspect --format '{{.Size}}' "$tag")
echo "built $tag: $((size / 1024 / 1024)) MiB ($size bytes)"
