-- wrk script: spreads requests over the seeded members. The mode comes from the
-- environment: BOARD_MODE=radar (GET /radar) or report (POST /report).
local members = {}
local mode = os.getenv("BOARD_MODE") or "radar"
local index = 0

function init(args)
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

function done(summary, latency, requests)
  io.write(string.format("%s: %.0f requests/s, p50 %.2f ms, p99 %.2f ms, errors %d\n", mode,
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000,
    summary.errors.status + summary.errors.connect + summary.errors.read +
    summary.errors.write + summary.errors.timeout))
end
