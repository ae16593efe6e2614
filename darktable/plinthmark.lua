--[[
  Plinthmark for darktable: an export storage that publishes the exported JPEGs to a Plinthmark
  portfolio through the `plinthmark` program, and so through the Plinthmark plug-in with all its
  rules (idempotency, retries, worded failures, no secret shown).

  Install: run share/plinthmark/darktable/install-darktable of an installed Plinthmark (or
  `make install-darktable` in the Plinthmark repository), which copies this file to
  ~/.config/darktable/lua/ and adds the line `require "plinthmark"` to ~/.config/darktable/luarc.
  Then choose "Plinthmark" as the target storage in the export module, with the JPEG format.
]]

local dt = require "darktable"

local M = {}

M.script = "plinthmark"
M.label = "Plinthmark"
M.suggested_long_edge = 2048
-- The plinthmark of the installation this copy came from; install-darktable writes it in, so that
-- darktable finds that program whatever PATH darktable was started with.
M.installed_program = nil

---------------------------------------------------------------------------------------------------
-- Reading JSON: plinthmark --json prints one document; this reads exactly that much of the language.

local escapes = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t" }

local function utf8_of(code)
  -- Lone surrogates cannot be encoded; they stand for a replacement character, as any decoder does.
  if code >= 0xD800 and code <= 0xDFFF then code = 0xFFFD end
  return utf8.char(code)
end

-- The value of the JSON text `text`, or nil and what is wrong with it. `null` reads as nil.
function M.decode_json(text)
  if type(text) ~= "string" then return nil, "no text" end
  local pos = 1

  local function fail(what) error({ json = what .. " at byte " .. pos }, 0) end
  local function skip() pos = text:find("[^ \t\r\n]", pos) or #text + 1 end

  local value

  local function hex4()
    local digits = text:match("^%x%x%x%x", pos)
    if not digits then fail("bad \\u escape") end
    pos = pos + 4
    return tonumber(digits, 16)
  end

  local function string_value()
    pos = pos + 1 -- the opening quote
    local parts = {}
    while true do
      local stop = text:find('["\\%c]', pos)
      if not stop then fail("unterminated string") end
      parts[#parts + 1] = text:sub(pos, stop - 1)
      local c = text:sub(stop, stop)
      if c == '"' then
        pos = stop + 1
        return table.concat(parts)
      elseif c == "\\" then
        local e = text:sub(stop + 1, stop + 1)
        pos = stop + 2
        if escapes[e] then
          parts[#parts + 1] = escapes[e]
        elseif e == "u" then
          local code = hex4()
          if code >= 0xD800 and code <= 0xDBFF and text:sub(pos, pos + 1) == "\\u" then
            pos = pos + 2
            local low = hex4()
            if low >= 0xDC00 and low <= 0xDFFF then
              code = 0x10000 + (code - 0xD800) * 0x400 + (low - 0xDC00)
            else
              parts[#parts + 1] = utf8_of(code)
              code = low
            end
          end
          parts[#parts + 1] = utf8_of(code)
        else
          fail("bad escape")
        end
      else
        fail("control character in string")
      end
    end
  end

  local literals = { ["true"] = true, ["false"] = false }

  function value()
    skip()
    local c = text:sub(pos, pos)
    if c == "{" then
      pos = pos + 1
      local object = {}
      skip()
      if text:sub(pos, pos) == "}" then
        pos = pos + 1
        return object
      end
      while true do
        skip()
        if text:sub(pos, pos) ~= '"' then fail("expected a name") end
        local name = string_value()
        skip()
        if text:sub(pos, pos) ~= ":" then fail("expected ':'") end
        pos = pos + 1
        object[name] = value()
        skip()
        local after = text:sub(pos, pos)
        pos = pos + 1
        if after == "}" then return object end
        if after ~= "," then fail("expected ',' or '}'") end
      end
    elseif c == "[" then
      pos = pos + 1
      local array = {}
      skip()
      if text:sub(pos, pos) == "]" then
        pos = pos + 1
        return array
      end
      while true do
        array[#array + 1] = value()
        skip()
        local after = text:sub(pos, pos)
        pos = pos + 1
        if after == "]" then return array end
        if after ~= "," then fail("expected ',' or ']'") end
      end
    elseif c == '"' then
      return string_value()
    elseif text:find("^true", pos) or text:find("^false", pos) then
      local word = text:match("^%a+", pos)
      pos = pos + #word
      return literals[word]
    elseif text:find("^null", pos) then
      pos = pos + 4
      return nil
    else
      local number = text:match("^-?%d+%.?%d*[eE]?[-+]?%d*", pos)
      if not number or not tonumber(number) then fail("unexpected character") end
      pos = pos + #number
      return math.tointeger(tonumber(number)) or tonumber(number)
    end
  end

  local ok, result = pcall(function()
    local v = value()
    skip()
    if pos <= #text then fail("more after the document") end
    return v
  end)
  if ok then return result end
  if type(result) == "table" and result.json then return nil, result.json end
  error(result, 0)
end

---------------------------------------------------------------------------------------------------
-- Commands: every word handed to the shell is quoted, so that no file name can change the command.

-- `word` as one shell word, whatever characters it holds.
function M.quote(word)
  return "'" .. tostring(word):gsub("'", [['\'']]) .. "'"
end

-- The shell command that runs `program` with `args`, with nothing to read on its standard input, so
-- that nothing can ever wait for a key.
function M.command(program, args)
  local words = { M.quote(program) }
  for _, arg in ipairs(args) do words[#words + 1] = M.quote(arg) end
  return table.concat(words, " ") .. " </dev/null"
end

-- Runs a command and returns its standard output and whether it exited with status 0, and the
-- status. Waits through darktable, so the rest of darktable goes on meanwhile.
function M.run(command)
  local pipe = io.popen(command, "r")
  if not pipe then return "", false, -1 end
  if dt.control and dt.control.read then dt.control.read(pipe) end
  local output = pipe:read("a") or ""
  local ok, _, status = pipe:close()
  return output, ok == true, status
end

---------------------------------------------------------------------------------------------------
-- Files: darktable names each temporary file after the photo's base name, so two photos called
-- p.png in different folders both arrive as p.jpg and the second would overwrite the first. Each
-- one moves at once to a folder of its own, where it keeps its name (the name becomes its title).

-- The folder for export number `number` of image `image_id` in the batch folder `batch`.
function M.unique_folder(batch, image_id, number)
  return string.format("%s/%d-%d", batch, number, image_id)
end

function M.basename(path)
  return (path:match("([^/]+)/*$")) or path
end

-- A new private folder (0700) inside `parent`; nil and a reason when it cannot be made.
function M.make_batch_folder(parent)
  local output, ok = M.run("mktemp -d " .. M.quote(parent .. "/plinthmark.XXXXXXXX"))
  local folder = output:match("^(.-)\n?$")
  if not ok or folder == "" then return nil, "could not make a folder in " .. parent end
  return folder
end

local function make_folder(path)
  local _, ok = M.run("mkdir -m 700 -- " .. M.quote(path))
  return ok
end

---------------------------------------------------------------------------------------------------
-- The export's clock: darktable stamps every export with the time it was made, twice: the Exif
-- DateTime and the creation date of the embedded colour profile. Everything else is the same for
-- the same photo with the same settings, and the service knows a photo again by its bytes, so with
-- those two stamps the same export would be a new photo every time. They are blanked: the Exif
-- date the way Exif writes an unknown one, the profile's date as zeros (its ID, which covers the
-- date, is left alone only when it was never computed; otherwise it is cleared too, as allowed).

local unknown_exif_date = "    :  :     :  :  "

local function u16(bytes, at, little)
  local a, b = bytes:byte(at, at + 1)
  if not b then return nil end
  return little and a + b * 256 or a * 256 + b
end

local function u32(bytes, at, little)
  local a, b, c, d = bytes:byte(at, at + 3)
  if not d then return nil end
  return little and a + b * 0x100 + c * 0x10000 + d * 0x1000000 or d + c * 0x100 + b * 0x10000 + a * 0x1000000
end

-- Edits as {position, replacement} for the Exif segment whose TIFF header starts at `tiff`.
local function exif_edits(bytes, tiff, limit, edits)
  local order = bytes:sub(tiff, tiff + 1)
  if order ~= "II" and order ~= "MM" then return end
  local little = order == "II"
  local ifd = u32(bytes, tiff + 4, little)
  local count = ifd and u16(bytes, tiff + ifd, little)
  if not count then return end
  for entry = 0, count - 1 do
    local at = tiff + ifd + 2 + entry * 12
    if at + 12 > limit then return end
    -- DateTime: 20 ASCII characters (with the NUL), kept outside the entry.
    if u16(bytes, at, little) == 0x0132 and u16(bytes, at + 2, little) == 2 and u32(bytes, at + 4, little) == 20 then
      local value = tiff + u32(bytes, at + 8, little)
      if value + 19 <= limit and bytes:sub(value, value + 18):match("^%d%d%d%d:%d%d:%d%d %d%d:%d%d:%d%d$") then
        edits[#edits + 1] = { value, unknown_exif_date }
      end
    end
  end
end

-- `bytes` of a JPEG without the time of export; other bytes are left as they are.
function M.without_export_time(bytes)
  if bytes:sub(1, 2) ~= "\xFF\xD8" then return bytes end
  local edits = {}
  local at = 3
  while at + 3 <= #bytes do
    local marker = bytes:byte(at + 1)
    if bytes:byte(at) ~= 0xFF or marker == 0xDA or marker == 0xD9 then break end
    local length = u16(bytes, at + 2, false)
    local data, limit = at + 4, at + 2 + length
    if length < 2 or limit - 1 > #bytes then break end
    if marker == 0xE1 and bytes:sub(data, data + 5) == "Exif\0\0" then
      exif_edits(bytes, data + 6, limit, edits)
    elseif marker == 0xE2 and bytes:sub(data, data + 11) == "ICC_PROFILE\0" and bytes:byte(data + 12) == 1 then
      local profile = data + 14
      if profile + 100 <= limit then
        edits[#edits + 1] = { profile + 24, string.rep("\0", 12) }
        if bytes:sub(profile + 84, profile + 99) ~= string.rep("\0", 16) then
          edits[#edits + 1] = { profile + 84, string.rep("\0", 16) }
        end
      end
    end
    at = limit
  end
  if #edits == 0 then return bytes end
  table.sort(edits, function(a, b) return a[1] < b[1] end)
  local parts, from = {}, 1
  for _, edit in ipairs(edits) do
    parts[#parts + 1] = bytes:sub(from, edit[1] - 1)
    parts[#parts + 1] = edit[2]
    from = edit[1] + #edit[2]
  end
  parts[#parts + 1] = bytes:sub(from)
  return table.concat(parts)
end

-- Blanks the time of export in the JPEG file at `path`; false when it cannot be read or written.
function M.blank_export_time(path)
  local file = io.open(path, "rb")
  if not file then return false end
  local bytes = file:read("a")
  file:close()
  local blanked = M.without_export_time(bytes)
  if blanked == bytes then return true end
  file = io.open(path, "r+b")
  if not file then return false end
  local ok = file:write(blanked)
  file:close()
  return ok ~= nil
end

---------------------------------------------------------------------------------------------------
-- Messages: what darktable shows after a batch, in the plug-in's own words.

local function plural(count, one, many)
  return count == 1 and one or many
end

-- The summary of one batch from the document `plinthmark --json publish` printed, and the names
-- of the photos by the files handed over (so that a line names the photo, not a temporary file).
-- Returns the text and whether everything was published.
function M.batch_message(document, names)
  names = names or {}
  if type(document) ~= "table" then
    return M.label .. ": plinthmark gave no answer that could be read.", false
  end
  if type(document.error) == "string" then
    local text = M.label .. ": " .. document.error
    if type(document.hint) == "string" then text = text .. "\n" .. document.hint end
    return text, false
  end
  local results = type(document.results) == "table" and document.results or {}
  local published = tonumber(document.published) or 0
  local failed = tonumber(document.failed) or 0
  local retryable = tonumber(document.retryable) or 0
  local not_started = tonumber(document.not_started) or 0

  local link
  local details = {}
  local warned = 0
  local function name_of(result)
    return names[result.file] or M.basename(tostring(result.file))
  end
  for _, result in ipairs(results) do
    if result.status == "published" then
      if type(result.url) == "string" then link = link or result.url end
      if type(result.warning) == "string" and result.warning ~= "" then
        warned = warned + 1
        details[#details + 1] = name_of(result) .. ": " .. result.warning
      end
    elseif result.status == "failed" then
      details[#details + 1] = name_of(result) .. ": " .. tostring(result.message or "not published")
    end
  end

  local text = string.format("%s: %d published", M.label, published)
  if warned > 0 then text = text .. string.format(" (%d with a warning)", warned) end
  text = text .. string.format(", %d failed", failed)
  if failed > 0 then text = text .. string.format(" (%d worth publishing again)", retryable) end
  if not_started > 0 then text = text .. string.format(", %d not started", not_started) end
  text = text .. "."
  if link then text = text .. " " .. link end
  if #details > 0 then text = text .. "\n" .. table.concat(details, "\n") end
  return text, failed == 0 and not_started == 0 and published > 0
end

-- What to say when plinthmark printed nothing that could be read.
function M.run_failure_message(program, status, output)
  if status == 127 then
    return string.format(
      "%s: the program %s was not found. Set its path in darktable's preferences (lua options).",
      M.label, program)
  end
  local first = (output or ""):match("[^\n]+")
  if first then return M.label .. ": plinthmark failed: " .. first end
  return string.format("%s: plinthmark ended with status %s and no answer.", M.label, tostring(status))
end

-- The label a portfolio has in the storage's list.
function M.portfolio_entry(portfolio)
  local title = portfolio.title
  if type(title) ~= "string" or title == "" then title = "untitled" end
  return string.format("%s (%s)", title, portfolio.id)
end

---------------------------------------------------------------------------------------------------
-- Settings: the path of plinthmark and the chosen portfolio live in darktable's preferences.

local chosen_in_plinthmark = "as chosen in plinthmark"

-- The program named in the preferences; else the one installed with this script, while it is
-- still there; else plinthmark on PATH.
function M.program()
  local value = dt.preferences.read(M.script, "executable", "string")
  if value ~= nil and not value:match("^%s*$") then return value end
  if M.installed_program then
    local file = io.open(M.installed_program, "rb")
    if file then
      file:close()
      return M.installed_program
    end
  end
  return "plinthmark"
end

local function chosen_portfolio()
  local id = dt.preferences.read(M.script, "portfolio_id", "string")
  if id == nil or id == "" then return nil end
  return id, dt.preferences.read(M.script, "portfolio_title", "string")
end

local function choose_portfolio(id, title)
  dt.preferences.write(M.script, "portfolio_id", "string", id or "")
  dt.preferences.write(M.script, "portfolio_title", "string", title or "")
end

-- The arguments of one publication of `files`.
function M.publish_args(files, portfolio_id)
  local args = { "--json", "publish", "--as-is" }
  if portfolio_id then
    args[#args + 1] = "--portfolio"
    args[#args + 1] = portfolio_id
  end
  for _, file in ipairs(files) do args[#args + 1] = file end
  return args
end

---------------------------------------------------------------------------------------------------
-- The storage's widget: the portfolio to publish to, and how to read the size.

local widget = {}

local function show(text)
  dt.print(text)
  dt.print_log(text)
end

-- Fills the list from the portfolios plinthmark lists; ids[i] is the portfolio of entry i.
local function fill_portfolios(portfolios)
  local list = widget.portfolio
  widget.filling = true
  for i = #list, 1, -1 do list[i] = nil end
  widget.ids = { false }
  list[1] = chosen_in_plinthmark
  local current = chosen_portfolio()
  local selected = 1
  for _, portfolio in ipairs(portfolios) do
    list[#list + 1] = M.portfolio_entry(portfolio)
    widget.ids[#list] = portfolio
    if portfolio.id == current then selected = #list end
  end
  list.selected = selected
  widget.filling = false
end

local function refresh_portfolios()
  local program = M.program()
  local output, _, status = M.run(M.command(program, { "--json", "portfolios" }))
  local document = M.decode_json(output)
  if type(document) ~= "table" then
    widget.status.label = M.run_failure_message(program, status, output)
    return
  end
  if document.error then
    widget.status.label = document.error
    return
  end
  fill_portfolios(document.portfolios or {})
  widget.status.label = document.message or ""
end

-- Built while darktable starts, when every call into GTK from Lua risks stalling darktable 4.2
-- for good: so each widget is made whole by its constructor, with nothing set on it afterwards.
local function build_widget()
  -- Remembered from last time, without asking the service at every start.
  local id, title = chosen_portfolio()
  widget.ids = { false }
  local list = {
    label = "portfolio",
    tooltip = "Where the photos go; \"" .. chosen_in_plinthmark .. "\" is the one `plinthmark use` chose.",
    changed_callback = function(self)
      if widget.filling then return end
      local portfolio = widget.ids and widget.ids[self.selected]
      if portfolio then
        choose_portfolio(portfolio.id, portfolio.title)
      else
        choose_portfolio(nil, nil)
      end
    end,
    chosen_in_plinthmark,
  }
  if id then
    widget.ids[2] = { id = id, title = title }
    list[2] = M.portfolio_entry(widget.ids[2])
  end
  list.selected = #list
  widget.portfolio = dt.new_widget("combobox")(list)
  widget.status = dt.new_widget("label") { label = "" }
  return dt.new_widget("box") {
    orientation = "vertical",
    widget.portfolio,
    dt.new_widget("button") {
      label = "list portfolios",
      tooltip = "Ask Plinthmark for your portfolios",
      clicked_callback = refresh_portfolios,
    },
    dt.new_widget("label") {
      label = string.format("JPEG only; set the size to %d × %d for a long edge of %d.",
        M.suggested_long_edge, M.suggested_long_edge, M.suggested_long_edge),
    },
    widget.status,
  }
end

---------------------------------------------------------------------------------------------------
-- The storage.

local function supported(_, format)
  return format.extension == "jpg"
end

-- Called once per exported photo, in order: the temporary file moves at once to a name of its own.
local function store(_, image, _, filename, number, _, _, extra)
  extra.files = extra.files or {}
  extra.names = extra.names or {}
  extra.leftovers = extra.leftovers or {}
  if not extra.batch and not extra.batch_error then
    extra.batch, extra.batch_error = M.make_batch_folder(dt.configuration.tmp_dir)
  end
  local folder = extra.batch and M.unique_folder(extra.batch, image.id, number)
  local target = folder and folder .. "/" .. M.basename(filename)
  local made = folder and make_folder(folder)
  if made then extra.leftovers[#extra.leftovers + 1] = folder end
  local moved = made and os.rename(filename, target)
  if moved and M.blank_export_time(target) then
    extra.files[#extra.files + 1] = target
    extra.names[target] = image.filename
  else
    os.remove(moved and target or filename)
    extra.unstored = (extra.unstored or 0) + 1
  end
end

local function remove_batch(extra)
  for _, file in ipairs(extra.files or {}) do os.remove(file) end
  for _, folder in ipairs(extra.leftovers or {}) do os.remove(folder) end
  if extra.batch then os.remove(extra.batch) end
end

-- Called once the whole export has been stored: one publication for the batch.
local function finalize(_, _, extra)
  local files = extra.files or {}
  if #files == 0 then
    remove_batch(extra)
    if (extra.unstored or 0) > 0 then show(M.label .. ": the exported photos could not be kept for publishing.") end
    return
  end
  show(string.format("%s: publishing %d %s…", M.label, #files, plural(#files, "photo", "photos")))
  local program = M.program()
  local output, _, status = M.run(M.command(program, M.publish_args(files, (chosen_portfolio()))))
  remove_batch(extra)
  local document = M.decode_json(output)
  local text
  if type(document) == "table" then
    text = M.batch_message(document, extra.names)
  else
    text = M.run_failure_message(program, status, output)
  end
  if (extra.unstored or 0) > 0 then
    text = text .. string.format("\n%d exported %s could not be kept for publishing.", extra.unstored,
      plural(extra.unstored, "photo", "photos"))
  end
  show(text)
end

-- Returns nothing, so that darktable exports the images it was given (returning the image table
-- made darktable 4.2 crash after finalize now and then).
local function initialize() end

function M.register()
  dt.preferences.register(M.script, "executable", "string", "Plinthmark: plinthmark program",
    "The plinthmark program that publishes; a bare name is looked up on PATH. Empty: the one installed "
      .. "with this storage, else plinthmark on PATH.", "")
  dt.register_storage(M.script, M.label, store, finalize, supported, initialize, build_widget())
end

M.register()
return M
