-- GET /nothing: the router's cheapest reply, the HTTP ceiling (expects 404).
expected_status = 404
dofile(debug.getinfo(1, "S").source:sub(2):match("(.*/)") .. "common.lua")

function scenario_init(args)
  wrk.method = "GET"
  wrk.path = "/nothing"
end
