-- Wireshark dissector for `msgkit capture` files (see docs/monitoring.md):
-- frames of link type LINKTYPE_USER0 (147), a 52-byte record header in
-- network byte order, then the payload the server received or replied.
--
--   wireshark -X lua_script:msgkit.lua capture.pcapng
--   tshark -X lua_script:msgkit.lua -r capture.pcapng -T fields -e msgkit.kind -e msgkit.type
-- or copy it into ~/.local/lib/wireshark/plugins/.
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

function msgkit.dissector(tvb, pinfo, tree)
    if tvb:len() < 52 or tvb(0, 1):uint() ~= 2 then return 0 end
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
    pinfo.cols.info = info
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, msgkit)
