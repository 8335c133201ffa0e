-- wrk script: GET <prefix><key> with a key drawn at random for every request, from a file
-- of keys (one per line) or, when the second argument is a number N, from 0..N-1.
-- Usage: wrk ... -s random_key.lua <url> -- <prefix> <keys-file|N>
local prefix, keys, count

function init(args)
  prefix = args[1]
  local n = tonumber(args[2])
  if n then
    count = n
  else
    keys = {}
    for line in io.lines(args[2]) do keys[#keys + 1] = line end
    count = #keys
  end
  math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16))
end

function request()
  local i = math.random(count)
  local key = keys and keys[i] or tostring(i - 1)
  return wrk.format("GET", prefix .. key)
end
