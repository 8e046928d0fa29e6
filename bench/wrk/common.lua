-- Shared by the scenario scripts (loaded with dofile after the script sets
-- `expected_status`). Replies whose status is not the expected one are
-- counted: for an expected 2xx by wrk itself (every status from 400 up; a
-- Lua response() callback would cost wrk several times its CPU per request,
-- CPU taken from the service on a shared machine), otherwise by each thread
-- in response(). done() prints one line that scripts/bench parses:
--   TPRESULT requests=N duration_us=N rps=X p50_us=X p90_us=X p99_us=X
--            max_us=X unexpected=N socket_errors=N status_errors=N
-- A scenario may define scenario_init(args), run in every thread before its
-- first request; `tid` (1, 2, ...) names the thread there and in request().

local threads = {}

function setup(thread)
  table.insert(threads, thread)
  thread:set("tid", #threads)
end

function init(args)
  unexpected = 0
  if scenario_init then scenario_init(args) end
end

if expected_status >= 400 then
  function response(status, headers, body)
    if status ~= expected_status then unexpected = unexpected + 1 end
  end
end

function done(summary, latency, requests)
  local bad = 0
  for _, t in ipairs(threads) do bad = bad + (t:get("unexpected") or 0) end
  local e = summary.errors
  if expected_status < 400 then bad = e.status end
  local seconds = summary.duration / 1e6
  io.write(string.format(
    "TPRESULT requests=%d duration_us=%d rps=%.1f p50_us=%.0f p90_us=%.0f p99_us=%.0f " ..
    "max_us=%.0f unexpected=%d socket_errors=%d status_errors=%d\n",
    summary.requests, summary.duration, summary.requests / seconds,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
    bad, e.connect + e.read + e.write + e.timeout, e.status))
end
