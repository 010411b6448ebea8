#!/usr/bin/env python3
"""Checks server.json, the MCP registry entry, against the fields the
registry documents for its 2025-12-11 schema (the schema itself is not to be
had as a package), and against the project: the version, the image's tag,
and environment variables the server reads.

    scripts/server-json-check.py server.json VERSION README.md

Prints each finding and exits 1 if there is one.
"""
import json
import re
import sys

SCHEMA = "https://static.modelcontextprotocol.io/schemas/2025-12-11/server.schema.json"
INPUT_KEYS = {"description", "isRequired", "format", "value", "isSecret", "default", "placeholder", "choices"}
FORMATS = {"string", "number", "boolean", "filepath"}
REGISTRY_TYPES = {"npm", "pypi", "oci", "nuget", "mcpb"}


def main(path, version, readme_path):
    findings = []

    def need(ok, text):
        if not ok:
            findings.append(text)

    doc = json.load(open(path, encoding="utf-8"))
    readme = open(readme_path, encoding="utf-8").read()
    plain = version[1:] if version.startswith("v") else version

    def check_input(where, item, keys=INPUT_KEYS):
        need(isinstance(item, dict), f"{where}: not an object")
        if not isinstance(item, dict):
            return
        extra = set(item) - keys - {"variables"}
        need(not extra, f"{where}: fields the schema does not have: {sorted(extra)}")
        need(item.get("format", "string") in FORMATS, f"{where}: format {item.get('format')!r}")
        for flag in ("isRequired", "isSecret"):
            need(isinstance(item.get(flag, False), bool), f"{where}: {flag} is not a boolean")
        for name, var in item.get("variables", {}).items():
            check_input(f"{where}.variables.{name}", var)
        for name in re.findall(r"\{([^}]+)\}", item.get("value", "")):
            need(name in item.get("variables", {}), f"{where}: {{{name}}} in value has no variable")

    need(doc.get("$schema") == SCHEMA, f"$schema is not {SCHEMA}")
    known = {"$schema", "name", "title", "description", "version", "repository", "websiteUrl", "icons",
             "packages", "remotes", "_meta"}
    need(not set(doc) - known, f"fields the schema does not have: {sorted(set(doc) - known)}")
    name = doc.get("name", "")
    need(re.fullmatch(r"[a-zA-Z0-9.-]+/[a-zA-Z0-9._-]+", name) is not None and 3 <= len(name) <= 200,
         f"name {name!r} is not reverse-DNS namespace/name")
    need(1 <= len(doc.get("description", "")) <= 100, "description is empty or longer than 100 characters")
    need(doc.get("version") == plain, f"version {doc.get('version')!r} is not {plain!r}")

    packages = doc.get("packages", [])
    need(any(p.get("registryType") == "oci" for p in packages), "no oci package")
    for i, p in enumerate(packages):
        where = f"packages[{i}]"
        need(p.get("registryType") in REGISTRY_TYPES, f"{where}: registryType {p.get('registryType')!r}")
        need(p.get("transport", {}).get("type") == "stdio", f"{where}: the image is a stdio server")
        if p.get("registryType") == "oci":
            ident = p.get("identifier", "")
            need(ident.endswith(":" + version), f"{where}: identifier {ident!r} is not tagged {version}")
            need("version" not in p, f"{where}: an oci package carries its version in the identifier")
        env = {e.get("name"): e for e in p.get("environmentVariables", [])}
        for var_name, var in env.items():
            check_input(f"{where}.environmentVariables.{var_name}", var, INPUT_KEYS | {"name"})
            need(f"`{var_name}`" in readme, f"{where}: {var_name} is not a variable the README documents")
        for required in ("DORIVANE_URL", "DORIVANE_API_KEY"):
            need(env.get(required, {}).get("isRequired") is True, f"{where}: {required} is not required")
        need(env.get("DORIVANE_API_KEY", {}).get("isSecret") is True, f"{where}: DORIVANE_API_KEY is not secret")
        need(not env.get("DORIVANE_URL", {}).get("isSecret", False), f"{where}: DORIVANE_URL is marked secret")

    remotes = doc.get("remotes", [])
    need(any(r.get("type") == "streamable-http" for r in remotes), "no streamable-http remote")
    for i, r in enumerate(remotes):
        where = f"remotes[{i}]"
        need(r.get("type") in {"streamable-http", "sse"}, f"{where}: type {r.get('type')!r}")
        url = r.get("url", "")
        need(re.match(r"https?://", url) is not None, f"{where}: url {url!r} does not start with http(s)://")
        need(url.endswith("/mcp"), f"{where}: the server's endpoint is /mcp")
        for var in re.findall(r"\{([^}]+)\}", url):
            need(var in r.get("variables", {}), f"{where}: {{{var}}} in url has no variable")
        for name, var in r.get("variables", {}).items():
            check_input(f"{where}.variables.{name}", var)
        for j, h in enumerate(r.get("headers", [])):
            check_input(f"{where}.headers[{j}]", h, INPUT_KEYS | {"name"})
            need(bool(h.get("name")), f"{where}.headers[{j}]: no name")
        auth = [h for h in r.get("headers", []) if h.get("name") == "Authorization"]
        need(bool(auth) and auth[0].get("isSecret") is True, f"{where}: no secret Authorization header")

    for f in findings:
        print(f"server.json: {f}")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
