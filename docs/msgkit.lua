-- Wireshark dissector for `msgkit capture` files (see docs/monitoring.md):
-- frames of link type LINKTYPE_USER0 (147), a 52-byte record header in
-- network byte order, then the payload the server received or replied.
-- The first frame's comment carries the service's interface description
-- (docs/interfaces.md), by which messages and pulses show their names and
-- requests and replies their fields (payloads in the capturing machine's
-- byte order, little-endian here).
--
--   tshark -r capture.pcapng -T fields -e msgkit.name -e msgkit.field
--   wireshark -X lua_script:msgkit.lua capture.pcapng
-- The kit installs it where Wireshark looks for plugins (a prefix of its
-- own: copy it from share/msgkit/wireshark/ into ~/.local/lib/wireshark/plugins/).
local msgkit = Proto("msgkit", "msgkit message passing")

local kinds = { [1] = "message", [2] = "pulse", [3] = "reply", [4] = "error" }
local directions = { [0] = "to the server", [1] = "from the server" }

local f = msgkit.fields
f.version = ProtoField.uint8("msgkit.version", "Header version")
f.kind = ProtoField.uint8("msgkit.kind", "Kind", base.DEC, kinds)
f.direction = ProtoField.uint8("msgkit.direction", "Direction", base.DEC, directions)
f.flags = ProtoField.uint8("msgkit.flags", "Flags", base.HEX)
f.timed = ProtoField.bool("msgkit.flags.timed", "Server time known", 8, nil, 0x01)
f.admin = ProtoField.bool("msgkit.flags.admin", "Client is an administrator", 8, nil, 0x02)
f.type = ProtoField.uint16("msgkit.type", "Message type", base.HEX)
f.code = ProtoField.int16("msgkit.code", "Pulse code")
f.status = ProtoField.int32("msgkit.status", "Status, errno or pulse value")
f.pid = ProtoField.int32("msgkit.pid", "Client pid")
f.uid = ProtoField.uint32("msgkit.uid", "Client uid")
f.scoid = ProtoField.int32("msgkit.scoid", "Server-side connection")
f.rcvid = ProtoField.int32("msgkit.rcvid", "Receive id")
f.length = ProtoField.uint32("msgkit.length", "Whole length")
f.capacity = ProtoField.uint32("msgkit.capacity", "Reply capacity")
f.dropped = ProtoField.uint32("msgkit.dropped", "Records lost before this one")
f.server_ns = ProtoField.uint64("msgkit.server_ns", "Server time (ns)")
f.priority = ProtoField.int16("msgkit.priority", "Priority")
f.payload = ProtoField.bytes("msgkit.payload", "Payload")
f.name = ProtoField.string("msgkit.name", "Message or pulse")
f.status_name = ProtoField.string("msgkit.status_name", "Status by name")
f.field = ProtoField.string("msgkit.field", "Field")

-- The description the capture carries: messages by number (each with its
-- name, request and reply layouts and statuses), pulses by code.
local comment_field = Field.new("frame.comment")
local marker = "msgkit interface description"
local described = nil
local sizes = { i8 = 1, u8 = 1, i16 = 2, u16 = 2, i32 = 4, u32 = 4, i64 = 8, u64 = 8, char = 1 }

local function parse(text)
    local d = { messages = {}, pulses = {}, statuses = {} }
    local message, layout, first = nil, nil, true
    for line in text:gmatch("[^\n]+") do
        line = line:gsub(" %-%- .*$", "")
        local words = {}
        for w in line:gmatch("%S+") do words[#words + 1] = w end
        local what = words[1]
        if what == "interface" then
            -- Later interfaces are those the service extends: its own come first.
            first = d.name == nil
            d.name = d.name or words[2]
            message, layout = nil, nil
        elseif what == "message" and words[3] then
            local number = tonumber(words[2])
            if number and not d.messages[number] then
                message = { name = words[3], statuses = {} }
                d.messages[number] = message
            else
                message = nil
            end
            layout = nil
        elseif (what == "request" or what == "reply") and message then
            layout = {}
            message[what] = layout
        elseif what == "status" and words[3] then
            local value = tonumber(words[2])
            if message then message.statuses[value] = words[3]
            elseif value and d.statuses[value] == nil then d.statuses[value] = words[3] end
        elseif what == "pulse" and words[3] then
            local code = tonumber(words[2])
            if code and not d.pulses[code] then d.pulses[code] = words[3] end
        elseif what and what:sub(1, 1) == "@" and layout and words[3] then
            local offset = tonumber(what:sub(2))
            local name, count = words[3]:match("^([^%[]+)%[([^%]]+)%]$")
            layout[#layout + 1] = { offset = offset, type = words[2], name = name or words[3],
                                    count = count and tonumber(count), length = count and not tonumber(count) and count }
        end
    end
    return d
end

local function number(range, type)
    if type == "i8" or type == "i16" or type == "i32" then return range:le_int() end
    if type == "i64" then return range:le_int64() end
    if type == "u64" then return range:le_uint64() end
    return range:le_uint()
end

-- Adds "NAME=VALUE" for each field of `layout` that the payload holds.
local function decode(tvb, start, layout, t)
    local values = {}
    local shown = {}
    for _, field in ipairs(layout) do
        local size = sizes[field.type] or 1
        local count = field.count or 1
        if field.length then count = tonumber(tostring(values[field.length] or 0)) or 0 end
        local at = start + field.offset
        local whole = size * count
        local have = tvb:len() - at
        if field.name ~= "type" and have > 0 then
            local text
            if field.count == nil and field.length == nil then
                if have >= size then
                    local v = number(tvb(at, size), field.type)
                    values[field.name] = v
                    text = tostring(v)
                end
            elseif field.type == "char" then
                local n = math.min(whole, have)
                text = n > 0 and string.format("%q", tvb(at, n):raw()) or "\"\""
            else
                local n = math.min(whole, have)
                text = n > 0 and tostring(tvb(at, n):bytes()) or ""
            end
            if text then
                local item = field.name .. "=" .. text .. (have < whole and " (cut)" or "")
                t:add(f.field, tvb(at, math.min(whole > 0 and whole or 1, have)), item)
                shown[#shown + 1] = item
            end
        end
    end
    return table.concat(shown, " ")
end

function msgkit.dissector(tvb, pinfo, tree)
    if tvb:len() < 52 or tvb(0, 1):uint() ~= 2 then return 0 end
    local comment = comment_field()
    if comment and tostring(comment.value):sub(1, #marker) == marker then
        described = parse(tostring(comment.value):sub(#marker + 2))
    end
    pinfo.cols.protocol = "msgkit"
    local t = tree:add(msgkit, tvb(0, 52))
    local kind = tvb(1, 1):uint()
    t:add(f.version, tvb(0, 1))
    t:add(f.kind, tvb(1, 1))
    t:add(f.direction, tvb(2, 1))
    local flags = t:add(f.flags, tvb(3, 1))
    flags:add(f.timed, tvb(3, 1))
    flags:add(f.admin, tvb(3, 1))
    t:add(f.type, tvb(4, 2))
    t:add(f.code, tvb(6, 2))
    t:add(f.status, tvb(8, 4))
    t:add(f.pid, tvb(12, 4))
    t:add(f.uid, tvb(16, 4))
    t:add(f.scoid, tvb(20, 4))
    t:add(f.rcvid, tvb(24, 4))
    t:add(f.length, tvb(28, 4))
    t:add(f.capacity, tvb(32, 4))
    t:add(f.dropped, tvb(36, 4))
    t:add(f.server_ns, tvb(40, 8))
    t:add(f.priority, tvb(48, 2))
    if tvb:len() > 52 then t:add(f.payload, tvb(52)) end
    local info = (kinds[kind] or "record") .. " pid " .. tvb(12, 4):int()
    if kind == 2 then
        info = info .. " code " .. tvb(6, 2):int() .. " value " .. tvb(8, 4):int()
    else
        info = info .. string.format(" type 0x%x", tvb(4, 2):uint())
        if kind == 3 then info = info .. " status " .. tvb(8, 4):int() end
        if kind == 4 then info = info .. " errno " .. tvb(8, 4):int() end
        info = info .. " len " .. tvb(28, 4):uint()
    end
    -- By the description: the name, the status by name, the fields.
    if described then
        local name, layout, status_name
        if kind == 2 then
            name = described.pulses[tvb(6, 2):int()]
        else
            local m = described.messages[tvb(4, 2):uint()]
            if m then
                name = m.name
                layout = kind == 1 and m.request or kind == 3 and m.reply or nil
                if kind == 3 then
                    local status = tvb(8, 4):int()
                    status_name = m.statuses[status] or described.statuses[status]
                end
            end
        end
        if name then
            t:add(f.name, tvb(kind == 2 and 6 or 4, 2), name)
            info = info .. " " .. name
        end
        if status_name then t:add(f.status_name, tvb(8, 4), status_name) end
        if layout and tvb:len() > 52 then
            local fields = decode(tvb, 52, layout, t)
            if fields ~= "" then info = info .. " " .. fields end
        end
    end
    pinfo.cols.info = info
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, msgkit)
