-- wrk script: with WRK_PAUSE_MS set, each connection waits that long between
-- an answer and its next request, so that the offered rate is about
-- connections / pause whatever the answers' latency. Used on its own for the
-- instance's article read straight, and by dated_call.lua.
--   WRK_PAUSE_MS=50 wrk -c256 -d10s --latency -s paced.lua URL
local pause = tonumber(os.getenv("WRK_PAUSE_MS") or "")
if pause then
  function delay()
    return pause
  end
end
