#!/usr/bin/env python3
"""A YMODEM sender whose batch holds no file: on the receiver's "C" (or "G") it sends the empty
header block that ends a batch, sent again for a NAK or a new request, until the acknowledgement. Exit 0 when it came."""
import os
import sys


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def main():
    while True:
        b = os.read(0, 1)
        if not b:
            return 1
        if b in (b"C", b"G"):
            break
    body = bytes(128)
    c = crc16(body)
    block = bytes([1, 0, 0xFF]) + body + bytes([c >> 8, c & 0xFF])
    os.write(1, block)
    # A receiver that missed it asks again.
    while True:
        b = os.read(0, 1)
        if not b:
            return 1
        if b == b"\x06":
            return 0
        if b in (b"\x15", b"C", b"G"):
            os.write(1, block)


if __name__ == "__main__":
    sys.exit(main())
