-- GET /private/whoami without a cookie: the whole routed chain (identifier,
-- both request-log entries, the gate) with no cookie check and no lookup
-- (expects 401).
expected_status = 401
dofile(debug.getinfo(1, "S").source:sub(2):match("(.*/)") .. "common.lua")

function scenario_init(args)
  wrk.method = "GET"
  wrk.path = "/private/whoami"
end
