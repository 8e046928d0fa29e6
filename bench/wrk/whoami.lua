-- GET /private/whoami with a session cookie obtained by logging in.
-- Usage: wrk ... -s whoami.lua URL -- COOKIE_VALUE   (expects 200)
expected_status = 200
dofile(debug.getinfo(1, "S").source:sub(2):match("(.*/)") .. "common.lua")

function scenario_init(args)
  wrk.method = "GET"
  wrk.path = "/private/whoami"
  wrk.headers["Cookie"] = "brambleheath=" .. args[1]
end
