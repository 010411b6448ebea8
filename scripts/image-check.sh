#!/usr/bin/env bash
# Checks the container image of dist/ without a container runtime: the OCI
# archive is unpacked with umoci, and its configured entry point runs in that
# root as its configured user with its configured environment, in fresh
# namespaces (scripts/run-in-root.sh), as `podman run --init` would start it:
#   - its configuration: a user other than root, the MCP registry label with
#     the name in server.json, the server as entry point;
#   - over standard input and output, the SDK interop check (what
#     `podman run -i --rm -e DORIVANE_URL -e DORIVANE_API_KEY IMAGE` serves);
#   - with `-http ADDR` after the image, the HTTP mode's conformance run
#     (tests/http) against the sandbox;
#   - as PID 1 (no init), SIGTERM stops it with status 0, as `podman stop` needs;
#   - its size against the goal of 40 MB (the archive, compressed layers).
#
#   scripts/image-check.sh          (after scripts/package.sh)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck disable=SC1091
source build/package/packaging/package.env
image="dist/dorivane-mcp-$version-oci.tar"
[[ -f "$image" ]] || { echo "image check: no $image: run scripts/package.sh" >&2; exit 1; }
fail() {
  echo "image check: $*" >&2
  exit 1
}

work="build/package/image-check"
rm -rf "$work"
mkdir -p "$work/layout"
tar -xf "$image" -C "$work/layout"
umoci unpack --image "$work/layout:$version" "$work/bundle" >/dev/null
# The image's own configuration (labels included), from its manifest, and the
# runtime configuration umoci made of it.
read_config() {
  python3 - "$work/layout" "$work/bundle/config.json" server.json <<'EOF'
import json, os, shlex, sys
layout, runtime, server = sys.argv[1:4]
def blob(digest):
    algo, hexa = digest.split(":")
    with open(os.path.join(layout, "blobs", algo, hexa)) as f:
        return json.load(f)
index = json.load(open(os.path.join(layout, "index.json")))
manifest = blob(index["manifests"][0]["digest"])
config = blob(manifest["config"]["digest"])["config"]
proc = json.load(open(runtime))["process"]
name = json.load(open(server))["name"]
print("label_ok=%d" % (config.get("Labels", {}).get("io.modelcontextprotocol.server.name") == name))
print("entrypoint=%s" % shlex.quote(" ".join(config.get("Entrypoint", []))))
print("uid=%d gid=%d" % (proc["user"]["uid"], proc["user"]["gid"]))
print("args=(%s)" % " ".join(shlex.quote(a) for a in proc["args"]))
print("envs=(%s)" % " ".join(shlex.quote(e) for e in proc["env"] if not e.startswith("TERM=")))
print("layers=%d" % sum(l["size"] for l in manifest["layers"]))
EOF
}
eval "$(read_config)"
[[ "$label_ok" == 1 ]] || fail "the label io.modelcontextprotocol.server.name is not the name in server.json"
[[ "$entrypoint" == /usr/bin/dorivane-mcp ]] || fail "the entry point is '$entrypoint', not the server"
[[ "$uid" != 0 && "$gid" != 0 ]] || fail "the image runs as root"

# The image as a runtime starts it; the caller's arguments replace its
# command, as they would after the image's name.
env_args=()
for e in "${envs[@]}"; do env_args+=(--env "$e"); done
printf '#!/bin/sh\nexec %q --user %q %s --pass DORIVANE_URL --pass DORIVANE_API_KEY --pass DORIVANE_HTTP_TOKEN %q %s "$@"\n' \
  "$PWD/scripts/run-in-root.sh" "$uid:$gid" "$(printf '%q ' "${env_args[@]}")" "$PWD/$work/bundle/rootfs" \
  "$(printf '%q ' "${args[@]}")" >"$work/image-server"
chmod +x "$work/image-server"

[[ "$("$work/image-server" -version)" == "$version" ]] || fail "-version through the image is not $version"
tests/interop/run.sh "$PWD/$work/image-server" >"$work/interop.log" 2>&1 ||
  { tail -20 "$work/interop.log" >&2; fail "the interop check over stdio failed"; }
tests/http/run.sh conformance "$PWD/$work/image-server" "$PWD/build/package/sandbox/dorivane-sandbox" \
  >"$work/conformance.log" 2>&1 || { tail -40 "$work/conformance.log" >&2; fail "the HTTP conformance run failed"; }

# `podman stop`: SIGTERM to the entry point as PID 1 of the container (no
# init), which sees it only because it waits for it; it has 10 s, as podman
# gives, to exit 0.
"$PWD/scripts/run-in-root.sh" --no-init --user "$uid:$gid" "${env_args[@]}" --env DORIVANE_URL=http://127.0.0.1:1 \
  "$work/bundle/rootfs" "${args[@]}" -http 127.0.0.1:0 2>"$work/pid1.err" &
pid1=$!
for _ in $(seq 100); do
  grep -q '^serving MCP on ' "$work/pid1.err" && break
  sleep 0.1
done
grep -q '^serving MCP on ' "$work/pid1.err" || fail "the entry point as PID 1 does not serve: $(cat "$work/pid1.err")"
kill -TERM "$pid1"
for _ in $(seq 100); do
  kill -0 "$pid1" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid1" 2>/dev/null; then
  # SIGKILL to the namespace's PID 1 itself (it runs as another user, so it
  # does not die with unshare); the namespace and the wrapper end with it.
  for runtime in $(pgrep -P "$pid1" -x unshare); do pkill -KILL -P "$runtime" || true; done
  fail "the entry point as PID 1 does not stop on SIGTERM"
fi
wait "$pid1" || fail "the entry point as PID 1 exits $? on SIGTERM"

size="$(stat -c %s "$image")"
unpacked="$(du -s --block-size=1 --apparent-size "$work/bundle/rootfs" | cut -f1)"
echo "image check: $(basename "$image"): $((size / 1024)) KiB (layers $((layers / 1024)) KiB, unpacked $((unpacked / 1024)) KiB)"
# A guard on the size goal, not a measurement: the image is meant to stay
# well under 40 MB.
[[ "$size" -lt $((40 * 1000 * 1000)) ]] || fail "the image is $size bytes, over the goal of 40 MB"
echo "image check: ok (stdio interop and HTTP conformance through the image's entry point)"
