"""A small PC-side client of the station protocol (BXP) for the test suite.

Written from the protocol as a PC sees it, not from the station's code: a message is a run of
fields (opcode byte, 16-bit little-endian length, data); a request of several fields travels
wrapped in one Data field (81). Python 3 standard library only.

    c = Client(port)
    c.request([(CheckWatchDog, b"")])  ->  [(0, b"")]

On a serial line (a pseudo-terminal) packets travel framed: DLE SOH, destination "/" source,
DLE STX, a control byte, a 24-bit flag sequence and the fields, DLE ETX and the CRC-16/ARC
(low byte first) of everything after DLE SOH; after DLE STX every DLE is sent twice.

    s = SerialClient("/path/to/pty")
    s.request([(GetVersionInfo, b"")])  ->  (flag sequence, [(114, b"...")])

It also stands in for a peer station (--peer): it listens on a loopback port, takes framed
packets as another station's telnet port does and answers them from a script (Peer below).
"""
import socket
import struct
import sys

Ack, Nak, CurdataReq, Curdata, TimeTagReq, TimeTag, TimeTagEnd = 0, 1, 2, 3, 4, 5, 6
SelfTest, GetStatus, SystemStatus, StartSDL, StopSDL = 7, 9, 10, 11, 12
StartTag, EvalTag, StopTag, EOT, SetClock, EraseSetup = 13, 14, 15, 16, 17, 19
SetupReq, TagInfo, TagData, TagEnd, SetupEnd, ValueReq, Value = 20, 23, 24, 25, 26, 27, 28
Login, Logout, Mail, Data, ComRunHook, ComRunCommand = 35, 38, 41, 81, 96, 104
DebugMessage, SetDebugFilter, CheckWatchDog, SaveSetup, SetPacketSize = 108, 109, 117, 121, 126
OpSpecialCmd, OpSpecialData, OpSpecialDataEnd, Paste = 129, 130, 131, 134
Reset, BadPassword, PleaseLogin, AllValueReq, FileReq, ComOpen = 18, 36, 37, 39, 69, 82
GetMailBox, MailBox, GetVersionInfo, VersionInfo, StartWatchDog, StopWatchDog = 111, 112, 113, 114, 115, 116
OpGetAccessLevel, OpAccessLevel, Shutdown, Startup = 127, 128, 132, 133
FileStart, FileData, FileEnd, Dir = 70, 71, 72, 73
DeleteFile, RemoveDir, Run, MakeDir, Rename = 75, 76, 77, 78, 79
ComClose, ComLock, ComUnLock, ComData, ComDataWait, ComPacket, ComPacketWait = 83, 84, 85, 86, 87, 88, 89
ComControl, ComGetStatus, ComStatus, ComCapture, ComGetPortList, ComPortList = 90, 91, 92, 93, 94, 95
ComGetOptions, ComOptions, ComSetOptions, ComGetCommState, ComCommState, ComSetCommState = 97, 98, 99, 100, 101, 102
GetBXPStat, BXPStat, ClearBXPStat, SendMail, ComRequest, ComWaitMessage, ComReply, ComRestart = \
    105, 106, 107, 110, 118, 119, 120, 125

# Typed values: type byte, then the data.
T_BOOL, T_CHAR, T_CARD, T_INT, T_LONG, T_ADDR, T_REAL, T_STR, T_ALARM, T_NIL, T_LSTR = 0, 1, 2, 3, 4, 5, 8, 9, 11, 12, 14


def short_real(v):
    """The 4-byte real: the upper half of an IEEE double, rounded by the lower half's top bit."""
    bits = struct.unpack("<Q", struct.pack("<d", v))[0]
    hi = bits >> 32
    if bits & 0x80000000:
        hi = (hi + 1) & 0xFFFFFFFF
    return struct.pack("<I", hi)


def from_short_real(b):
    return struct.unpack("<d", struct.pack("<Q", struct.unpack("<I", b)[0] << 32))[0]


def text(s):
    return (s.encode("latin-1") if isinstance(s, str) else s) + b"\0"


def encode_value(t, v=None):
    if t in (T_BOOL, T_CHAR):
        return bytes([t, v & 0xFF])
    if t == T_CARD:
        return bytes([t]) + struct.pack("<H", v)
    if t == T_INT:
        return bytes([t]) + struct.pack("<h", v)
    if t in (T_LONG, T_ADDR, T_ALARM):
        return bytes([t]) + struct.pack("<i", v)
    if t == T_REAL:
        return bytes([t]) + short_real(v)
    if t in (T_STR, T_LSTR):
        return bytes([t]) + text(v)
    return bytes([T_NIL])


def decode_value(b, pos):
    """(type, value, next position)."""
    t = b[pos]
    pos += 1
    if t in (T_BOOL, T_CHAR):
        return t, b[pos], pos + 1
    if t == T_CARD:
        return t, struct.unpack_from("<H", b, pos)[0], pos + 2
    if t == T_INT:
        return t, struct.unpack_from("<h", b, pos)[0], pos + 2
    if t in (T_LONG, T_ADDR, T_ALARM):
        return t, struct.unpack_from("<i", b, pos)[0], pos + 4
    if t == T_REAL:
        return t, from_short_real(b[pos:pos + 4]), pos + 4
    if t in (T_STR, T_LSTR):
        end = b.index(b"\0", pos)
        return t, b[pos:end].decode("latin-1"), end + 1
    if t == T_NIL:
        return t, None, pos
    raise ValueError("type %d" % t)


def fields_of(b):
    out, pos = [], 0
    while pos + 3 <= len(b):
        op, n = b[pos], struct.unpack_from("<H", b, pos + 1)[0]
        out.append((op, b[pos + 3:pos + 3 + n]))
        pos += 3 + n
    return out


def field(op, data=b""):
    return bytes([op]) + struct.pack("<H", len(data)) + data


def time_field(y, mo, d, h, mi, s):
    return bytes([(y - 1900) & 0xFF, mo, d, h, mi, s])


class Client:
    def __init__(self, port, host="127.0.0.1", timeout=20, bind=None):
        """bind: the client's own address (for example 127.0.0.2, a peer that is not local)."""
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(bind, 0) if bind else None)

    def close(self):
        self.sock.close()

    def send_raw(self, b):
        self.sock.sendall(b)

    def send(self, fields):
        body = b"".join(field(op, data) for op, data in fields)
        self.sock.sendall(field(Data, body))

    def _exact(self, n):
        b = b""
        while len(b) < n:
            part = self.sock.recv(n - len(b))
            if not part:
                raise EOFError("connection closed")
            b += part
        return b

    def recv(self):
        """One message as a list of (opcode, data); a Data field is unwrapped."""
        head = self._exact(3)
        op, n = head[0], struct.unpack_from("<H", head, 1)[0]
        body = self._exact(n)
        return fields_of(body) if op == Data else [(op, body)]

    def request(self, fields):
        self.send(fields)
        return self.recv()

    # ---- the service port's login and gate ----
    def service_login(self, user, password):
        """The reply's opcode and data to Login on the service port: (Ack, b"\x23") when logged in,
        (BadPassword, b"") when not."""
        return self.request([(Login, text(user) + text(password))])[0]

    def service_logout(self, keep_line=None):
        """Logout on the service port; no reply comes."""
        self.send([(Logout, b"" if keep_line is None else bytes([keep_line]))])

    def access_level(self):
        """(level, rights) of the connection's login."""
        op, data = self.request([(OpGetAccessLevel, b"")])[0]
        assert op == OpAccessLevel, op
        return struct.unpack("<iI", data[:8])

    def mailbox(self):
        """The mailbox's texts, newest first."""
        op, data = self.request([(GetMailBox, b"\0")])[0]
        assert op == MailBox, op
        return [t.decode("latin-1") for t in data.split(b"\0")[:-2]]

    # ---- the service port's file services ----
    def file_get(self, name, offset=None):
        """Downloads a file: (the FileStart fields {name, size, times, offset}, [block, ...]), every
        block acknowledged; (None, [(op, data)]) when the station answers otherwise."""
        self.send([(FileReq, text(name) + (b"" if offset is None else struct.pack("<I", offset)))])
        first = self.recv()
        if first[0][0] != FileStart:
            return None, first
        b = first[0][1]
        end = b.index(b"\0")
        size, c, a, w, off = struct.unpack_from("<IQQQI", b, end + 1)
        start = {"name": b[:end].decode("latin-1"), "size": size, "times": (c, a, w), "offset": off}
        blocks = []
        while True:
            reply = self.recv()
            op, data = reply[0]
            if op == FileEnd:
                return start, blocks
            assert op == FileData, reply
            blocks.append(data)
            self.send([(Ack, b"")])

    def file_put(self, name, data, offset=0, times=(0, 0, 0), block=5120, end=True):
        """Uploads data: the station's answers, [(op, data)] of FileStart and of each block."""
        c, a, w = times
        answers = self.request([(FileStart, text(name) + struct.pack("<IQQQI", len(data), c, a, w, offset))])
        if answers[0] != (Ack, bytes([FileStart])):
            return answers
        for at in range(0, len(data), block):
            answers += self.request([(FileData, data[at:at + block])])
        if end:
            self.send([(FileEnd, b"")])
        return answers

    def dir(self, path):
        """Lists a folder: [(name, size, creation, last access, last write)] and the number of
        messages it came in; every message that held entries acknowledged."""
        self.send([(Dir, text(path))])
        entries, messages = [], 0
        while True:
            reply = self.recv()
            messages += 1
            assert reply[0][0] == FileData, reply
            b, pos = reply[0][1], 0
            while pos < len(b):
                end = b.index(b"\0", pos)
                size, c, a, w = struct.unpack_from("<IQQQ", b, end + 1)
                entries.append((b[pos:end].decode("latin-1"), size, c, a, w))
                pos = end + 29
            if b:
                self.send([(Ack, b"")])
            if len(reply) > 1 and reply[1][0] == FileEnd:
                return entries, messages

    def ping(self, message):
        """(milliseconds since the station started, the text echoed)."""
        op, data = self.request([(Ping, struct.pack("<I", 0) + text(message))])[0]
        assert op == Ping, op
        return struct.unpack_from("<I", data)[0], data[4:data.index(b"\0", 4)].decode("latin-1")

    def file_op(self, opcode, *names):
        """DeleteFile, RemoveDir, Run, MakeDir or Rename: True on Ack [opcode]."""
        reply = self.request([(opcode, b"".join(text(n) for n in names))])[0]
        assert reply[1] == bytes([opcode]), reply
        return reply[0] == Ack

    # ---- the service port's com-port service ----
    def com(self, opcode, data=b""):
        """A com-port request with an Ack or Nak [opcode] answer: True on Ack."""
        reply = self.request([(opcode, data)])[0]
        assert reply[1] == bytes([opcode]), reply
        return reply[0] == Ack

    def com_open(self, index):
        return self.com(ComOpen, bytes([index]))

    def com_port_list(self):
        """[(port name, description)] of the station's sessions."""
        op, data = self.request([(ComGetPortList, b"")])[0]
        assert op == ComPortList, op
        texts = data.split(b"\0")[:-2]
        return [(texts[i].decode("latin-1"), texts[i + 1].decode("latin-1")) for i in range(0, len(texts) - 1, 2)]

    def bxp_stat(self, index=None):
        """The six statistics of the open port, or of the port index when none is open."""
        op, data = self.request([(GetBXPStat, b"" if index is None else bytes([index]))])[0]
        assert op == BXPStat, op
        return struct.unpack("<6I", data)

    def send_mail(self, index, destination, message):
        """True when the port's session took the mail; index None for the open port."""
        head = b"" if index is None else bytes([index])
        return self.com(SendMail, head + text(destination) + text(message))

    def com_request(self, destination, source, seq, fields, matches, tries=-1, timeout=-1):
        """A packet through the open port's link: (matched index, reply destination, source, flag
        sequence, reply fields or None); None when refused. matches: [(seq, opcode, value)]."""
        head = text(destination) + text(source) + struct.pack("<Iiii", seq, tries, timeout, len(matches))
        head += b"".join(struct.pack("<III", *m) for m in matches)
        self.send([(ComRequest, head)])
        self.send(fields)
        reply = self.recv()
        if reply[0][0] == Nak:
            return None
        op, b = reply[0]
        assert op == ComReply, reply
        result = struct.unpack_from("<i", b)[0]
        d_end = b.index(b"\0", 4)
        s_end = b.index(b"\0", d_end + 1)
        flag = struct.unpack_from("<I", b, s_end + 1)[0]
        data = self.recv() if result >= 0 else None
        return result, b[4:d_end].decode("latin-1"), b[d_end + 1:s_end].decode("latin-1"), flag, data

    # ---- requests ----
    def curdata(self):
        """{tag name: [(index, type, value), ...]} of the Curdata field."""
        reply = self.request([(CurdataReq, b"")])
        assert reply[0][0] == Curdata, reply
        b, pos, out = reply[0][1], 0, {}
        while pos < len(b):
            end = b.index(b"\0", pos)
            name = b[pos:end].decode("latin-1")
            count = b[end + 1]
            pos = end + 2
            values = []
            for _ in range(count):
                index = b[pos]
                t, v, pos = decode_value(b, pos + 1)
                values.append((index, t, v))
            out[name] = values
        return out

    def value_req(self, name, indexes):
        reply = self.request([(ValueReq, text(name) + bytes([len(indexes)]) + bytes(indexes))])
        op, b = reply[0]
        if op != Value:
            return reply
        end = b.index(b"\0")
        count, pos, values = b[end + 1], end + 2, []
        for _ in range(count):
            index = b[pos]
            t, v, pos = decode_value(b, pos + 1)
            values.append((index, t, v))
        return values

    def value(self, name, pairs):
        """pairs: [(index, type, value)]."""
        data = text(name) + bytes([len(pairs)]) + b"".join(bytes([i]) + encode_value(t, v) for i, t, v in pairs)
        return self.request([(Value, data)])

    def login(self, user, password, port, flag=0):
        self.send([(Login, text(user) + text(password) + text(port) + bytes([flag]))])

    def logout(self, user, port, flag=0):
        self.send([(Logout, text(user) + text(port) + bytes([flag]))])

    def set_packet_size(self, n):
        self.send([(SetPacketSize, struct.pack("<I", n))])

    def timetag(self, start=None, end=None, sensor=None, log=None, ack_end=True):
        """Every entry of a retrieval, acknowledging each packet: [(time tuple, [(type, value)])]."""
        data = b""
        if start is not None:
            data = time_field(*start) + time_field(*end)
            if sensor is None:
                data += bytes([T_NIL])
            elif isinstance(sensor, int):
                data += encode_value(T_CHAR, sensor)
            else:
                data += encode_value(T_STR, sensor)
            if log is not None:
                data += text(log)
        reply = self.request([(TimeTagReq, data)])
        entries = []
        while True:
            done = False
            for op, b in reply:
                if op == Nak:
                    return ("Nak", b[0])
                if op == TimeTagEnd:
                    done = True
                elif op == TimeTag:
                    t = (b[0] + 1900,) + tuple(b[1:6])
                    pos, values = 6, []
                    while pos < len(b):
                        ty, v, pos = decode_value(b, pos)
                        values.append((ty, v))
                    entries.append((t, values))
            if done:
                if ack_end:
                    assert self.request([(Ack, bytes([TimeTagEnd]))]) == [(EOT, b"")]
                return entries
            reply = self.request([(Ack, bytes([TimeTag]))])

    def setup_req(self, name=None):
        """(tag, announced size, name field, payload, blocks) of a setup fetch, or the Nak reply."""
        reply = self.request([(SetupReq, text(name) if name else b"")])
        tag, size, payload, blocks, named = None, 0, b"", 0, None
        while True:
            ended = False
            for op, b in reply:
                if op == Nak:
                    return reply
                if op == TagInfo:
                    tag = b[:10].split(b"\0")[0].decode("latin-1")
                    size = sum(struct.unpack("<5H", b[10:20]))
                elif op == TagData:
                    blocks += 1
                    assert b[0] == blocks & 0xFF, (b[0], blocks)
                    body = b[1:]
                    if named is None:
                        end = body.index(b"\0")
                        named = body[:end].decode("latin-1")
                        body = body[end + 1:]
                    payload += body
                elif op == SetupEnd:
                    ended = True
            if ended:
                assert self.recv() == [(EOT, b"")]
                return tag, size, named, payload, blocks
            reply = self.request([(Ack, bytes([TagInfo]))])

    def send_setup(self, tag, name, payload, block=900, size=None):
        """Sends a transfer; the replies of TagInfo, each TagData and TagEnd, as a list."""
        size = len(payload) + len(name) + 1 if size is None else size
        parts = [min(65535, max(0, size - 65535 * i)) for i in range(5)]
        header = tag.encode("latin-1").ljust(10, b"\0") + struct.pack("<5H", parts[0], parts[2], parts[3], parts[4], parts[1])
        replies = [self.request([(TagInfo, header)])]
        first, number, pos = True, 1, 0
        while first or pos < len(payload):
            chunk = payload[pos:pos + block]
            pos += len(chunk)
            data = bytes([number & 0xFF]) + (text(name) if first else b"") + chunk
            first = False
            number += 1
            r = self.request([(TagData, data)])
            replies.append(r)
            if r[0][0] == Nak:
                return replies
        replies.append(self.request([(TagEnd, b"")]))
        return replies

    def special(self, index, argument, user):
        """The texts of a command's reply, acknowledging each intermediate message."""
        self.send([(OpSpecialCmd, struct.pack("<i", index) + text(argument) + text(user))])
        texts = []
        while True:
            reply = self.recv()
            final = False
            for op, b in reply:
                if op == OpSpecialData:
                    texts.append(b.rstrip(b"\0").decode("latin-1"))
                elif op == OpSpecialDataEnd:
                    final = True
            if final:
                return texts
            self.send([(Ack, b"")])


    def special_messages(self, index, argument, user, answer=None):
        """Every message of a command's reply as (file name or None, text or None, final). Each
        intermediate message n (from 0) is answered by answer(n) (a list of fields; Ack by
        default); an answer of None leaves it unanswered, and one that is no Ack ends the command:
        both return at once."""
        self.send([(OpSpecialCmd, struct.pack("<i", index) + text(argument) + text(user))])
        messages = []
        while True:
            name, body, final = None, None, False
            for op, b in self.recv():
                if op == OpSpecialCmd:
                    name = b.rstrip(b"\0").decode("latin-1")
                elif op == OpSpecialData:
                    body = b.rstrip(b"\0").decode("latin-1")
                elif op == OpSpecialDataEnd:
                    final = True
            messages.append((name, body, final))
            if final:
                return messages
            reply = [(Ack, b"")] if answer is None else answer(len(messages) - 1)
            if reply is None:
                return messages
            self.send(reply)
            if reply[0][0] != Ack:
                return messages


# The tag that marks a discovery request as the PC software's: the four bytes "ZAVO".
DISCOVERY_TAG = 0x4F56415A


def discovery_request(reply_port, tag=DISCOVERY_TAG, opcode=GetStatus):
    """The discovery datagram: one GetStatus field with the reply port and the tag."""
    return field(opcode, struct.pack("<II", reply_port, tag))


def discover(station_port, reply_port=0, host="127.0.0.1", timeout=5.0, request=None, count=1):
    """Sends the discovery request (count times) to the station's UDP port and gathers the
    answers that reach reply_port (0: a free port) within the time-out. Each answer is
    (version, model, station name, address, serial number, sender)."""
    listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listen.bind((host, reply_port))
    reply_port = listen.getsockname()[1]
    send = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    send.bind((host, 0))
    data = discovery_request(reply_port) if request is None else request
    for _ in range(count):
        send.sendto(data, (host, station_port))
    answers = []
    import time
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        listen.settimeout(left)
        try:
            b, sender = listen.recvfrom(65536)
        except socket.timeout:
            break
        if len(b) >= 3 and b[0] == SystemStatus:
            texts = b[3:].split(b"\0")[:5]
            answers.append(tuple(t.decode("latin-1") for t in texts) + (sender,))
    send.close()
    listen.close()
    return answers


def run_statements(port, bind=None):
    """For a test that drives the client step by step: each request on stdin is a length line and
    that many bytes of Python, run with `c` (a client on the port, from the address bind when
    given) and `port` at hand; the answer is "OK" or "ERR" and a length line with the error's
    text."""
    import traceback
    scope = {"port": port, "bind": bind}
    exec("from bxpclient import *\nc = Client(port, bind=bind)", scope)
    while True:
        line = sys.stdin.buffer.readline()
        if not line:
            return
        code = sys.stdin.buffer.read(int(line))
        try:
            exec(code.decode("latin-1"), scope)
            sys.stdout.write("OK\n")
        except BaseException:
            err = traceback.format_exc()
            sys.stdout.write("ERR %d\n%s" % (len(err), err))
        sys.stdout.flush()


# ---- framed packets on a serial line ----

DLE, SOH, STX, ETX = 0x10, 0x01, 0x02, 0x03
DEBUG = bool(__import__("os").environ.get("BXPCLIENT_DEBUG"))
SocketOpen, SocketOpenAck, SocketOpenNak, SocketWrite, SocketWriteAck, SocketWriteNak, SocketClose = range(62, 69)
Ping = 74


def crc16_arc(b):
    crc = 0
    for x in b:
        crc ^= x
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(dest, src, seq, data):
    def esc(b):
        return b.replace(bytes([DLE]), bytes([DLE, DLE]))
    body = bytes([DLE, SOH]) + dest.encode("latin-1") + b"/" + src.encode("latin-1") + bytes([DLE, STX])
    body += esc(bytes([0, seq & 0xFF, (seq >> 8) & 0xFF, (seq >> 16) & 0xFF]) + data) + bytes([DLE, ETX])
    crc = crc16_arc(body[2:])
    return body + bytes([crc & 0xFF, crc >> 8])


def unframe(f):
    """(destination, source, flag sequence, data), or None when the CRC is wrong."""
    if len(f) < 13 or f[:2] != bytes([DLE, SOH]) or crc16_arc(f[2:]) != 0:
        return None
    head_end = f.find(bytes([DLE, STX]), 2)
    if head_end < 0:
        return None
    dest, _, src = f[2:head_end].partition(b"/")
    raw, out, i = f[head_end + 2:-4], bytearray(), 0
    while i < len(raw):
        out.append(raw[i])
        i += 2 if raw[i] == DLE and i + 1 < len(raw) and raw[i + 1] == DLE else 1
    if len(out) < 4:
        return None
    seq = out[1] | out[2] << 8 | out[3] << 16
    return dest.decode("latin-1"), src.decode("latin-1"), seq, bytes(out[4:])


class FrameSplitter:
    """Whole frames out of a byte stream (bytes between frames are left out). The scan goes on
    where it stopped, so a long frame that comes in small pieces costs no more than one."""

    def __init__(self):
        self.buf = bytearray()
        self.at = -1  # where the scan of the frame at the front goes on; -1: no frame started

    def feed(self, b):
        self.buf += b
        out = []
        while True:
            if self.at < 0:
                start = self.buf.find(bytes([DLE, SOH]))
                if start < 0:
                    del self.buf[:max(0, len(self.buf) - 1)]
                    return out
                del self.buf[:start]
                stx = self.buf.find(bytes([DLE, STX]), 2)
                if stx < 0:
                    return out
                self.at = stx + 2
            i, end, buf = self.at, -1, self.buf
            while True:
                i = buf.find(DLE, i)
                if i < 0 or i + 1 >= len(buf):
                    break
                if buf[i + 1] == DLE:
                    i += 2
                elif buf[i + 1] == ETX:
                    end = i + 4
                    break
                else:
                    i += 1
            if end < 0 or end > len(buf):
                self.at = i if i >= 0 else len(buf)
                return out
            out.append(bytes(buf[:end]))
            del buf[:end]
            self.at = -1


class SerialClient:
    """A PC on a serial line: framed packets to the station, read by a thread of its own that
    hands each packet to the first waiter that wants it (the others queue)."""

    def __init__(self, path, station="*", name="PC", baud=115200):
        import os
        import termios
        import threading
        import tty
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        speed = getattr(termios, "B%d" % baud, termios.B115200)
        attrs[4] = attrs[5] = speed
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.station, self.name = station, name
        self.seq = 1
        self.lock = threading.Condition()
        self.packets = []      # (dest, src, seq, data) not yet taken
        self.closed = False
        self.write_lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        import os
        import select
        split = FrameSplitter()
        while not self.closed:
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if not ready:
                continue
            try:
                b = os.read(self.fd, 4096)
            except OSError:
                b = b""
            if not b:
                continue
            for f in split.feed(b):
                p = unframe(f)
                if DEBUG:
                    import time
                    sys.stderr.write("%.3f in %d bytes %s\n" % (time.monotonic(), len(f), "ok" if p else "bad"))
                if p is not None:
                    with self.lock:
                        self.packets.append(p)
                        self.lock.notify_all()

    def close(self):
        import os
        self.closed = True
        self.reader.join()
        os.close(self.fd)

    def next_seq(self):
        with self.lock:
            self.seq = self.seq % 0xFFFFFF + 1
            return self.seq

    def send(self, fields, seq=None, dest=None):
        """Sends the fields as one packet; its flag sequence."""
        import os
        seq = self.next_seq() if seq is None else seq
        data = b"".join(field(op, d) for op, d in fields)
        f = frame(dest or self.station, self.name, seq, data)
        with self.write_lock:
            os.write(self.fd, f)
        if DEBUG:
            import time
            sys.stderr.write("%.3f out %d bytes seq %d\n" % (time.monotonic(), len(f), seq))
        return seq

    def wait(self, want, timeout=10.0):
        """The first packet for which want(dest, src, seq, data) holds, taken; None on time-out."""
        import time
        end = time.monotonic() + timeout
        with self.lock:
            while True:
                for i, p in enumerate(self.packets):
                    if want(*p):
                        return self.packets.pop(i)
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def request(self, fields, timeout=10.0, seq=None):
        """(flag sequence, fields) of the answer with the request's flag sequence, or None."""
        seq = self.send(fields, seq)
        p = self.wait(lambda d, s, q, data: q == seq, timeout)
        return None if p is None else (p[2], fields_of(p[3]))


class TunnelAdapter:
    """A local TCP listener whose connections travel through a serial session to a TCP port of
    the station's: SocketOpen, then SocketWrite both ways (each acknowledged), SocketClose."""

    def __init__(self, client, target_port, listen_port=0, retries=3, timeout=3.0):
        import threading
        self.client, self.target, self.retries, self.timeout = client, target_port, retries, timeout
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", listen_port))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.channel = 0
        self.mine = set()  # the flag sequences of the adapter's own packets
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        import threading
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.channel += 1
            threading.Thread(target=self._carry, args=(conn, self.channel), daemon=True).start()

    def _exchange(self, fields, answered):
        """Sends until an answer that answered() accepts comes back (the retries); it or None."""
        seq = self.client.next_seq()
        self.mine.add(seq)
        for _ in range(self.retries):
            self.client.send(fields, seq)
            p = self.client.wait(lambda d, s, q, data: q == seq and answered(fields_of(data)), self.timeout)
            if p is not None:
                return fields_of(p[3])
        return None

    def _carry(self, conn, channel):
        import select
        import threading
        c = self.client
        got = self._exchange([(SocketOpen, struct.pack("<II", channel, self.target))],
                             lambda fs: fs and fs[0][0] in (SocketOpenAck, SocketOpenNak))
        if not got or got[0][0] != SocketOpenAck:
            conn.close()
            return
        handle = struct.unpack_from("<I", got[0][1], 4)[0]
        done = threading.Event()

        def from_station():
            last = None
            while not done.is_set():
                p = c.wait(lambda d, s, q, data: data[:1] in (bytes([SocketWrite]), bytes([SocketClose]))
                           and data[3:7] == struct.pack("<I", channel) and q not in self.mine, 0.2)
                if p is None:
                    continue
                op, body = fields_of(p[3])[0]
                if op == SocketClose:
                    c.send([(SocketClose, struct.pack("<I", handle))], p[2])
                    done.set()
                    conn.close()
                    return
                if p[2] != last:  # a repeat is answered, not passed on twice
                    try:
                        conn.sendall(body[4:])
                    except OSError:
                        pass
                    last = p[2]
                c.send([(SocketWriteAck, struct.pack("<I", channel))], p[2])

        reader = threading.Thread(target=from_station, daemon=True)
        reader.start()
        slice_size = 900
        while not done.is_set():
            ready, _, _ = select.select([conn], [], [], 0.2)
            if not ready:
                continue
            try:
                b = conn.recv(slice_size)
            except OSError:
                b = b""
            if not b:
                break
            ok = self._exchange([(SocketWrite, struct.pack("<I", handle) + b)],
                                lambda fs: fs and fs[0][0] in (SocketWriteAck, SocketWriteNak))
            if not ok or ok[0][0] != SocketWriteAck:
                break
        if not done.is_set():
            done.set()
            self._exchange([(SocketClose, struct.pack("<I", handle))], lambda fs: fs and fs[0][0] == SocketClose)
        reader.join()
        conn.close()


# ---- peer-station mode: a station's telnet port as another station sends to it ----


class Peer:
    """Serves one connection at a time on a loopback port. script: the answer per packet number
    (from 0, over all connections): "ack", "nak" or "silent" (default "ack"); values: {name:
    [(index, type, value)]} for ValueReq; login: (user, password) asks for a login first, by the
    "Login user: " dialogue or a framed Login. Each packet received is written to out as one line:
    "PACKET <connection> <dest> <src> <seq> <hex of the fields>"."""

    def __init__(self, script=None, values=None, login=None, out=sys.stdout):
        self.script, self.values, self.login, self.out = script or {}, values or {}, login, out
        self.count = 0  # packets received so far
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]

    def answer(self, fields, n):
        op = fields[0] if fields else EOT
        if op == ValueReq:
            name = fields[3:].split(b"\0")[0].decode("latin-1")
            pairs = self.values.get(name, [])
            data = text(name) + bytes([len(pairs)]) + b"".join(bytes([i]) + encode_value(t, v) for i, t, v in pairs)
            return field(Value, data)
        return field(Nak if self.script.get(n) == "nak" else Ack, bytes([op]))

    def serve(self, conn, number):
        logged_in = self.login is None
        buf, line = bytearray(), bytearray()
        state = "user"
        if not logged_in:
            conn.sendall(b"Login user: ")
        while True:
            data = conn.recv(4096)
            if not data:
                return
            buf += data
            while True:
                start = buf.find(bytes([DLE, SOH]))
                if start < 0:
                    # Text between frames: the login dialogue; telnet offers are passed over.
                    for x in bytes(buf):
                        if x >= 0x80:
                            continue
                        if x == 0x0D:
                            word = line.decode("latin-1")
                            line.clear()
                            if not logged_in and state == "user":
                                user, state = word, "password"
                                conn.sendall(b"  Password: ")
                            elif not logged_in:
                                if (user, word) != tuple(self.login):
                                    return
                                logged_in, state = True, "in"
                        elif x != 0x0A:
                            line.append(x)
                    buf.clear()
                    break
                end, k = -1, start + 2
                while k + 1 < len(buf):
                    if buf[k] == DLE and buf[k + 1] == DLE:
                        k += 2
                        continue
                    if buf[k] == DLE and buf[k + 1] == ETX:
                        end = k + 4
                        break
                    k += 1
                if end < 0 or end > len(buf):
                    break
                packet = unframe(bytes(buf[start:end]))
                del buf[:end]
                if packet is None:
                    continue
                dest, src, seq, fields = packet
                if fields[:1] == bytes([Login]):
                    parts = fields[3:].split(b"\0")
                    ok = self.login is None or (parts[0].decode("latin-1"), parts[1].decode("latin-1")) == tuple(self.login)
                    logged_in = logged_in or ok
                    conn.sendall(frame(src, "PEER", seq, field(Ack, bytes([Login])) if ok else field(BadPassword)))
                    continue
                self.out.write("PACKET %d %s %s %d %s\n" % (number, dest, src, seq, fields.hex()))
                self.out.flush()
                n = self.count
                self.count += 1
                if not logged_in:
                    reply = field(PleaseLogin)
                elif self.script.get(n) == "silent":
                    continue
                else:
                    reply = self.answer(fields, n)
                conn.sendall(frame(src, "PEER", seq, reply))

    def run(self):
        number = 0
        while True:
            conn, _ = self.listener.accept()
            number += 1
            try:
                self.serve(conn, number)
            except OSError:
                pass
            finally:
                conn.close()


def run_peer(argv):
    """--peer [SCRIPT] [--values NAME=TYPE:V,...] [--login USER:PASSWORD]: first writes "PORT <n>",
    then serves (see Peer). SCRIPT: answers by packet number, "1=nak,3=silent"."""
    script, values, login, i = {}, {}, None, 0
    while i < len(argv):
        a = argv[i]
        if a == "--values":
            name, _, spec = argv[i + 1].partition("=")
            values[name] = [(k, T_REAL, float(v)) for k, v in enumerate(spec.split(","), 1)]
            i += 2
        elif a == "--login":
            login = tuple(argv[i + 1].split(":", 1))
            i += 2
        else:
            for item in filter(None, a.split(",")):
                k, _, v = item.partition("=")
                script[int(k)] = v
            i += 1
    peer = Peer(script, values, login)
    sys.stdout.write("PORT %d\n" % peer.port)
    sys.stdout.flush()
    peer.run()


# The station's command words, by their index in OpSpecialCmd.
COMMANDS = ["station", "recording", "shutdown", "about", "info", "show", "measure", "get", "set", "cal", "list",
            "sms"]

USAGE = """usage: bxpclient.py PORT                     the current data, one tag a line
       bxpclient.py --serial TTY [STATION]    Remote's version through a serial session ("*": any)
       bxpclient.py --tunnel TTY PORT [LOCAL] [STATION]
                                              carries connections to 127.0.0.1:LOCAL (printed)
                                              through a serial session to the station's PORT
       bxpclient.py PORT discover             the stations that answer discovery on UDP PORT
       bxpclient.py PORT WORD [ARGUMENT...]   a command of the station's command line:
                                              %s""" % ", ".join(COMMANDS)


def main(argv):
    if len(argv) >= 3 and argv[1] == "--serial":
        s = SerialClient(argv[2], *(argv[3:4]))
        answer = s.request([(GetVersionInfo, b"")])
        if answer is None:
            print("no answer", file=sys.stderr)
            return 1
        print(" ".join(t.decode("latin-1") for t in answer[1][0][1].split(b"\0") if t))
        return 0
    if len(argv) >= 4 and argv[1] == "--tunnel":
        s = SerialClient(argv[2], *(argv[5:6]))
        t = TunnelAdapter(s, int(argv[3]), int(argv[4]) if len(argv) > 4 else 0)
        print(t.port, flush=True)
        import threading
        threading.Event().wait()
        return 0
    if len(argv) < 2 or not argv[1].isdigit():
        print(USAGE, file=sys.stderr)
        return 2
    port = int(argv[1])
    if len(argv) == 2:
        c = Client(port)
        for name, values in c.curdata().items():
            print(name, values)
        return 0
    word = argv[2].lower()
    if word == "discover":
        for answer in discover(port):
            print("version %s, %s, station %s, address %s, serial %s" % answer[:5])
        return 0
    if word not in COMMANDS:
        print(USAGE, file=sys.stderr)
        return 2
    c = Client(port)
    for piece in c.special(COMMANDS.index(word), " ".join(argv[3:]), "bxpclient"):
        sys.stdout.write(piece.replace("\r\n", "\n"))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--peer":
        run_peer(sys.argv[2:])
        sys.exit(0)
    if len(sys.argv) > 2 and sys.argv[1] == "--run":
        run_statements(int(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else None)
        sys.exit(0)
    sys.exit(main(sys.argv))
