-- A stand-in for darktable's Lua module, with just what plinthmark.lua uses; it records what the
-- script registers, shows and stores, for the tests to look at.
local dt = {
  shown = {},       -- texts given to dt.print, in order
  logged = {},      -- texts given to dt.print_log
  storages = {},    -- by plugin name: {name, store, finalize, supported, initialize, widget}
  prefs = {},       -- "script/name" -> value
  registered_prefs = {},
  configuration = { tmp_dir = os.getenv("TMPDIR") or "/tmp", api_version_string = "9.0.0" },
  control = {},
}

function dt.print(text) dt.shown[#dt.shown + 1] = text end
function dt.print_log(text) dt.logged[#dt.logged + 1] = text end

function dt.register_storage(plugin_name, name, store, finalize, supported, initialize, widget)
  dt.storages[plugin_name] = {
    name = name, store = store, finalize = finalize, supported = supported,
    initialize = initialize, widget = widget,
  }
end

-- Widgets are their construction tables; a combobox's entries are its array part.
function dt.new_widget(kind)
  return function(fields)
    fields.kind = kind
    return fields
  end
end

dt.preferences = {}
function dt.preferences.register(script, name, kind, label, tooltip, default)
  dt.registered_prefs[script .. "/" .. name] = { kind = kind, label = label, default = default }
end
function dt.preferences.read(script, name, kind)
  local key = script .. "/" .. name
  local value = dt.prefs[key]
  if value == nil and dt.registered_prefs[key] then value = dt.registered_prefs[key].default end
  if value == nil and kind == "string" then return "" end
  return value
end
function dt.preferences.write(script, name, kind, value)
  dt.prefs[script .. "/" .. name] = value
end

return dt
