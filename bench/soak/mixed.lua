-- wrk script: cycles through a list of requests and counts the answers by status; keeps a
-- sample of the bodies of answers that are not 2xx, and every distinct 5xx body (up to 16 a
-- thread) with its count and the UTC seconds it was first and last seen, so that each 5xx of
-- a drill can be traced to its cause and its fault.
--   SOAK_REQUESTS  file with one request per line: METHOD PATH [BODY]
--   SOAK_TOKEN     bearer token sent with every request whose path contains "/track2/"
--   SOAK_DELAY_MS  pause before each request on a connection (paces the load), default 0
--   SOAK_CLOSE     "1": every request asks for "Connection: close"
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  statuses = {}
  samples = {}
  nsamples = 0
  fivexx_count, fivexx_first, fivexx_last = {}, {}, {}
  nfivexx, fivexx_other = 0, 0
  local token = os.getenv("SOAK_TOKEN") or ""
  local close = os.getenv("SOAK_CLOSE") == "1"
  delay_ms = tonumber(os.getenv("SOAK_DELAY_MS") or "0")
  local list = {}
  for line in io.lines(os.getenv("SOAK_REQUESTS")) do
    local method, path, body = line:match("^(%S+)%s+(%S+)%s*(.*)$")
    if method then
      local headers = {}
      if path:find("/track2/", 1, true) then headers["Authorization"] = "Bearer " .. token end
      if close then headers["Connection"] = "close" end
      if body ~= "" then headers["Content-Type"] = "application/json" else body = nil end
      table.insert(list, wrk.format(method, path, headers, body))
    end
  end
  requests = list
  -- Threads start at different places in the list.
  counter = math.random(#requests)
end

function request()
  counter = counter % #requests + 1
  return requests[counter]
end

if (tonumber(os.getenv("SOAK_DELAY_MS") or "0") or 0) > 0 then
  function delay()
    return delay_ms
  end
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
  if (status < 200 or status > 299) and nsamples < 8 then
    nsamples = nsamples + 1
    samples[nsamples] = status .. " " .. string.sub(body or "", 1, 160)
  end
  if status >= 500 then
    local key = status .. " " .. string.sub(body or "", 1, 160):gsub("\n", " ")
    local now = os.time()
    if fivexx_count[key] then
      fivexx_count[key] = fivexx_count[key] + 1
      fivexx_last[key] = now
    elseif nfivexx < 16 then
      nfivexx = nfivexx + 1
      fivexx_count[key], fivexx_first[key], fivexx_last[key] = 1, now, now
    else
      fivexx_other = fivexx_other + 1
    end
  end
end

function done(summary, latency, requests)
  local total = {}
  io.write("status counts:")
  for _, thread in ipairs(threads) do
    for status, n in pairs(thread:get("statuses")) do total[status] = (total[status] or 0) + n end
  end
  for status, n in pairs(total) do io.write(string.format(" %d=%d", status, n)) end
  io.write("\n")
  for _, thread in ipairs(threads) do
    for _, s in ipairs(thread:get("samples")) do io.write("non-2xx sample: " .. s:gsub("\n", " ") .. "\n") end
  end
  local count, first, last, other = {}, {}, {}, 0
  for _, thread in ipairs(threads) do
    local first_t, last_t = thread:get("fivexx_first"), thread:get("fivexx_last")
    for key, n in pairs(thread:get("fivexx_count")) do
      count[key] = (count[key] or 0) + n
      first[key] = math.min(first[key] or first_t[key], first_t[key])
      last[key] = math.max(last[key] or last_t[key], last_t[key])
    end
    other = other + thread:get("fivexx_other")
  end
  for key, n in pairs(count) do
    io.write(string.format("5xx body: %d times, %s to %s UTC: %s\n", n,
      os.date("!%H:%M:%S", first[key]), os.date("!%H:%M:%S", last[key]), key))
  end
  if other > 0 then io.write(string.format("5xx body: %d more, not told apart\n", other)) end
  local e = summary.errors
  io.write(string.format("socket errors: connect=%d read=%d write=%d timeout=%d status>399=%d\n",
    e.connect, e.read, e.write, e.timeout, e.status))
  io.write(string.format("latency ms: p50=%.2f p99=%.2f max=%.2f\n",
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000))
end
