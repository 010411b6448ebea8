-- wrk script: with WRK_PAUSE_MS set, each connection waits that long between
-- an answer and its next request, so that the offered rate is about
-- connections / pause whatever the answers' latency. Used on its own for the
-- instance's article read straight, and by dated_call.lua.
--   WRK_PAUSE_MS=50 wrk -c256 -d10s --latency -s paced.lua URL
-- With WRK_PAUSE_RANDOM=1 as well, each pause is drawn afresh (exponential,
-- with that mean): the connections, all started at once, then no longer send
-- in step, and the requests arrive spread out (a Poisson stream) instead of
-- in bursts of one per connection.
local pause = tonumber(os.getenv("WRK_PAUSE_MS") or "")
local random = os.getenv("WRK_PAUSE_RANDOM") == "1"
if pause then
  if random then
    math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16))
    function delay()
      return math.floor(-pause * math.log(1 - math.random()) + 0.5)
    end
  else
    function delay()
      return pause
    end
  end
end
