-- Wireshark and tshark dissector for the frames between burstloop and the
-- board: the host's 165-byte transmit frame (source 00:00:00:00:00:02 to
-- 00:00:00:00:00:01) and the board's 177-byte reply (source
-- 00:00:00:00:00:01). Recognised by their addresses, whatever their
-- EtherType is taken for. Ethernet dissects the header as always (its
-- fields and filters, eth.src and the rest, stay); the counter and the
-- payload after it are this protocol's.
--
-- Frames are paired as the program pairs them: host counter n answers
-- the exchange's n-th reply, and a reply answers the last host frame
-- before it. A reply carries the board's response time, a host frame the
-- host's turnaround; once the whole capture has been read, a host frame
-- that no reply answered and a reply that no host frame answered are
-- flagged. A counter that does not follow the one before by one and a
-- foreign frame in the exchange are expert warnings, a frame cut short on
-- the wire an error, and one cut by the capture's snapshot length a note.
--
--   tshark -X lua_script:burstloop.lua -r capture.pcap -V
--
-- or copy it into the personal Lua plugins folder
-- (~/.local/lib/wireshark/plugins/). The links to a later frame
-- (burstloop.response_in, burstloop.answer_in) need two passes: tshark -2.

-- Loaded twice (installed as a plugin, and named with -X lua_script: from
-- a source tree), the second copy stands down, since the first one has
-- registered the protocol and its fields already, and says so once: the
-- copy at work may not be the one that was named. Plugins do not share
-- their globals, so the first copy's path is not known here.
local function this_file()
    local ok, where = pcall(function() return debug.getinfo(1, "S").source end)
    return ok and type(where) == "string" and where:gsub("^@", "") or "burstloop.lua"
end

local made, proto = pcall(Proto, "burstloop", "burstloop link frame")
if not made then
    io.stderr:write(string.format("burstloop.lua: %s stands down: another copy was loaded first "
                                  .. "(tshark -G plugins names it)\n", this_file()))
    return
end

local HOST = "\0\0\0\0\0\2"
local BOARD = "\0\0\0\0\0\1"
local HEAD = 14          -- two addresses and the EtherType
local COUNTER_LEN = 3
local PAYLOAD = HEAD + COUNTER_LEN
local SLOTS = 8
local BURST = 148        -- bits of a burst
local RECORD_BYTES = 20  -- a reply record: a 12-bit value, then a burst
local TRANSMIT_LEN = PAYLOAD + SLOTS * BURST / 8
local REPLY_LEN = PAYLOAD + SLOTS * RECORD_BYTES
local COUNTER_MOD = 2 ^ 24

-- The fixed bits of each kind of burst (3GPP TS 45.002): a normal burst has
-- three zero tail bits and training sequence code 0 at 61-86; an access
-- burst has the extended tail bits and synchronization sequence TS0 at 0-48.
local TSC0 = "00100101110000100010010111"
local ACCESS = "00111010" .. "01001011011111111001100110101010001111000"

local f = {
    kind = ProtoField.string("burstloop.kind", "Frame"),
    seqno = ProtoField.uint24("burstloop.seqno", "Host counter"),
    counter = ProtoField.uint24("burstloop.counter", "Board counter"),
    expected = ProtoField.uint24("burstloop.expected", "Expected counter"),
    response_in = ProtoField.framenum("burstloop.response_in", "Reply in", base.NONE, frametype.RESPONSE),
    response_to = ProtoField.framenum("burstloop.response_to", "Reply to the host frame in", base.NONE,
                                      frametype.REQUEST),
    resptime = ProtoField.relative_time("burstloop.resptime", "Board response time"),
    answer_to = ProtoField.framenum("burstloop.answer_to", "Answers the reply in"),
    answer_in = ProtoField.framenum("burstloop.answer_in", "Answered by the host frame in"),
    turnaround = ProtoField.relative_time("burstloop.turnaround", "Host turnaround"),
    slot = ProtoField.uint8("burstloop.slot", "Timeslot"),
    slot_kind = ProtoField.string("burstloop.slot.kind", "Burst"),
    slot_bits = ProtoField.string("burstloop.slot.bits", "Bits"),
    record = ProtoField.uint8("burstloop.record", "Record"),
    -- The 12-bit value is the record's first byte and the low nibble of its
    -- second: a little-endian 16-bit number under a mask.
    value = ProtoField.uint16("burstloop.record.value", "Value", base.DEC, nil, 0x0fff),
    high = ProtoField.uint16("burstloop.record.high", "Value >> 5", base.DEC, nil, 0x0fe0),
    low = ProtoField.uint16("burstloop.record.low", "Value & 31", base.DEC, nil, 0x001f),
    record_bits = ProtoField.string("burstloop.record.bits", "Bits (hex)"),
    truncated = ProtoField.bool("burstloop.truncated", "Truncated"),
    snapped = ProtoField.bool("burstloop.snapped", "Cut by the capture's snapshot length"),
    no_reply = ProtoField.none("burstloop.no_reply", "No reply seen"),
    no_answer = ProtoField.none("burstloop.no_answer", "No answer seen"),
}
proto.fields = f

local expert_of = {
    short = ProtoExpert.new("burstloop.short", "Frame shorter than its layout", expert.group.MALFORMED,
                            expert.severity.ERROR),
    snapped = ProtoExpert.new("burstloop.snapshot", "Frame cut by the capture's snapshot length",
                              expert.group.UNDECODED, expert.severity.NOTE),
    no_reply = ProtoExpert.new("burstloop.reply_not_found", "No reply seen", expert.group.SEQUENCE, expert.severity.WARN),
    -- The last reply of every whole run goes unanswered: a note.
    no_answer = ProtoExpert.new("burstloop.answer_not_found", "No answer seen", expert.group.SEQUENCE,
                                expert.severity.NOTE),
    sequence = ProtoExpert.new("burstloop.sequence", "Counter does not follow the one before by one",
                               expert.group.SEQUENCE, expert.severity.WARN),
    foreign = ProtoExpert.new("burstloop.foreign", "Foreign frame in the exchange", expert.group.SEQUENCE,
                              expert.severity.WARN),
}
proto.experts = expert_of

-- A frame's time in whole nanoseconds since the first frame: a pass
-- without a tree has no frame.time to read, and a second since the start
-- holds nanoseconds exactly as a double. Times of the pairs are
-- differences of these.
local NS = 1000000000

local function nanoseconds(pinfo)
    return math.floor(pinfo.rel_ts * NS + 0.5)
end

-- A time in Wireshark's form: seconds and nanoseconds of the same sign,
-- so that -4.999 s is -4 s and -999000000 ns.
local function span(ns)
    local size = math.abs(ns)
    local seconds = math.floor(size / NS)
    local rest = size - seconds * NS
    if ns < 0 then
        return NSTime.new(-seconds, -rest)
    end
    return NSTime.new(seconds, rest)
end

-- Bits in stream order are LSB-first: bit n is bit n % 8 of byte n / 8.
-- A burst is shown as its bits in that order; a record as the report
-- prints it, in hex with the earliest bit most significant, so that each
-- byte is shown reversed.
local BITS = {}
local REVERSED = {}
for byte = 0, 255 do
    local digits, reversed, b = {}, 0, byte
    for k = 1, 8 do
        digits[k] = tostring(b % 2)
        reversed = reversed * 2 + b % 2
        b = math.floor(b / 2)
    end
    BITS[byte] = table.concat(digits)
    REVERSED[byte] = reversed
end

local function stream(tvb, offset, len)
    local parts = {}
    for i = 0, len - 1 do
        parts[i + 1] = BITS[tvb(offset + i, 1):uint()]
    end
    return table.concat(parts)
end

local function burst_kind(bits)
    if bits:sub(1, 3) == "000" and bits:sub(62, 87) == TSC0 then
        return "normal"
    elseif bits:sub(1, 49) == ACCESS then
        return "access"
    end
    return "unknown"
end

-- The 148 bits after a record's value, as the report's row shows them: the
-- high nibble of the second byte, then the eighteen bytes after it.
local function record_hex(tvb, at)
    local parts = { string.format("%x", REVERSED[tvb(at + 1, 1):uint()] % 16) }
    for i = 2, RECORD_BYTES - 1 do
        parts[#parts + 1] = string.format("%02x", REVERSED[tvb(at + i, 1):uint()])
    end
    return table.concat(parts)
end

-- What the first pass found of each frame, by frame number: its partners,
-- its times and its faults. Later passes, and Wireshark redrawing a frame,
-- read it from here; a later pass also knows that a partner that was not
-- found never came. The exchange is what the first pass knows of the one
-- it is in: the last host frame, the replies by their place in it, the
-- board counter before.
local found = {}
local exchange = nil

function proto.init()
    found = {}
    exchange = nil
end

local function follows(before, counter)
    return before == nil or counter == (before + 1) % COUNTER_MOD
end

-- A host frame with counter 0 starts an exchange: the program takes its
-- board counter to be 0 before the first reply. A capture that begins
-- within one takes its first host frame's counter for the replies before.
local function pair_transmit(number, now, seqno)
    if seqno == 0 or exchange == nil then
        exchange = { board = seqno == 0 and 0 or nil, replies = {}, count = seqno or 0 }
    end
    local mine = {}
    if seqno ~= nil and exchange.host ~= nil and not follows(exchange.host.seqno, seqno) then
        mine.expected = (exchange.host.seqno + 1) % COUNTER_MOD
    end
    local reply = seqno ~= nil and exchange.replies[seqno] or nil
    if reply ~= nil then
        mine.answer_to, mine.turnaround = reply.number, span(now - reply.time)
        found[reply.number].answer_in = found[reply.number].answer_in or number
    end
    exchange.host = { number = number, time = now, seqno = seqno }
    return mine
end

local function pair_reply(number, now, counter)
    local mine = {}
    if exchange == nil then
        return mine
    end
    local host = exchange.host
    mine.response_to, mine.resptime = host.number, span(now - host.time)
    found[host.number].response_in = found[host.number].response_in or number
    if counter ~= nil and not follows(exchange.board, counter) then
        mine.expected = (exchange.board + 1) % COUNTER_MOD
    end
    -- A reply cut before its counter leaves the next one nothing to follow.
    exchange.board = counter
    exchange.count = exchange.count + 1
    exchange.replies[exchange.count] = { number = number, time = now }
    mine.paired = true
    return mine
end

local function add_generated(t, field, value)
    if value ~= nil then
        t:add(field, value):set_generated()
    end
end

-- Whether the capture holds the want bytes of the frame's layout: a
-- frame is truncated when it does not, whether it was short on the wire or
-- cut by the snapshot length (both are said, since both can be). Only a
-- truncated frame carries the field, so that a filter of the field's name
-- alone matches those and no others. A capture that records a frame length
-- below the bytes it holds (which Wireshark flags of its own) leaves
-- nothing missing.
local function add_length(t, tvb, want)
    local captured = tvb:len()
    local wire = math.max(tvb:reported_len(), captured)
    if captured >= want then
        return
    end
    local item = t:add(f.truncated, true)
    item:set_generated()
    if wire < want then
        item:add_proto_expert_info(expert_of.short, string.format("%d of %d bytes", wire, want))
    end
    if captured < wire then
        local snapped = t:add(f.snapped, true)
        snapped:set_generated()
        snapped:add_proto_expert_info(expert_of.snapped,
                                      string.format("%d of its %d bytes captured", captured, wire))
    end
end

-- The kind, whether the frame is short, its counter with its verdict, and
-- its partners; the counter is nil when the capture ends before it.
local function dissect_head(tvb, pinfo, tree, name, want, counter_field, pair)
    local t = tree:add(proto, tvb(HEAD), "burstloop " .. name)
    t:add(f.kind, name):set_generated()
    add_length(t, tvb, want)
    local counter = nil
    if tvb:len() >= PAYLOAD then
        counter = tvb(HEAD, COUNTER_LEN):le_uint()
    end
    if not pinfo.visited then
        found[pinfo.number] = pair(pinfo.number, nanoseconds(pinfo), counter)
    end
    local mine = found[pinfo.number] or {}
    if counter ~= nil then
        local c = t:add_le(counter_field, tvb(HEAD, COUNTER_LEN))
        if mine.expected ~= nil then
            c:add_proto_expert_info(expert_of.sequence,
                                    string.format("%d after %d, expected %d", counter,
                                                  (mine.expected - 1) % COUNTER_MOD, mine.expected))
            add_generated(t, f.expected, mine.expected)
        end
    end
    add_generated(t, f.response_in, mine.response_in)
    add_generated(t, f.response_to, mine.response_to)
    add_generated(t, f.resptime, mine.resptime)
    add_generated(t, f.answer_to, mine.answer_to)
    add_generated(t, f.answer_in, mine.answer_in)
    add_generated(t, f.turnaround, mine.turnaround)
    return t, counter, mine
end

-- What went unanswered is known once the whole capture has been read: on a
-- later pass. The message names the frame, since tshark's -z expert lists
-- messages without their frames.
local UNANSWERED = {
    transmit = { field = f.no_reply, expert = expert_of.no_reply, said = "No reply seen", counter = "host counter" },
    reply = { field = f.no_answer, expert = expert_of.no_answer, said = "No answer seen", counter = "board counter" },
}

local function flag_unanswered(t, pinfo, kind, counter)
    if not pinfo.visited then
        return false
    end
    local u = UNANSWERED[kind]
    local item = t:add(u.field)
    item:set_generated()
    local named = counter == nil and "" or string.format(" %s %d,", u.counter, counter)
    item:add_proto_expert_info(u.expert, string.format("%s to%s frame %d", u.said, named, pinfo.number))
    return true
end

-- The Info column: the frame, its verdict and its partners, as far as
-- they are known.
local function info(tvb, pinfo, name, label, counter, mine, partners)
    local text
    if counter ~= nil then
        text = string.format("%s, %s %d%s", name, label, counter, mine.expected and ", out of sequence" or "")
    elseif tvb:reported_len() >= PAYLOAD then
        text = name .. ", snapped before its counter"
    else
        text = name .. ", cut short before its counter"
    end
    if #partners > 0 then
        text = text .. " (" .. table.concat(partners, ", ") .. ")"
    end
    pinfo.cols.info = text
end

local function dissect_transmit(tvb, pinfo, tree)
    local t, seqno, mine = dissect_head(tvb, pinfo, tree, "transmit", TRANSMIT_LEN, f.seqno, pair_transmit)
    local partners = {}
    if mine.answer_to ~= nil then
        partners[#partners + 1] = "answers " .. mine.answer_to
    end
    if mine.response_in ~= nil then
        partners[#partners + 1] = "reply in " .. mine.response_in
    elseif flag_unanswered(t, pinfo, "transmit", seqno) then
        partners[#partners + 1] = "no reply seen"
    end
    info(tvb, pinfo, "burstloop transmit", "host counter", seqno, mine, partners)
    if seqno == nil then
        return
    end
    local bits = stream(tvb, PAYLOAD, math.min(tvb:len(), TRANSMIT_LEN) - PAYLOAD)
    for s = 0, SLOTS - 1 do
        local first = s * BURST
        if first + BURST > #bits then
            break
        end
        local b = bits:sub(first + 1, first + BURST)
        local from, to = math.floor(first / 8), math.floor((first + BURST - 1) / 8)
        local st = t:add(f.slot, tvb(PAYLOAD + from, to - from + 1), s)
        st:add(f.slot_kind, burst_kind(b)):set_generated()
        st:add(f.slot_bits, b)
    end
end

local function dissect_reply(tvb, pinfo, tree)
    local t, counter, mine = dissect_head(tvb, pinfo, tree, "reply", REPLY_LEN, f.counter, pair_reply)
    local partners = {}
    if mine.response_to ~= nil then
        partners[#partners + 1] = "reply to " .. mine.response_to
    end
    -- A reply before any host frame is in no exchange, and nobody's to answer.
    if mine.answer_in ~= nil then
        partners[#partners + 1] = "answered in " .. mine.answer_in
    elseif mine.paired and flag_unanswered(t, pinfo, "reply", counter) then
        partners[#partners + 1] = "no answer seen"
    end
    info(tvb, pinfo, "burstloop reply", "board counter", counter, mine, partners)
    if counter == nil then
        return
    end
    for r = 0, SLOTS - 1 do
        local at = PAYLOAD + r * RECORD_BYTES
        if at + RECORD_BYTES > tvb:len() then
            break
        end
        local value = tvb(at, 2)
        local v = value:le_uint() % 4096
        local hex = record_hex(tvb, at)
        local rt = t:add(f.record, tvb(at, RECORD_BYTES), r)
        rt:set_text(string.format("Record %d: %03d %02d %s", r, math.floor(v / 32), v % 32, hex))
        rt:add_le(f.value, value)
        rt:add_le(f.high, value)
        rt:add_le(f.low, value)
        rt:add(f.record_bits, hex)
    end
end

-- A frame from elsewhere during an exchange is marked, and left to
-- Ethernet to dissect as it would anyway.
local function mark_foreign(tvb, tree)
    local t = tree:add(proto, tvb(0, 0), "burstloop: a foreign frame in the exchange")
    local kind = t:add(f.kind, "foreign")
    kind:set_generated()
    kind:add_proto_expert_info(expert_of.foreign)
end

-- Ethernet tries this heuristic before it dissects a frame itself; it is
-- called back here for the frame it is given, and then finds the heuristic
-- busy.
local ethernet = Dissector.get("eth_withoutfcs")
local inside = false

local function call_ethernet(tvb, pinfo, tree)
    inside = true
    local ok, err = pcall(ethernet.call, ethernet, tvb, pinfo, tree)
    inside = false
    if not ok then
        error(err)
    end
end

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
        if not pinfo.visited and exchange ~= nil then
            found[pinfo.number] = { foreign = true }
        end
        -- Declined, so that Ethernet goes on as it would without this
        -- dissector: its layers are the frame's own, the mark stays.
        if found[pinfo.number] ~= nil and found[pinfo.number].foreign then
            mark_foreign(tvb, tree)
        end
        return false
    end
    call_ethernet(tvb(0, HEAD):tvb(), pinfo, tree)
    pinfo.cols.protocol = "BURSTLOOP"
    dissect(tvb, pinfo, tree)
    return true
end

proto:register_heuristic("eth", heuristic)
