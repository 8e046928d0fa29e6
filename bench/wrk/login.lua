-- POST /sessions for one registered user.
-- Usage: wrk ... -s login.lua URL -- EMAIL PASSWORD   (expects 200)
expected_status = 200
dofile(debug.getinfo(1, "S").source:sub(2):match("(.*/)") .. "common.lua")

function scenario_init(args)
  wrk.method = "POST"
  wrk.path = "/sessions"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = string.format('{"email":"%s","password":"%s"}', args[1], args[2])
end
