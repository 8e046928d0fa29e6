-- Register, log in and ask whoami in turn, for load through a balancer in
-- front of several instances. Every reply outside 200-299 counts as a
-- failure, whichever request it answers.
-- Usage: wrk ... -s cluster_mix.lua URL -- PREFIX EMAIL PASSWORD COOKIE
--   PREFIX   registrations use PREFIX-THREAD-COUNTER@example.com
--   EMAIL, PASSWORD   a registered user to log in
--   COOKIE   a session cookie value for whoami
-- done() prints one line:
--   MIXRESULT requests=N rps=X p50_us=X p99_us=X max_us=X non2xx=N
--             connect=N read=N write=N timeout=N failures=N statuses=S
-- where S lists the replies outside 200-299 as STATUS:COUNT,... ("none").

local threads = {}

function setup(thread)
  table.insert(threads, thread)
  thread:set("tid", #threads)
end

function init(args)
  prefix = args[1] or "mix"
  local login_body = string.format('{"email":"%s","password":"%s"}', args[2], args[3])
  login = wrk.format("POST", "/sessions", {["Content-Type"] = "application/json"}, login_body)
  whoami = wrk.format("GET", "/private/whoami", {["Cookie"] = "brambleheath=" .. args[4]})
  counter = 0
  non2xx = 0
  by_status = {}
end

function request()
  counter = counter + 1
  local turn = counter % 3
  if turn == 1 then
    local body = string.format('{"email":"%s-%d-%d@example.com","password":"correct horse battery"}',
                               prefix, tid, counter)
    return wrk.format("POST", "/users", {["Content-Type"] = "application/json"}, body)
  elseif turn == 2 then
    return login
  end
  return whoami
end

function response(status, headers, body)
  if status < 200 or status > 299 then
    non2xx = non2xx + 1
    by_status[status] = (by_status[status] or 0) + 1
  end
end

function done(summary, latency, requests)
  local bad, counts = 0, {}
  for _, t in ipairs(threads) do
    bad = bad + (t:get("non2xx") or 0)
    for status, n in pairs(t:get("by_status") or {}) do counts[status] = (counts[status] or 0) + n end
  end
  local codes = {}
  for status in pairs(counts) do table.insert(codes, status) end
  table.sort(codes)
  local listed = {}
  for _, status in ipairs(codes) do table.insert(listed, status .. ":" .. counts[status]) end
  local e = summary.errors
  io.write(string.format(
    "MIXRESULT requests=%d rps=%.1f p50_us=%.0f p99_us=%.0f max_us=%.0f non2xx=%d " ..
    "connect=%d read=%d write=%d timeout=%d failures=%d statuses=%s\n",
    summary.requests, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), latency.max, bad,
    e.connect, e.read, e.write, e.timeout, bad + e.connect + e.read + e.write + e.timeout,
    #listed > 0 and table.concat(listed, ",") or "none"))
end
