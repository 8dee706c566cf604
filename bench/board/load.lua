-- wrk script: spreads requests over the seeded members. From the environment:
--   BOARD_MODE     radar (GET /radar) or report (POST /report)
--   BOARD_MEMBERS  the file seed.py wrote
--   BOARD_PORTS    optional: ports of several servers on 127.0.0.1, given to wrk's threads in
--                  turn (wrk splits its connections evenly among its threads)
--   BOARD_RESULTS  optional: a file that gets one tab-separated line of the figures
-- Prints one line: requests/s, latency p50 and p99, replies outside 2xx by status, and
-- socket errors (connect, read, write, timeout).
local members = {}
local mode = os.getenv("BOARD_MODE") or "radar"
local index = 0

-- Main state: the threads, to collect their counts at the end.
local threads = {}

function setup(thread)
  local ports = {}
  for p in (os.getenv("BOARD_PORTS") or ""):gmatch("%d+") do
    ports[#ports + 1] = p
  end
  if #ports > 0 then
    local port = ports[#threads % #ports + 1]
    thread.addr = wrk.lookup(wrk.host, port)[1]
    thread:set("port", port)
  end
  threads[#threads + 1] = thread
end

function init(args)
  -- Per thread, read back by done(): replies, and the statuses outside 2xx with their counts.
  replies = 0
  statuses = {}
  if port then
    wrk.headers["Host"] = wrk.host .. ":" .. port
  end
  for line in io.lines(os.getenv("BOARD_MEMBERS")) do
    local token, body = line:match("^([^\t]+)\t(.*)$")
    members[#members + 1] = { token = token, body = body }
  end
  -- Each thread starts somewhere else in the list.
  index = math.random(#members)
end

function request()
  index = index % #members + 1
  local m = members[index]
  local headers = { ["authorization"] = "Bearer " .. m.token,
                    ["content-type"] = "application/json" }
  if mode == "report" then
    return wrk.format("POST", "/report", headers, m.body)
  end
  return wrk.format("GET", "/radar?user=bench&repo=github.com%2Facme%2Fproject", headers)
end

function response(status, headers, body)
  replies = replies + 1
  if status < 200 or status > 299 then
    statuses[status] = (statuses[status] or 0) + 1
  end
end

function done(summary, latency, requests)
  local by_status, by_port, ports = {}, {}, {}
  local failed = 0
  for _, thread in ipairs(threads) do
    for status, n in pairs(thread:get("statuses") or {}) do
      by_status[status] = (by_status[status] or 0) + n
      failed = failed + n
    end
    local port = thread:get("port")
    if port then
      if not by_port[port] then ports[#ports + 1] = port end
      by_port[port] = (by_port[port] or 0) + (thread:get("replies") or 0)
    end
  end

  local codes = {}
  for status, n in pairs(by_status) do
    codes[#codes + 1] = string.format("%d x%d", status, n)
  end
  table.sort(codes)
  local non2xx = failed == 0 and "0" or table.concat(codes, " ")

  local e = summary.errors
  local socket_errors = e.connect + e.read + e.write + e.timeout
  local socket_detail = ""
  if socket_errors > 0 then
    socket_detail = string.format(" (connect %d, read %d, write %d, timeout %d)", e.connect,
      e.read, e.write, e.timeout)
  end
  local rate = summary.requests / (summary.duration / 1e6)
  local p50, p99 = latency:percentile(50) / 1000, latency:percentile(99) / 1000

  local split = ""
  if #ports > 1 then
    local total = 0
    for _, port in ipairs(ports) do total = total + by_port[port] end
    local parts = {}
    for _, port in ipairs(ports) do
      parts[#parts + 1] = string.format("port %s %.0f%%", port,
        total > 0 and 100 * by_port[port] / total or 0)
    end
    split = ", replies per server: " .. table.concat(parts, ", ")
  end

  io.write(string.format("%s: %.0f requests/s, p50 %.2f ms, p99 %.2f ms, non-2xx %s, " ..
    "socket errors %d%s%s\n", mode, rate, p50, p99, non2xx, socket_errors, socket_detail, split))

  local out = os.getenv("BOARD_RESULTS")
  if out and out ~= "" then
    local f = assert(io.open(out, "w"))
    f:write(string.format("%.0f\t%.2f\t%.2f\t%s\t%d\n", rate, p50, p99, non2xx, socket_errors))
    f:close()
  end
end
