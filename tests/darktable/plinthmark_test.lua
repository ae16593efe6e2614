-- Tests of darktable/plinthmark.lua under plain Lua, with a stand-in for darktable's module.
-- Usage: lua5.4 plinthmark_test.lua REPOSITORY_ROOT
local root = arg[1] or "."
package.path = root .. "/tests/darktable/stand_in/?.lua;" .. root .. "/darktable/?.lua;" .. package.path

-- Every test gets its own scratch folder, which is darktable's temporary folder too.
local function shell(command)
  local pipe = assert(io.popen(command, "r"))
  local output = pipe:read("a")
  pipe:close()
  return output
end
local function quoted(word) return "'" .. word:gsub("'", [['\'']]) .. "'" end
local scratch_root = shell("mktemp -d"):gsub("\n$", "")

local dt = require "darktable"
dt.configuration.tmp_dir = scratch_root
local pm = require "plinthmark"

local tests, passed, failed = {}, 0, 0
local function test(name, body) tests[#tests + 1] = { name = name, body = body } end

local function eq(actual, expected, what)
  if actual ~= expected then
    error(string.format("%s: expected %q, got %q", what or "value", tostring(expected), tostring(actual)), 2)
  end
end
local function contains(text, part, what)
  if type(text) ~= "string" or not text:find(part, 1, true) then
    error(string.format("%s: %q does not contain %q", what or "text", tostring(text), part), 2)
  end
end
local function same(a, b, path)
  path = path or "value"
  if type(a) ~= type(b) then error(path .. ": " .. type(a) .. " against " .. type(b), 2) end
  if type(a) ~= "table" then
    if a ~= b then error(string.format("%s: %q against %q", path, tostring(a), tostring(b)), 2) end
    return
  end
  for k, v in pairs(a) do same(v, b[k], path .. "." .. tostring(k)) end
  for k in pairs(b) do
    if a[k] == nil then error(path .. "." .. tostring(k) .. " is missing", 2) end
  end
end

local function write(path, bytes)
  local file = assert(io.open(path, "wb"))
  file:write(bytes)
  file:close()
end
local function read(path)
  local file = io.open(path, "rb")
  if not file then return nil end
  local bytes = file:read("a")
  file:close()
  return bytes
end
local function listing(folder)
  return shell("cd " .. quoted(folder) .. " && find . -mindepth 1 | sort")
end

-- A fresh temporary folder for darktable and a fresh record of what was shown.
local function fresh()
  local folder = shell("mktemp -d " .. quoted(scratch_root .. "/t.XXXXXX")):gsub("\n$", "")
  dt.configuration.tmp_dir = folder .. "/darktable-tmp"
  os.execute("mkdir " .. quoted(dt.configuration.tmp_dir))
  dt.shown, dt.logged, dt.prefs = {}, {}, {}
  return folder
end

-- A stand-in plinthmark in `folder` (whose name may hold any character): it records its arguments,
-- what its standard input is and the bytes of every file it was given, then prints `answer`.
local function fake_plinthmark(folder, answer, status)
  os.execute("mkdir -p " .. quoted(folder))
  local program = folder .. "/plinthmark"
  write(folder .. "/answer.json", answer)
  write(program, table.concat({
    "#!/bin/sh",
    'here=$(dirname "$0")',
    'readlink /proc/self/fd/0 > "$here/stdin"',
    ': > "$here/args"',
    'for a in "$@"; do printf "%s\\n" "$a" >> "$here/args"; done',
    'for a in "$@"; do case "$a" in /*) cat "$a" >> "$here/received";; esac; done',
    'cat "$here/answer.json"',
    "exit " .. tostring(status or 0),
  }, "\n"))
  os.execute("chmod +x " .. quoted(program))
  dt.prefs["plinthmark/executable"] = program
  return program
end
local function lines(text)
  local all = {}
  for line in (text or ""):gmatch("[^\n]+") do all[#all + 1] = line end
  return all
end

-- darktable writes each photo to its temporary folder under the source's base name, then stores it.
local storage = dt.storages.plinthmark
local function export(images, extra)
  extra = extra or {}
  for number, image in ipairs(images) do
    local filename = dt.configuration.tmp_dir .. "/" .. image.filename:gsub("%.%w+$", ".jpg")
    write(filename, image.bytes)
    storage.store({}, image, { extension = "jpg" }, filename, number, #images, false, extra)
  end
  storage.finalize({}, {}, extra)
  return extra
end

---------------------------------------------------------------------------------------------------

test("JSON documents read as Lua values", function()
  local cases = {
    { '{"a": 1, "b": [true, false], "c": {"d": "e"}}', { a = 1, b = { true, false }, c = { d = "e" } } },
    { ' [ ] ', {} },
    { '{}', {} },
    { '"caf\\u00e9 \\ud83d\\ude00 \\"q\\" \\\\ \\/ \\n\\t"', 'café 😀 "q" \\ / \n\t' },
    { '"unpaired \\ud800 x"', "unpaired \u{FFFD} x" },
    { '-12', -12 },
    { '2.5e3', 2500.0 },
    { '0', 0 },
    { '{"portfolio_id": null, "n": 3}', { n = 3 } },
    { '"raw UTF-8: ñ"', "raw UTF-8: ñ" },
  }
  for _, case in ipairs(cases) do
    local value, err = pm.decode_json(case[1])
    if err then error(case[1] .. ": " .. err) end
    same(value, case[2], case[1])
  end
  eq(math.type(pm.decode_json("42")), "integer", "a whole number")
end)

test("Text that is not one JSON document is refused with a reason", function()
  for _, text in ipairs({ "", "   ", "{", '{"a" 1}', '{"a": 1,}', "[1 2]", '"open', '"bad \\x"', '"tab\tinside"',
    "{} {}", "nul", "tru", "-", '{"a": 1} trailing', "Segmentation fault" }) do
    local value, err = pm.decode_json(text)
    if value ~= nil or type(err) ~= "string" then error("accepted " .. string.format("%q", text)) end
  end
  local _, err = pm.decode_json(nil)
  eq(type(err), "string", "nil input")
end)

test("Quoted words reach a program unchanged, whatever they hold", function()
  local words = { "plain", "with space", "it's", "'", "''", '"double"', "$HOME", "`id`", "$(id)", "a;b|c&d",
    "new\nline", "back\\slash", "*", "-n", "", "élan 😀", "  lead and trail  " }
  for _, word in ipairs(words) do
    eq(shell("printf %s " .. pm.quote(word)), word, string.format("%q", word))
  end
end)

test("Commands read nothing from the terminal: standard input is /dev/null", function()
  -- Even with a line waiting on the input it inherits, the command reads nothing.
  local command = pm.command("sh", { "-c", "if read line; then echo read; else echo eof; fi" })
  local output, ok = pm.run("echo typed | (" .. command .. ")")
  eq(output, "eof\n", "what sh read")
  eq(ok, true, "exit status")
  local _, ok_failing, status = pm.run(pm.command("sh", { "-c", "exit 3" }))
  eq(ok_failing, false, "failing command")
  eq(status, 3, "its status")
end)

test("Unique names: one folder per export, the photo's own name kept", function()
  local first = pm.unique_folder("/t/b", 7, 1)
  local second = pm.unique_folder("/t/b", 9, 2)
  if first == second then error("two photos share " .. first) end
  eq(pm.unique_folder("/t/b", 7, 1), first, "the same photo and number")
  eq(pm.basename("/tmp/dt/p.jpg"), "p.jpg")
  eq(pm.basename("/a b/it's.jpg"), "it's.jpg")
  eq(pm.basename("p.jpg"), "p.jpg")
end)

test("Batch messages: counts, the link, and each failure in the plug-in's words", function()
  local link = "http://127.0.0.1:5000/dashboard/portfolio/pf_1"
  local cases = {
    {
      doc = { published = 2, failed = 0, retryable = 0, not_started = 0,
        results = { { file = "/t/1/a.jpg", status = "published", url = link },
          { file = "/t/2/b.jpg", status = "published", url = link } } },
      says = { "Plinthmark: 2 published, 0 failed. " .. link }, all = true,
    },
    {
      doc = { published = 1, failed = 2, retryable = 1, not_started = 0,
        results = { { file = "/t/1/p.jpg", status = "published", url = link },
          { file = "/t/2/p.jpg", status = "failed", message = "The service is busy. [RATE_LIMITED]", retryable = true },
          { file = "/t/3/x.jpg", status = "failed", message = "This file is empty. [EMPTY_FILE]", retryable = false } } },
      names = { ["/t/2/p.jpg"] = "p.png" },
      says = { "1 published, 2 failed (1 worth publishing again). " .. link,
        "\np.png: The service is busy. [RATE_LIMITED]", "\nx.jpg: This file is empty. [EMPTY_FILE]" },
      all = false,
    },
    {
      doc = { published = 0, failed = 1, retryable = 1, not_started = 2,
        results = { { file = "/t/1/a.jpg", status = "failed", message = "No connection. [NETWORK]" } } },
      says = { "0 published, 1 failed (1 worth publishing again), 2 not started.", "a.jpg: No connection. [NETWORK]" },
      all = false,
    },
    {
      doc = { error = "You are not signed in; run plinthmark connect." },
      says = { "Plinthmark: You are not signed in; run plinthmark connect." }, all = false,
    },
    {
      doc = { published = 2, failed = 0, results = { { file = "/t/1/a.jpg", status = "published", url = link },
        { file = "/t/2/b.jpg", status = "published", url = link,
          warning = "The photo was uploaded but could not be added to the portfolio." } } },
      names = { ["/t/2/b.jpg"] = "b.cr2" },
      says = { "2 published (1 with a warning), 0 failed. " .. link,
        "\nb.cr2: The photo was uploaded but could not be added to the portfolio." }, all = true,
    },
    {
      doc = { error = "Choose a portfolio before publishing.", hint = "Choose one with: plinthmark use ID" },
      says = { "Plinthmark: Choose a portfolio before publishing.\nChoose one with: plinthmark use ID" }, all = false,
    },
  }
  for index, case in ipairs(cases) do
    local text, all = pm.batch_message(case.doc, case.names)
    for _, part in ipairs(case.says) do contains(text, part, "case " .. index) end
    eq(all, case.all, "case " .. index .. " all published")
  end
  local text = pm.batch_message(nil)
  contains(text, "no answer")
end)

test("A plinthmark that is missing or says nothing is reported as such", function()
  contains(pm.run_failure_message("/opt/pm/plinthmark", 127, ""), "/opt/pm/plinthmark was not found")
  contains(pm.run_failure_message("plinthmark", 127, ""), "preferences")
  contains(pm.run_failure_message("plinthmark", 1, "oops\nmore"), "oops")
  contains(pm.run_failure_message("plinthmark", 139, ""), "139")
end)

-- A JPEG with only an Exif segment whose IFD0 holds DateTime, in either byte order.
local function jpeg_with_date(order, date)
  local little = order == "II"
  local function u16(n) return little and string.pack("<I2", n) or string.pack(">I2", n) end
  local function u32(n) return little and string.pack("<I4", n) or string.pack(">I4", n) end
  -- TIFF header (8), IFD0 with two entries (2 + 24 + 4), then the date's 20 bytes at offset 38.
  local tiff = order .. u16(42) .. u32(8) .. u16(2) ..
    u16(0x010F) .. u16(2) .. u32(4) .. "dt\0\0" ..
    u16(0x0132) .. u16(2) .. u32(20) .. u32(38) .. u32(0) .. date .. "\0"
  local exif = "Exif\0\0" .. tiff
  return "\xFF\xD8\xFF\xE1" .. string.pack(">I2", #exif + 2) .. exif .. "\xFF\xDA\0\2image data\xFF\xD9"
end

test("The time of export is blanked, so the same export is the same bytes", function()
  local first = read(root .. "/tests/darktable/fixtures/export-1.jpg")
  local second = read(root .. "/tests/darktable/fixtures/export-2.jpg")
  if first == second then error("the fixtures should differ in their time stamps") end
  local a, b = pm.without_export_time(first), pm.without_export_time(second)
  eq(a == b, true, "the two exports after blanking")
  eq(#a, #first, "length")
  contains(a, "    :  :     :  :  ", "the Exif date")
  -- Nothing but the two stamps changed: the picture, its profile and the rest of the metadata stay.
  local changed = 0
  for i = 1, #first do
    if first:byte(i) ~= a:byte(i) then changed = changed + 1 end
  end
  if changed == 0 or changed > 19 + 12 then error(changed .. " bytes changed") end
  eq(pm.without_export_time(a), a, "blanking twice")

  for _, order in ipairs({ "II", "MM" }) do
    local blanked = pm.without_export_time(jpeg_with_date(order, "2026:12:13 04:02:54"))
    eq(blanked, jpeg_with_date(order, "    :  :     :  :  "), order .. " byte order")
  end
end)

test("Files that are not JPEGs as expected are left as they are", function()
  local export = read(root .. "/tests/darktable/fixtures/export-1.jpg")
  local cases = { "", "not a jpeg", "\xFF\xD8", export:sub(1, 30), export:sub(1, 300),
    jpeg_with_date("XX", "2026:12:13 04:02:54"), jpeg_with_date("II", "not a date at all!!"),
    "\xFF\xD8\xFF\xE1\0\1", "\xFF\xD8\xFF\xE1\xFF\xFFExif\0\0II" }
  for index, bytes in ipairs(cases) do
    local ok, result = pcall(pm.without_export_time, bytes)
    if not ok then error("case " .. index .. ": " .. tostring(result)) end
    eq(result, bytes, "case " .. index)
  end
end)

test("The storage takes JPEG alone and registers its preference", function()
  eq(storage.name, "Plinthmark", "storage name")
  eq(storage.supported({}, { extension = "jpg", plugin_name = "jpeg" }), true, "jpeg")
  for _, extension in ipairs({ "png", "tif", "webp", "jxl", "pdf", "exr" }) do
    eq(storage.supported({}, { extension = extension }), false, extension)
  end
  eq(storage.initialize({}, {}, { 1, 2 }, false, {}), nil, "initialize keeps darktable's images")
  eq(dt.registered_prefs["plinthmark/executable"].default, "", "nothing set by default")
  eq(pm.program(), "plinthmark", "program when nothing is set")
end)

test("The program: the preference, else the installed one while it is there, else plinthmark on PATH", function()
  local folder = fresh()
  local installed = fake_plinthmark(folder .. "/prefix/bin", "{}")
  local cases = {
    { preference = nil, installed = nil, expected = "plinthmark" },
    { preference = nil, installed = installed, expected = installed },
    { preference = "  ", installed = installed, expected = installed },
    { preference = nil, installed = folder .. "/moved/bin/plinthmark", expected = "plinthmark" },
    { preference = "/opt/other/plinthmark", installed = installed, expected = "/opt/other/plinthmark" },
  }
  for i, case in ipairs(cases) do
    dt.prefs["plinthmark/executable"] = case.preference
    pm.installed_program = case.installed
    eq(pm.program(), case.expected, "case " .. i)
  end
  pm.installed_program = nil
end)

test("Two photos with the same base name both arrive, under their own names; nothing is left", function()
  local folder = fresh()
  local program = fake_plinthmark(folder .. "/bin", [[{"results": [
    {"file": "x", "status": "published", "url": "http://h/dashboard/portfolio/pf_1"}],
    "published": 2, "failed": 0, "retryable": 0, "not_started": 0}]])
  export({ { id = 4, filename = "p.png", bytes = "first photo\n" }, { id = 5, filename = "p.png", bytes = "second photo\n" } })

  local args = lines(read(folder .. "/bin/args"))
  eq(#args, 5, "arguments: " .. table.concat(args, " "))
  same({ args[1], args[2], args[3] }, { "--json", "publish", "--as-is" })
  eq(pm.basename(args[4]), "p.jpg", "first keeps its name")
  eq(pm.basename(args[5]), "p.jpg", "second keeps its name")
  if args[4] == args[5] then error("both handed over as " .. args[4]) end
  eq(read(folder .. "/bin/received"), "first photo\nsecond photo\n", "what plinthmark received")
  eq(read(folder .. "/bin/stdin"), "/dev/null\n", "standard input")
  eq(listing(dt.configuration.tmp_dir), "", "left in darktable's temporary folder")
  contains(dt.shown[1], "publishing 2 photos")
  contains(dt.shown[#dt.shown], "Plinthmark: 2 published, 0 failed. http://h/dashboard/portfolio/pf_1")
  eq(dt.logged[#dt.logged], dt.shown[#dt.shown], "the same text in darktable's log")
  assert(program)
end)

test("A chosen portfolio and a program whose path holds spaces and quotes", function()
  local folder = fresh()
  fake_plinthmark(folder .. [[/it's a "bin" $(x)]], [[{"results": [], "published": 1, "failed": 0}]])
  dt.prefs["plinthmark/portfolio_id"] = "pf_9f3c2a71d4e8"
  export({ { id = 1, filename = "one it's \"here\".tif", bytes = "x" } })
  local args = lines(read(folder .. [[/it's a "bin" $(x)/args]]))
  same({ args[3], args[4], args[5] }, { "--as-is", "--portfolio", "pf_9f3c2a71d4e8" })
  eq(pm.basename(args[6]), "one it's \"here\".jpg", "the photo's name")
  contains(dt.shown[#dt.shown], "1 published")
end)

test("Failures: the plug-in's message, naming the photo; a missing program; a garbled answer", function()
  local folder = fresh()
  -- The answer names the file it was given: the fake echoes it back through the arguments.
  fake_plinthmark(folder .. "/bin", "")
  local bin = folder .. "/bin"
  write(bin .. "/plinthmark", table.concat({
    "#!/bin/sh",
    'printf \'{"results": [{"file": "%s", "status": "failed", "message": "%s", "retryable": true}],\' "$4" ' ..
      '"The service could not be reached. [NETWORK]"',
    'printf \'"published": 0, "failed": 1, "retryable": 1, "not_started": 0}\'',
    "exit 1",
  }, "\n"))
  export({ { id = 3, filename = "DSC_0001.NEF", bytes = "raw" } })
  eq(dt.shown[#dt.shown], "Plinthmark: 0 published, 1 failed (1 worth publishing again).\n" ..
    "DSC_0001.NEF: The service could not be reached. [NETWORK]", "message")
  eq(listing(dt.configuration.tmp_dir), "", "left behind after a failure")

  fresh()
  dt.prefs["plinthmark/executable"] = folder .. "/nowhere/plinthmark"
  export({ { id = 3, filename = "a.png", bytes = "a" } })
  contains(dt.shown[#dt.shown], folder .. "/nowhere/plinthmark was not found")
  eq(listing(dt.configuration.tmp_dir), "", "left behind when the program is missing")

  fresh()
  fake_plinthmark(folder .. "/garbled", "Segmentation fault\n", 139)
  export({ { id = 3, filename = "a.png", bytes = "a" } })
  contains(dt.shown[#dt.shown], "plinthmark failed: Segmentation fault")
end)

test("The portfolio list comes from plinthmark and the choice is remembered", function()
  local folder = fresh()
  fake_plinthmark(folder .. "/bin", [[{"portfolios": [
    {"id": "pf_a", "title": "Landscapes", "selected": true},
    {"id": "pf_b", "title": "Street", "selected": false},
    {"id": "pf_c", "title": null, "selected": false}], "selected": "pf_a", "message": null}]])
  local box = storage.widget
  local list, button, status = box[1], box[2], box[4]
  eq(list.kind, "combobox", "first row")
  eq(list[1], "as chosen in plinthmark", "the default entry")
  eq(list.selected, 1, "nothing chosen yet")

  dt.prefs["plinthmark/portfolio_id"] = "pf_b"
  button.clicked_callback(button)
  same(lines(read(folder .. "/bin/args")), { "--json", "portfolios" })
  eq(#list, 4, "entries")
  same({ list[2], list[3], list[4] }, { "Landscapes (pf_a)", "Street (pf_b)", "untitled (pf_c)" })
  eq(list.selected, 3, "the remembered choice")
  eq(status.label, "", "status")

  list.selected = 2
  list.changed_callback(list)
  eq(dt.prefs["plinthmark/portfolio_id"], "pf_a", "chosen id")
  eq(dt.prefs["plinthmark/portfolio_title"], "Landscapes", "chosen title")
  list.selected = 1
  list.changed_callback(list)
  eq(dt.prefs["plinthmark/portfolio_id"], "", "back to plinthmark's own choice")

  fake_plinthmark(folder .. "/bin", [[{"error": "You are not signed in."}]], 1)
  button.clicked_callback(button)
  eq(status.label, "You are not signed in.", "status after a failure")
  eq(#list, 4, "the list stays as it was")
end)

---------------------------------------------------------------------------------------------------

for _, t in ipairs(tests) do
  local ok, err = pcall(t.body)
  if ok then
    passed = passed + 1
    print("ok      " .. t.name)
  else
    failed = failed + 1
    print("FAILED  " .. t.name .. "\n        " .. tostring(err))
  end
end
os.execute("rm -rf " .. quoted(scratch_root))
print(string.format("%d passed, %d failed", passed, failed))
os.exit(failed == 0 and 0 or 1)
