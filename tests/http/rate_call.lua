-- wrk script of the rate limit's load check: dated (2026-07-28) tools/call
-- of get_article as fast as answers come, with the bearer key of
-- WRK_RATE_KEY (pass-through: the key is the principal). At the end it writes
-- one line "statuses 200=N 429=N other=N noretry=N": the answers by status,
-- and the 429s without a Retry-After of whole seconds from 1 up.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["MCP-Protocol-Version"] = "2026-07-28"
wrk.headers["Mcp-Method"] = "tools/call"
wrk.headers["Mcp-Name"] = "get_article"
wrk.headers["Authorization"] = "Bearer " .. (os.getenv("WRK_RATE_KEY") or "")

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

local n = 0
ok, limited, other, noretry = 0, 0, 0, 0
function request()
  n = n + 1
  local body = string.format(
    '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"get_article","arguments":{"id":%d},' ..
      '"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}}',
    n, n % 1000 + 1)
  return wrk.format(nil, "/mcp", nil, body)
end

function response(status, headers, body)
  if status == 200 and body:find('"result"', 1, true) then
    ok = ok + 1
  elseif status == 429 and body:find('"code":-32029', 1, true) then
    limited = limited + 1
    local retry = tonumber(headers["Retry-After"] or "")
    if not retry or retry < 1 or retry ~= math.floor(retry) then
      noretry = noretry + 1
    end
  else
    other = other + 1
  end
end

function done(summary, latency, requests)
  local t = { ok = 0, limited = 0, other = 0, noretry = 0 }
  for _, th in ipairs(threads) do
    for k in pairs(t) do
      t[k] = t[k] + th:get(k)
    end
  end
  io.write(string.format("statuses 200=%d 429=%d other=%d noretry=%d seconds=%.3f\n", t.ok, t.limited, t.other,
    t.noretry, summary.duration / 1e6))
end
