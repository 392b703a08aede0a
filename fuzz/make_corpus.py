#!/usr/bin/env python3
"""Writes the seed corpus of halvex_live_media_fuzzer into fuzz/corpus/.

Each seed is a sequence of operations in the form LiveMediaFuzzer.cpp reads:
an opcode byte, then its arguments, front to back. Run it again after a
change to that form; the seeds are committed.
"""

import os
import struct

PUSH_ONE, PUSH_HELD, PUSH_NULL, RELEASE, FETCH, SET_OBSERVER, STOP, START, \
    DESTROY, CREATE, PROBE, END = range(12)

VIDEO, AUDIO = 1, 2
RAW_HEADER, HEADER_SIZE, KIND_BYTE, KEY_FRAME, ANY_SIZES, WRAPPED_SIZE1 = \
    0x01, 0x02, 0x10, 0x20, 0x40, 0x80


def push(kind, stream, key, payload, held=False, frame_type=1):
    """A packet with a built header on pool stream 0..3."""
    flags = (KEY_FRAME if key else 0) | ((kind & 3) << 2)
    out = bytes([PUSH_HELD if held else PUSH_ONE, flags])
    if not key:
        out += bytes([frame_type])
    out += bytes([stream, len(payload)]) + payload
    return out


def push_odd(flags, extra, payload, tail=b""):
    """A packet with the given flags; `extra` and `tail` are their bytes."""
    return bytes([PUSH_ONE, flags]) + extra + bytes([len(payload)]) + payload + tail


def raw_push(header, payload):
    assert len(header) == 109
    return bytes([PUSH_ONE, RAW_HEADER]) + header + bytes([len(payload)]) + payload


def fetch(stream, own=0, last=False):
    return bytes([FETCH, (stream & 3) | (4 if last else 0) | (own << 3)])


def observer(which):
    return bytes([SET_OBSERVER, which])


def payload(n, seed):
    return bytes((seed * 17 + i) & 0xFF for i in range(n))


def raw_header(kind, stream_byte, frame_type, size1, size2):
    header = bytearray(payload(109, 5))
    header[0] = 109
    header[1] = kind
    struct.pack_into("<H", header, 52, frame_type)
    header[57:74] = bytes([0xA0 | stream_byte]) + bytes(15) + bytes([0])
    struct.pack_into("<II", header, 82, size1, size2)
    return bytes(header)


SEEDS = {
    "video_groups": push(VIDEO, 0, True, payload(20, 1)) +
    push(VIDEO, 0, False, payload(7, 2)) + fetch(0) +
    push(VIDEO, 0, True, payload(3, 3)) + fetch(0, own=1) +
    push(VIDEO, 1, False, payload(0, 4)) + fetch(1),
    "held_passes": push(VIDEO, 0, False, payload(5, 1), held=True) +
    push(VIDEO, 0, True, payload(6, 2), held=True) +
    push(VIDEO, 0, False, payload(7, 3), held=True) +
    push(AUDIO, 2, False, payload(4, 4), held=True) +
    push(AUDIO, 2, False, payload(4, 5), held=True) +
    fetch(0) + bytes([RELEASE]) + fetch(0, own=2),
    "lifecycle": push(VIDEO, 0, True, payload(9, 1)) + bytes([STOP]) +
    push(VIDEO, 0, True, payload(9, 2)) + fetch(0) + bytes([START]) +
    push(AUDIO, 3, False, payload(2, 3)) + bytes([DESTROY, START]) +
    push(AUDIO, 3, False, payload(2, 4)) + bytes([CREATE, START, START]) +
    push(VIDEO, 1, False, payload(1, 5)) + fetch(1),
    "observers": observer(2) + push(VIDEO, 0, True, payload(4, 1)) +
    observer(0) + push(VIDEO, 0, False, payload(4, 2)) +
    push(AUDIO, 1, False, payload(4, 3)) + observer(1) +
    push(VIDEO, 0, False, payload(4, 4)) + fetch(0, own=1),
    "malformed": bytes([PUSH_NULL]) +
    push_odd(KIND_BYTE, bytes([3, 1, 0]), payload(2, 1)) +
    push_odd(HEADER_SIZE, bytes([108, 1, 0]), payload(2, 2)) +
    push_odd(ANY_SIZES | KEY_FRAME, bytes([0]), payload(8, 3),
             struct.pack("<II", 0xFFFFFFFF, 0xFFFFFF00)) +
    push_odd(WRAPPED_SIZE1 | KEY_FRAME, bytes([1]), payload(8, 4),
             struct.pack("<I", 0xFFFFFFF0)) + fetch(1) +
    raw_push(raw_header(VIDEO, 0, 2, 3, 4), payload(7, 5)) + fetch(0) +
    raw_push(raw_header(7, 0, 2, 0, 0), b""),
    "fetch_in_callback": bytes([PROBE]) + push(VIDEO, 0, True, payload(6, 1)) +
    push(VIDEO, 0, False, payload(6, 2), held=True) +
    push(VIDEO, 0, True, payload(6, 3), held=True) +
    push(VIDEO, 0, False, payload(6, 4), held=True) + bytes([RELEASE, PROBE]) +
    push(VIDEO, 0, False, payload(6, 5)),
    "end_stream": push(VIDEO, 0, True, payload(5, 1)) +
    push(AUDIO, 0, False, payload(3, 2), held=True) +
    push(VIDEO, 0, False, payload(4, 3), held=True) + bytes([END, 0]) +
    fetch(0) + push(VIDEO, 0, False, payload(4, 4), held=True) +
    push(AUDIO, 0, False, payload(3, 5), held=True) + bytes([RELEASE]) +
    fetch(0) + bytes([END, 0, END, 0, END, 3]) +
    push(AUDIO, 1, False, payload(2, 6)) + bytes([END, 1]) + fetch(1),
    "queue_full": b"".join(push(VIDEO, 2, i % 20 == 0, payload(1, i), held=True)
                           for i in range(62)) + fetch(2) + bytes([RELEASE]) +
    fetch(2),
}


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
