-- POST /sessions with a wrong password for one address, as a guesser sends
-- them. Usage: wrk ... -s login_wrong.lua URL -- EMAIL PASSWORD   (expects 401)
expected_status = 401
dofile(debug.getinfo(1, "S").source:sub(2):match("(.*/)") .. "common.lua")

function scenario_init(args)
  wrk.method = "POST"
  wrk.path = "/sessions"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = string.format('{"email":"%s","password":"%s"}', args[1], args[2])
end
