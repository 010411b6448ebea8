#!/usr/bin/env python3
"""Runs one editorial workflow through dorivane-mcp, as an MCP client would.

The server is started as a child process and spoken to in newline-delimited
JSON-RPC 2.0 over its standard input and output. Each step below is one
function: it makes its requests, prints what it sent and what came back, and
checks that the answer says what the step claims (the draft is a draft, the
public read returns the published title, the schedule holds the time sent).
The first check that fails ends the run with status 1.

    DORIVANE_URL=http://127.0.0.1:8080 DORIVANE_API_KEY=... \
        scripts/demo.py --binary build/release/dorivane-mcp

Standard library only. The API key is read from the environment, handed to
the server's environment and never printed.
"""

import argparse
import datetime
import json
import os
import queue
import subprocess
import sys
import textwrap
import threading

PROTOCOL_VERSION = "2025-11-25"
DOCS_URI = "dorivane://docs/llms-full.txt"
ANSWER_TIMEOUT = 30  # seconds; a tool call is one HTTP exchange with the local sandbox

WORKFLOW_TOOLS = [
    "create_article",
    "check_seo",
    "publish_article",
    "lookup_public_article",
    "get_site_languages",
    "create_translation",
    "schedule_article",
    "get_article",
]


class StepFailed(Exception):
    """A step's answer did not say what the step claims."""


def check(condition, message):
    if not condition:
        raise StepFailed(message)


# ---------------------------------------------------------------------------
# Transcript output


def shorten(text, limit=240):
    text = text.strip()
    return text if len(text) <= limit else text[:limit] + " ..."


def show_sent(method, params=None):
    line = "  -> " + method
    if params:
        line += " " + shorten(json.dumps(params, ensure_ascii=False), 300)
    print(line)


def show_received(text):
    lines = shorten(text).splitlines() or [""]
    print("  <- " + lines[0])
    for line in lines[1:8]:
        print("     " + line if line.strip() else "")
    if len(lines) > 8:
        print("     ...")


def show_ok(message):
    print("  ok: " + message)


# ---------------------------------------------------------------------------
# The MCP client


class McpClient:
    """One MCP session with the server over its stdio."""

    def __init__(self, binary, url, key):
        env = dict(os.environ, DORIVANE_URL=url, DORIVANE_API_KEY=key)
        self.proc = subprocess.Popen(
            [binary],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=env,
            text=True,
            encoding="utf-8",
            bufsize=1,
        )
        self.next_id = 1
        self.lines = queue.Queue()
        reader = threading.Thread(target=self._read, daemon=True)
        reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)  # end of output

    def _send(self, message):
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def notify(self, method, params=None):
        message = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            message["params"] = params
        show_sent(method, params)
        self._send(message)

    def request(self, method, params=None, echo=True):
        """Sends one request and returns its answer object (result or error)."""
        request_id = self.next_id
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = params
        if echo:
            show_sent(method, params)
        self._send(message)
        while True:
            try:
                line = self.lines.get(timeout=ANSWER_TIMEOUT)
            except queue.Empty:
                raise StepFailed(f"no answer to {method} within {ANSWER_TIMEOUT} s")
            if line is None:
                raise StepFailed(f"the server closed its output before answering {method}")
            try:
                answer = json.loads(line)
            except json.JSONDecodeError:
                raise StepFailed(f"the server wrote a line that is not JSON: {shorten(line, 120)!r}")
            if answer.get("id") == request_id:
                return answer
            # Anything else (a notification) is not the answer we wait for.

    def result(self, method, params=None):
        answer = self.request(method, params)
        if "error" in answer:
            show_received(json.dumps(answer["error"]))
            raise StepFailed(f"{method} was refused: {answer['error'].get('message')}")
        return answer["result"]

    def call_tool(self, name, arguments):
        """Calls a tool; returns (text, is_error) of its one text item."""
        show_sent("tools/call " + name, arguments)
        answer = self.request("tools/call", {"name": name, "arguments": arguments}, echo=False)
        if "error" in answer:
            show_received(json.dumps(answer["error"]))
            raise StepFailed(f"tools/call {name} was refused: {answer['error'].get('message')}")
        result = answer["result"]
        content = result.get("content")
        check(
            isinstance(content, list) and len(content) == 1 and content[0].get("type") == "text",
            f"{name}: a tool result holds exactly one text item",
        )
        text = content[0]["text"]
        show_received(text)
        return text, bool(result.get("isError"))

    def call_tool_json(self, name, arguments):
        """Calls a tool that must succeed and returns its answer as JSON."""
        text, is_error = self.call_tool(name, arguments)
        check(not is_error, f"{name} failed: {shorten(text, 200)}")
        try:
            return json.loads(text)
        except json.JSONDecodeError:
            raise StepFailed(f"{name}: the answer is not JSON")

    def close(self):
        """Closes the server's input, which ends the session; returns its exit status."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            return self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


# ---------------------------------------------------------------------------
# The workflow, one function per step. `state` carries what later steps need.


def step_initialize(client, state):
    """Initialize: the handshake, then notifications/initialized."""
    result = client.result(
        "initialize",
        {
            "protocolVersion": PROTOCOL_VERSION,
            "capabilities": {},
            "clientInfo": {"name": "dorivane-demo", "version": "1"},
        },
    )
    info = result.get("serverInfo", {})
    show_received(f"{info.get('name')} {info.get('version')}, protocol {result.get('protocolVersion')}")
    check(info.get("name") == "dorivane", "the server names itself dorivane")
    check(result.get("protocolVersion") == PROTOCOL_VERSION, f"the server accepts protocol {PROTOCOL_VERSION}")
    check("tools" in result.get("capabilities", {}), "the server offers tools")
    client.notify("notifications/initialized")
    show_ok("session initialized")


def step_list_tools(client, state):
    """List the tools."""
    result = client.result("tools/list", {})
    names = [tool["name"] for tool in result.get("tools", [])]
    for line in textwrap.wrap(", ".join(names), 100):
        print("     " + line)
    check(len(names) == 30, f"30 tools without -allow-destructive (got {len(names)})")
    missing = [name for name in WORKFLOW_TOOLS if name not in names]
    check(not missing, f"the workflow's tools are listed (missing: {', '.join(missing)})")
    show_ok(f"{len(names)} tools, the workflow's {len(WORKFLOW_TOOLS)} among them")


def step_read_docs(client, state):
    """Read the documentation resource."""
    result = client.result("resources/read", {"uri": DOCS_URI})
    contents = result.get("contents", [])
    check(len(contents) == 1, "the resource has one content item")
    text = contents[0].get("text", "")
    show_received("\n".join(text.splitlines()[:4]))
    check(contents[0].get("mimeType") == "text/plain", "the documentation is plain text")
    check(len(text) > 0, "the instance served its documentation")
    show_ok(f"{len(text.splitlines())} lines of documentation")


def step_create_draft(client, state):
    """Create a draft."""
    title = "Solar roofs for small towns"
    body = (
        "<h2>Why solar roofs</h2><p>Small towns have plenty of roof space and short distances, "
        "which makes shared solar roofs a practical first step.</p>"
    )
    article = client.call_tool_json("create_article", {"title": title, "body": body})
    check(article.get("title") == title, "the draft has the title sent")
    check(article.get("status") == "draft", f"the article is a draft (status {article.get('status')})")
    check(isinstance(article.get("id"), int), "the draft has an id")
    check(article.get("slug"), "the draft has a slug")
    state["article"] = article
    show_ok(f"draft {article['id']} on site {article['site']} in {article['lang']}, slug {article['slug']}")


def step_check_seo(client, state):
    """Check its SEO."""
    article = state["article"]
    report = client.call_tool_json("check_seo", {"id": article["id"]})
    check(report.get("article_id") == article["id"], "the report is about the draft")
    suggestions = report.get("suggestions")
    check(isinstance(suggestions, list), "the report lists suggestions")
    codes = [s.get("code") for s in suggestions]
    show_ok(f"SEO status {report.get('status')}: {', '.join(codes) if codes else 'no suggestions'}")


def step_publish(client, state):
    """Publish it."""
    article = state["article"]
    published = client.call_tool_json("publish_article", {"id": article["id"]})
    check(published.get("status") == "online", f"the article is online (status {published.get('status')})")
    state["article"] = published
    show_ok(f"article {article['id']} is online")


def step_read_public(client, state):
    """Read it back through lookup_public_article (no API key is sent)."""
    article = state["article"]
    page = client.call_tool_json(
        "lookup_public_article",
        {"site": article["site"], "lang": article["lang"], "slug": article["slug"], "format": "markdown"},
    )
    check(page.get("title") == article["title"], "the public read returns the published title")
    check(page.get("id") == article["id"], "the public read returns the published article")
    show_ok(f"visitors see \"{page['title']}\" in {page.get('lang')}")


def step_translate(client, state):
    """Translate it into the site's other enabled language."""
    article = state["article"]
    languages = client.call_tool_json("get_site_languages", {"key": article["site"]})
    check(languages.get("needs_setup") is False, "the site's language setup is done")
    enabled = [entry.get("lang") for entry in languages.get("languages", [])]
    others = [lang for lang in enabled if lang != article["lang"]]
    check(others, f"the site has another enabled language (enabled: {', '.join(enabled)})")
    target = others[0]
    title = "Des toits solaires pour les petites villes"
    translation = client.call_tool_json(
        "create_translation", {"id": article["id"], "lang": target, "title": title, "copy": True}
    )
    check(translation.get("lang") == target, f"the translation is in {target}")
    check(translation.get("story_id") == article["story_id"], "the translation belongs to the same story")
    check(translation.get("title") == title, "the translation has the title sent")
    check(translation.get("status") == "draft", "the translation is an offline draft")
    check(translation.get("body") == article.get("body"), "copy true duplicated the body")
    state["translation"] = translation
    show_ok(f"translation {translation['id']} in {target}, a draft of story {translation['story_id']}")


def step_schedule(client, state):
    """Schedule the translation a day ahead."""
    translation = state["translation"]
    when = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + datetime.timedelta(days=1)
    publish_at = when.strftime("%Y-%m-%dT%H:%M:%SZ")
    answer = client.call_tool_json("schedule_article", {"id": translation["id"], "publish_at": publish_at})
    check(answer.get("publish_at") == publish_at, f"the schedule holds {publish_at}")
    reread = client.call_tool_json("get_article", {"id": translation["id"]})
    check(reread.get("publish_at") == publish_at, "the article shows the scheduled time")
    check(reread.get("status") == "draft", "the translation stays a draft until then")
    text, is_error = client.call_tool(
        "lookup_public_article",
        {"site": translation["site"], "lang": translation["lang"], "slug": translation["slug"]},
    )
    check(is_error and text.startswith("HTTP 404"), "visitors do not see the translation yet")
    show_ok("the 404 above is the expected answer: it proves visitors cannot see the translation yet")
    show_ok(f"translation {translation['id']} will be published at {publish_at}")


STEPS = [
    step_initialize,
    step_list_tools,
    step_read_docs,
    step_create_draft,
    step_check_seo,
    step_publish,
    step_read_public,
    step_translate,
    step_schedule,
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build/release/dorivane-mcp", help="path of dorivane-mcp")
    args = parser.parse_args()
    url = os.environ.get("DORIVANE_URL", "")
    key = os.environ.get("DORIVANE_API_KEY", "")
    if not url or not key:
        print("demo: DORIVANE_URL and DORIVANE_API_KEY must be set", file=sys.stderr)
        return 2

    print(f"Starting {args.binary} against {url}")
    client = McpClient(args.binary, url, key)
    state = {}
    failed = None
    for number, step in enumerate(STEPS, 1):
        print()
        print(f"== {number}. {step.__doc__.splitlines()[0].rstrip('.')}")
        try:
            step(client, state)
        except (StepFailed, BrokenPipeError) as e:
            failed = f"step {number} failed: {e}"
            break

    print()
    status = client.close()
    if failed is None and status != 0:
        failed = f"the server exited with status {status} after its input closed"
    if failed:
        print("FAILED: " + failed)
        return 1
    print(f"All {len(STEPS)} steps did what they say; the server exited cleanly.")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("\ninterrupted")
        sys.exit(130)
