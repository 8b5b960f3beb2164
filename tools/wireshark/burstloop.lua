-- Wireshark and tshark dissector for the frames between burstloop and the
-- board: the host's 165-byte transmit frame (source 00:00:00:00:00:02 to
-- 00:00:00:00:00:01) and the board's 177-byte reply (source
-- 00:00:00:00:00:01). Recognised by their addresses, whatever their
-- EtherType is taken for. Ethernet dissects the header as always (its
-- fields and filters, eth.src and the rest, stay); the counter and the
-- payload after it are this protocol's.
--
--   tshark -X lua_script:burstloop.lua -r capture.pcap -V
--
-- or copy it into the personal Lua plugins folder
-- (~/.local/lib/wireshark/plugins/).

-- Loaded twice (installed as a plugin, and named with -X lua_script: from
-- a source tree), the second copy stands down: the first one has
-- registered the protocol and its fields already.
local made, proto = pcall(Proto, "burstloop", "burstloop link frame")
if not made then
    return
end

local HOST = "\0\0\0\0\0\2"
local BOARD = "\0\0\0\0\0\1"
local HEAD = 14          -- two addresses and the EtherType
local PAYLOAD = 17       -- after the 24-bit counter
local SLOTS = 8
local BURST = 148        -- bits of a burst
local RECORD = 160       -- bits of a reply record: a 12-bit value, then a burst
local TRANSMIT_LEN = PAYLOAD + SLOTS * BURST / 8
local REPLY_LEN = PAYLOAD + SLOTS * RECORD / 8

-- The fixed bits of each kind of burst (3GPP TS 45.002): a normal burst has
-- three zero tail bits and training sequence code 0 at 61-86; an access
-- burst has the extended tail bits and synchronization sequence TS0 at 0-48.
local TSC0 = "00100101110000100010010111"
local ACCESS = "00111010" .. "01001011011111111001100110101010001111000"

local f = {
    kind = ProtoField.string("burstloop.kind", "Frame"),
    seqno = ProtoField.uint24("burstloop.seqno", "Host counter"),
    counter = ProtoField.uint24("burstloop.counter", "Board counter"),
    slot = ProtoField.uint8("burstloop.slot", "Timeslot"),
    slot_kind = ProtoField.string("burstloop.slot.kind", "Burst"),
    slot_bits = ProtoField.string("burstloop.slot.bits", "Bits"),
    record = ProtoField.uint8("burstloop.record", "Record"),
    value = ProtoField.uint16("burstloop.record.value", "Value"),
    high = ProtoField.uint8("burstloop.record.high", "Value >> 5"),
    low = ProtoField.uint8("burstloop.record.low", "Value & 31"),
    record_bits = ProtoField.string("burstloop.record.bits", "Bits"),
    truncated = ProtoField.bool("burstloop.truncated", "Truncated"),
}
proto.fields = { f.kind, f.seqno, f.counter, f.slot, f.slot_kind, f.slot_bits,
                 f.record, f.value, f.high, f.low, f.record_bits, f.truncated }

local short = ProtoExpert.new("burstloop.short", "Frame shorter than its layout", expert.group.MALFORMED,
                              expert.severity.WARN)
proto.experts = { short }

-- The payload's bits as a string of 0 and 1, LSB-first: bit n is bit n % 8
-- of byte n / 8.
local function stream(tvb, offset, len)
    local digits = {}
    for i = 0, len - 1 do
        local byte = tvb(offset + i, 1):uint()
        for k = 0, 7 do
            digits[#digits + 1] = tostring(byte % 2)
            byte = math.floor(byte / 2)
        end
    end
    return table.concat(digits)
end

local function burst_kind(bits)
    if bits:sub(1, 3) == "000" and bits:sub(62, 87) == TSC0 then
        return "normal"
    elseif bits:sub(1, 49) == ACCESS then
        return "access"
    end
    return "unknown"
end

local function value_of(bits)
    local v = 0
    for k = 12, 1, -1 do
        v = v * 2 + tonumber(bits:sub(k, k))
    end
    return v
end

local function add_header(tree, tvb, name)
    local t = tree:add(proto, tvb(HEAD), "burstloop " .. name)
    t:add(f.kind, name)
    return t
end

local function mark_short(t, tvb, want)
    if tvb:len() < want then
        local item = t:add(f.truncated, true)
        item:add_proto_expert_info(short, string.format("%d of %d bytes", tvb:len(), want))
        return
    end
    t:add(f.truncated, false)
end

-- The kind, whether the frame is short and its counter; the counter is nil
-- when the frame ends before it.
local function dissect_head(tvb, tree, name, want, counter_field)
    local t = add_header(tree, tvb, name)
    mark_short(t, tvb, want)
    if tvb:len() < PAYLOAD then
        return t, nil
    end
    t:add_le(counter_field, tvb(HEAD, 3))
    return t, tvb(HEAD, 3):le_uint()
end

local function dissect_transmit(tvb, pinfo, tree)
    local t, seqno = dissect_head(tvb, tree, "transmit", TRANSMIT_LEN, f.seqno)
    if seqno == nil then
        return
    end
    local have = math.min(tvb:len(), TRANSMIT_LEN) - PAYLOAD
    local bits = stream(tvb, PAYLOAD, have)
    for s = 0, SLOTS - 1 do
        local first = s * BURST
        if first + BURST > #bits then
            break
        end
        local b = bits:sub(first + 1, first + BURST)
        local st = t:add(f.slot, tvb(PAYLOAD + math.floor(first / 8), math.floor((first + BURST - 1) / 8) - math.floor(first / 8) + 1), s)
        st:add(f.slot_kind, burst_kind(b))
        st:add(f.slot_bits, b)
    end
    pinfo.cols.info = string.format("burstloop transmit, host counter %d", seqno)
end

local function dissect_reply(tvb, pinfo, tree)
    local t, counter = dissect_head(tvb, tree, "reply", REPLY_LEN, f.counter)
    if counter == nil then
        return
    end
    for r = 0, SLOTS - 1 do
        local at = PAYLOAD + r * RECORD / 8
        if at + RECORD / 8 > tvb:len() then
            break
        end
        local bits = stream(tvb, at, RECORD / 8)
        local v = value_of(bits)
        local rt = t:add(f.record, tvb(at, RECORD / 8), r)
        rt:add(f.value, tvb(at, 2), v)
        rt:add(f.high, math.floor(v / 32))
        rt:add(f.low, v % 32)
        rt:add(f.record_bits, bits:sub(13, RECORD))
    end
    pinfo.cols.info = string.format("burstloop reply, board counter %d", counter)
end

-- Ethernet tries this heuristic before it dissects a frame itself; it is
-- called back here for the header, and then finds the heuristic busy.
local ethernet = Dissector.get("eth_withoutfcs")
local inside = false

local function heuristic(tvb, pinfo, tree)
    if inside or tvb:len() < HEAD then
        return false
    end
    local dst, src = tvb(0, 6):raw(), tvb(6, 6):raw()
    local dissect
    if src == HOST and dst == BOARD then
        dissect = dissect_transmit
    elseif src == BOARD then
        dissect = dissect_reply
    else
        return false
    end
    inside = true
    local ok, err = pcall(ethernet.call, ethernet, tvb(0, HEAD):tvb(), pinfo, tree)
    inside = false
    if not ok then
        error(err)
    end
    pinfo.cols.protocol = "BURSTLOOP"
    if tvb:len() > HEAD then
        dissect(tvb, pinfo, tree)
    end
    return true
end

proto:register_heuristic("eth", heuristic)
