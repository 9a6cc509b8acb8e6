"""A decoder of the station's screen images, for the test suite and any outside reviewer.

Written from the description of the three screen codes alone, not from the station's code:
  E1  run-length (answers Screen 57 and ScreenDelta 59);
  E2  run-length with row repeat, then E3, a prefix code packed in 32-bit words (Screen2 123 with
      the full-screen table, ScreenDelta2 124 with the difference table).
A screen is 19,200 bytes, rows of 80 bytes; a delta image is the exclusive or of two screens.

    decode_runs(data)                -> screen bytes
    decode_screen2(data, full=True)  -> screen bytes (E3 then E2)
    apply_delta(previous, delta)     -> screen bytes

Command line: screendecode.py e1|screen2|delta2 IN OUT [PREVIOUS]
  decodes IN into OUT; with PREVIOUS the decoded image is a delta and OUT gets it applied.
Python 3 standard library only.
"""
import sys

SCREEN = 19200
ROW = 80

FULL_LENGTHS = [
    4, 5, 5, 5, 7, 7, 7, 8, 8, 8, 8, 8, 7, 8, 9, 5,
    8, 9, 9, 9, 9, 9, 10, 9, 10, 10, 10, 9, 10, 9, 10, 10,
    10, 11, 10, 10, 11, 11, 11, 11, 10, 11, 9, 10, 10, 10, 10, 9,
    8, 12, 10, 7, 10, 9, 11, 12, 11, 11, 10, 11, 6, 8, 12, 4,
    9, 10, 10, 8, 11, 10, 8, 11, 9, 10, 11, 9, 9, 11, 11, 6,
    7, 13, 12, 9, 8, 5, 13, 11, 15, 15, 14, 13, 14, 16, 15, 11,
    12, 15, 15, 16, 15, 15, 15, 16, 15, 15, 10, 16, 14, 15, 15, 8,
    16, 15, 16, 16, 16, 15, 16, 13, 16, 16, 15, 16, 15, 16, 14, 10,
    12, 16, 11, 13, 16, 16, 16, 16, 11, 16, 10, 15, 16, 16, 15, 11,
    14, 13, 12, 10, 15, 14, 16, 14, 16, 15, 14, 12, 15, 15, 12, 15,
    10, 14, 10, 9, 10, 15, 12, 14, 9, 10, 6, 11, 16, 15, 16, 12,
    15, 14, 16, 11, 13, 14, 13, 16, 15, 16, 10, 7, 13, 14, 15, 7,
    6, 13, 14, 7, 14, 12, 13, 16, 13, 16, 13, 13, 7, 12, 16, 5,
    7, 9, 10, 7, 16, 9, 16, 16, 14, 15, 10, 8, 16, 13, 15, 11,
    16, 14, 14, 16, 16, 14, 13, 16, 15, 15, 14, 9, 16, 16, 7, 9,
    6, 11, 12, 5, 6, 9, 8, 11, 16, 15, 14, 9, 5, 6, 8, 2,
]

DIFFERENCE_LENGTHS = [
    2, 5, 5, 4, 6, 7, 7, 7, 7, 7, 7, 6, 5, 8, 8, 6,
    8, 7, 9, 9, 9, 9, 11, 10, 10, 10, 10, 9, 9, 9, 10, 10,
    9, 10, 10, 10, 8, 9, 11, 10, 10, 10, 9, 11, 7, 9, 9, 9,
    5, 10, 9, 6, 10, 11, 11, 11, 11, 10, 10, 11, 7, 11, 10, 6,
    7, 10, 11, 10, 7, 9, 9, 10, 10, 10, 10, 11, 9, 11, 12, 10,
    10, 12, 16, 13, 10, 5, 9, 9, 13, 10, 10, 10, 10, 10, 11, 9,
    11, 15, 15, 16, 11, 10, 11, 14, 13, 10, 9, 13, 10, 13, 13, 11,
    10, 13, 9, 11, 11, 10, 14, 11, 13, 12, 12, 12, 12, 10, 14, 10,
    8, 13, 13, 11, 11, 15, 12, 14, 12, 14, 14, 16, 12, 15, 12, 12,
    8, 14, 14, 12, 11, 9, 11, 13, 13, 11, 10, 12, 11, 14, 14, 13,
    10, 11, 14, 11, 13, 10, 10, 13, 10, 9, 6, 9, 9, 12, 13, 11,
    7, 12, 14, 10, 11, 13, 14, 15, 15, 11, 12, 10, 8, 13, 14, 9,
    4, 11, 10, 6, 11, 11, 13, 13, 12, 11, 13, 11, 6, 12, 13, 7,
    10, 10, 13, 11, 12, 9, 14, 11, 13, 16, 13, 11, 12, 12, 13, 11,
    13, 12, 15, 15, 9, 11, 14, 13, 10, 14, 10, 10, 12, 13, 11, 12,
    6, 13, 11, 7, 10, 10, 11, 12, 11, 12, 13, 12, 6, 9, 11, 5,
]


def code_words(lengths):
    """{(length, code): value}: by decreasing length then increasing value, the first code 0,
    each next the one before plus 1, shifted right by the drop in length."""
    order = sorted(range(256), key=lambda v: (-lengths[v], v))
    words, code, previous = {}, 0, None
    for v in order:
        if previous is not None:
            code = (code + 1) >> (lengths[previous] - lengths[v])
        words[(lengths[v], code)] = v
        previous = v
    return words


class _Bytes:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def next(self):
        if self.pos >= len(self.data):
            raise ValueError("the image ends early")
        b = self.data[self.pos]
        self.pos += 1
        return b


class _Codes:
    """The bytes of an E3 stream: 16-bit halves, little-endian, read most significant bit first."""
    def __init__(self, data, lengths):
        if len(data) % 2:
            raise ValueError("an odd number of bytes")
        self.words = code_words(lengths)
        self.bits = []
        for i in range(0, len(data), 2):
            half = data[i] | data[i + 1] << 8
            self.bits.extend((half >> (15 - k)) & 1 for k in range(16))
        self.pos = 0

    def next(self):
        code, n = 0, 0
        while n < 16:
            if self.pos >= len(self.bits):
                raise ValueError("the code stream ends early")
            code = code << 1 | self.bits[self.pos]
            self.pos += 1
            n += 1
            if (n, code) in self.words:
                return self.words[(n, code)]
        raise ValueError("no code word")


def _count(src):
    c = src.next()
    if c == 255:
        lo = src.next()
        c = lo | src.next() << 8
    return c


def decode_runs(data, size=SCREEN):
    src, out = _Bytes(data), bytearray()
    if not data:
        return bytes(out)
    out.append(src.next())
    while src.pos < len(data):
        b = src.next()
        same = b == out[-1]
        out.append(b)
        if same:
            out.extend([b] * _count(src))
    if len(out) != size:
        raise ValueError("E1 gives %d bytes" % len(out))
    return bytes(out)


def _decode_row_runs(src, size, whole):
    out = bytearray()
    while len(out) < size:
        out.append(src.next())  # a group's first byte
        while len(out) < size:
            b = src.next()
            out.append(b)
            if b == out[-2]:
                out.extend([b] * _count(src))
                break
            if len(out) >= ROW + 2 and out[-2] == out[-2 - ROW] and out[-1] == out[-1 - ROW]:
                for _ in range(_count(src)):
                    out.append(out[-ROW])
                break
        else:
            # the last byte written may still carry its count
            if whole and src.pos < len(src.data):
                if len(out) >= 2 and out[-1] == out[-2] or (
                        len(out) >= ROW + 2 and out[-2] == out[-2 - ROW] and out[-1] == out[-1 - ROW]):
                    if _count(src) != 0:
                        raise ValueError("a count past the end")
    if len(out) != size:
        raise ValueError("E2 gives %d bytes" % len(out))
    return bytes(out)


def decode_row_runs(data, size=SCREEN):
    src = _Bytes(data)
    out = _decode_row_runs(src, size, True)
    if src.pos != len(data):
        raise ValueError("%d bytes left over" % (len(data) - src.pos))
    return out


def decode_screen2(data, full=True, size=SCREEN):
    return _decode_row_runs(_Codes(data, FULL_LENGTHS if full else DIFFERENCE_LENGTHS), size, False)


def apply_delta(previous, delta):
    return bytes(a ^ b for a, b in zip(previous, delta))


def kraft(lengths):
    from fractions import Fraction
    return sum(Fraction(1, 2 ** n) for n in lengths)


def main(argv):
    kind, src, dst = argv[1], argv[2], argv[3]
    data = open(src, "rb").read()
    if kind == "e1":
        image = decode_runs(data)
    elif kind == "e2":
        image = decode_row_runs(data)
    elif kind in ("screen2", "delta2"):
        image = decode_screen2(data, full=kind == "screen2")
    else:
        raise SystemExit("unknown code " + kind)
    if len(argv) > 4:
        image = apply_delta(open(argv[4], "rb").read(), image)
    open(dst, "wb").write(image)


if __name__ == "__main__":
    main(sys.argv)
