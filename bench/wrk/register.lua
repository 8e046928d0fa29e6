-- POST /users with a fresh address per request: PREFIX-THREAD-COUNTER@...
-- Usage: wrk ... -s register.lua URL -- PREFIX   (expects 201)
expected_status = 201
dofile(debug.getinfo(1, "S").source:sub(2):match("(.*/)") .. "common.lua")

function scenario_init(args)
  prefix = args[1] or "bench"
  counter = 0
end

function request()
  counter = counter + 1
  local body = string.format('{"email":"%s-%d-%d@example.com","password":"correct horse battery"}',
                             prefix, tid, counter)
  return wrk.format("POST", "/users", {["Content-Type"] = "application/json"}, body)
end
