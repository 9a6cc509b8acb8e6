"""A small PC-side client of the station protocol (BXP) for the test suite.

Written from the protocol as a PC sees it, not from the station's code: a message is a run of
fields (opcode byte, 16-bit little-endian length, data); a request of several fields travels
wrapped in one Data field (81). Python 3 standard library only.

    c = Client(port)
    c.request([(CheckWatchDog, b"")])  ->  [(0, b"")]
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
    def __init__(self, port, host="127.0.0.1", timeout=20):
        self.sock = socket.create_connection((host, port), timeout=timeout)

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


def run_statements(port):
    """For a test that drives the client step by step: each request on stdin is a length line and
    that many bytes of Python, run with `c` (a client on the port) and `port` at hand; the answer is
    "OK" or "ERR" and a length line with the error's text."""
    import traceback
    scope = {"port": port}
    exec("from bxpclient import *\nc = Client(port)", scope)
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


# The station's command words, by their index in OpSpecialCmd.
COMMANDS = ["station", "recording", "shutdown", "about", "info", "show", "measure", "get", "set", "cal", "list",
            "sms"]

USAGE = """usage: bxpclient.py PORT                     the current data, one tag a line
       bxpclient.py PORT WORD [ARGUMENT...]   a command of the station's command line:
                                              %s""" % ", ".join(COMMANDS)


def main(argv):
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
    if word not in COMMANDS:
        print(USAGE, file=sys.stderr)
        return 2
    c = Client(port)
    for piece in c.special(COMMANDS.index(word), " ".join(argv[3:]), "bxpclient"):
        sys.stdout.write(piece.replace("\r\n", "\n"))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--run":
        run_statements(int(sys.argv[2]))
        sys.exit(0)
    sys.exit(main(sys.argv))
