-- wrk script: dated (2026-07-28) tools/call of get_article on /mcp, a fresh
-- request id and article id each time. Answers that are not 200 with the
-- instance's article in them are counted and reported at the end.
--   wrk -c256 -d10s --latency -s dated_call.lua http://127.0.0.1:PORT
-- With WRK_PAUSE_MS set, each connection waits that long between an answer
-- and its next request, which sets the offered rate (about connections /
-- pause) instead of sending as fast as answers come (paced.lua).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["MCP-Protocol-Version"] = "2026-07-28"
wrk.headers["Mcp-Method"] = "tools/call"
wrk.headers["Mcp-Name"] = "get_article"

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

dofile((debug.getinfo(1, "S").source:sub(2):match("(.*/)") or "./") .. "paced.lua")

local n = 0
bad = 0
function request()
  n = n + 1
  local body = string.format(
    '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"get_article","arguments":{"id":%d},' ..
      '"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},' ..
      '"io.modelcontextprotocol/clientInfo":{"name":"wrk","version":"1"}}}}', n, n % 1000 + 1)
  return wrk.format(nil, "/mcp", nil, body)
end

function response(status, headers, body)
  if status ~= 200 or not body:find("Benchmark article", 1, true) then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do
    total = total + t:get("bad")
  end
  io.write(string.format("bad answers: %d\n", total))
end
