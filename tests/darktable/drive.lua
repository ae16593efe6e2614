-- Drives a real darktable for the end-to-end test, through two pipes the test hands over: it reads
-- commands on descriptor 4 ("export N": the first N photos; "quit") and tells on descriptor 3 when it is ready and what
-- the Plinthmark storage showed after each batch. The photos to import come in PLINTHMARK_DT_PHOTOS,
-- one path a line.
local dt = require "darktable"

local to_test = assert(io.open("/dev/fd/3", "w"))
local from_test = assert(io.open("/dev/fd/4", "r"))

-- One line per report: the text's backslashes and line breaks are escaped.
local function tell(word, text)
  local escaped = (text or ""):gsub("\\", "\\\\"):gsub("\n", "\\n")
  to_test:write(word, " ", escaped, "\n")
  to_test:flush()
end

-- What the storage shows the photographer goes through dt.print; the batch's outcome is what the
-- test waits for (the "publishing N photos" notice before it is not).
local show = dt.print
dt.print = function(text)
  if text:find("^Plinthmark: ") and not text:find("^Plinthmark: publishing ") then tell("batch", text) end
  return show(text)
end

local images = {}
for path in (os.getenv("PLINTHMARK_DT_PHOTOS") or ""):gmatch("[^\n]+") do
  images[#images + 1] = assert(dt.database.import(path), "could not import " .. path)
end
tell("ready", tostring(#images))

dt.control.dispatch(function()
  while true do
    dt.control.read(from_test)
    local command = from_test:read("l") or "quit"
    local count = tonumber(command:match("^export (%d+)$"))
    if count then
      dt.gui.selection(table.move(images, 1, count, 1, {}))
      dt.gui.action("lib/export/export", 0, "", "", 1.0)
    else
      -- "quit", or the test went away: leave the way a user does, so nothing is left locked.
      dt.gui.action("global/quit", 0, "", "", 1.0)
      return
    end
  end
end)
