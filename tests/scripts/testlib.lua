-- Helpers for script-side tests. A test module loads this with
--   dofile(os.getenv("KVX_TESTLIB"))
-- runs its checks, then calls done(), which prints PASS. Any failed check raises, so kvx
-- prints the error instead and the test fails.

local failures = 0

local function show(v)
  if type(v) == "string" then
    return string.format("%q", v)
  end
  return tostring(v)
end

function hex(s)
  return (string.gsub(s, ".", function(c) return string.format("%02X", string.byte(c)) end))
end

function unhex(h)
  h = string.gsub(h, "%s", "")
  return (string.gsub(h, "%x%x", function(x) return string.char(tonumber(x, 16)) end))
end

function eq(actual, expected, what)
  if actual ~= expected then
    error((what or "value") .. ": expected " .. show(expected) .. ", got " .. show(actual), 2)
  end
end

function check(cond, what)
  if not cond then error((what or "check") .. " failed", 2) end
end

-- Calls fn(...) and requires it to raise an error whose message is exactly msg (or
-- contains it, when plain_find is true).
function raises(msg, fn, ...)
  local ok, err = pcall(fn, unpack(arg))
  if ok then error("expected error " .. show(msg) .. ", got none", 2) end
  if type(err) ~= "string" or (err ~= msg and not string.find(err, msg, 1, true)) then
    error("expected error " .. show(msg) .. ", got " .. show(err), 2)
  end
end

-- Runs each case of a table through fn(case); the case's name (case.name or its index) is
-- added to any failure message.
function each(cases, fn)
  for i, case in ipairs(cases) do
    local ok, err = pcall(fn, case)
    if not ok then error("case " .. tostring(case.name or i) .. ": " .. tostring(err), 2) end
  end
end

function done()
  print("PASS")
end
