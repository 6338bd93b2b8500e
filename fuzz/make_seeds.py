#!/usr/bin/python3
"""Writes the seed corpora of the fuzz harnesses: valid frames of every type
and well-formed payloads of every surface, one small file per seed, into
OUT/<harness>/. Usage: make_seeds.py OUT"""

import hashlib
import json
import os
import struct
import sys


def frame(type_, payload=b""):
    return b"QM\x01" + bytes([type_]) + struct.pack("<I", len(payload)) + payload


def file_payload(name, content):
    n = name.encode()
    return struct.pack("<H", len(n)) + n + content


def hello(obj):
    return b"\x00\x00" + json.dumps(obj).encode()


HELLOS = [
    hello({"name": "Tablet", "camera": "Cam 100", "session": "Shoot: 1/2"}),
    hello({"name": "Phone"}),
    hello({"name": 7, "camera": "", "session": "   "}),
    hello({"session": ".."}),
    hello({"session": "a" * 130}),
    hello({"session": "e\u0301" * 3 + "\u200b\t"}),
    b"\x00\x00{}",
    b"\x00\x00",
]
# The receipts key with a value of every JSON type (and the numbers that are
# or are near 1), alone and beside the other keys.
RECEIPT_VALUES = [b"1", b"1.0", b"1e0", b"10e-1", b"0", b"-1", b"2", b"1.5", b"0.9999999999999999",
                  b"18446744073709551617", b"-0.0", b"1e308", b'"1"', b"true", b"false",
                  b"null", b"[1]", b'{"receipts":1}']
HELLOS += [b'\x00\x00{"receipts":' + v + b"}" for v in RECEIPT_VALUES]
HELLOS += [b'\x00\x00{"name":"T","receipts":1,"session":"S","receipts":' + v + b"}"
           for v in (b"1", b"0", b"null")]
CULLS = [
    json.dumps({"name": "IMG_0001.JPG", "rating": 3, "flag": "pick", "color": "red"}).encode(),
    json.dumps({"name": "X"}).encode(),
    json.dumps({"name": "", "rating": -1.0, "flag": "reject", "color": "none"}).encode(),
    json.dumps({"name": "a\tb\nc", "rating": 4.5, "color": "x\ty"}).encode(),
    b'{"name":"IMG_0001.JPG","rating":9223372036854775807}',
    b"[1,2]",
]
COMMANDS = [
    b'{"cmd":"a"}\n{"cmd":"b"}\n',
    b' \t{"cmd":"a"}\t \n\n   \nhello\n42\n[1]',
    b'{"cmd":"a"}\r\n',
    b'{"cmd":"a"}\r\n{"cmd":"b"}\r\n',
    b'\xff\xfe{"cmd":"a"}\n',
    b'\xc2\xa0{"cmd":"nbsp"}\xc2\xa0\n',
]


def frame_stream_seeds():
    files = [
        frame(1, file_payload("photo.jpg", b"\xff\xd8" + b"x" * 300)),
        frame(1, file_payload("photo.jpg", b"second")),
        frame(1, file_payload("", b"nameless")),
        frame(1, file_payload("x.part", b"p")),
        frame(1, b""),
        frame(1, b"\x05"),
        frame(1, file_payload("only-name", b"")),
    ]
    others = [
        frame(2, CULLS[0]), frame(2, b""),
        frame(3, HELLOS[0]), frame(3, HELLOS[1]), frame(3, hello({"name": "R", "receipts": 1})),
        frame(5, b"\xff\xd8live"), frame(5, b""),
        frame(7, b'{"battery":80}'), frame(7, b""),
        frame(6, b'{"cmd":"x"}'), frame(4, b"0123456789"), frame(200, b"abc"),
    ]
    streams = [
        b"".join(files + others),
        b"".join([frame(3, HELLOS[0])] + files + [frame(2, CULLS[0])]),
        b"".join([frame(3, hello({"name": "R", "receipts": 1}))] + files +
                 [frame(3, hello({"receipts": 0}))] + files[:2]),
        files[0][:20],                                   # cut inside the content
        frame(5, b"abc")[:9],                            # cut inside a payload
        b"QM\x02\x01" + b"\x00" * 4,                      # wrong version
        b"MQ\x01\x01" + b"\x00" * 4,                      # swapped magic
        b"QM\x01\x03\xff\xff\xff\xff" + b"\x00\x00{}",    # huge declared length
        b"QM\x01\x01\xff\xff\xff\xff" + file_payload("big.bin", b"z" * 64),
        frame(1, struct.pack("<H", 40) + b"short"),      # name runs past the frame
        frame(1, struct.pack("<H", 4) + b"bad\xff" + b"c"),          # invalid UTF-8 name
        frame(1, file_payload("../escape", b"c")),
        frame(1, file_payload("nul\0photo.jpg", b"c")),
    ]
    # Control prefixes: whole, small pieces, one byte at a time; each ending;
    # one or two connections.
    controls = [b"\x00\x00\x00\x00", b"\x07\x00\x03\x01", b"\x01\x00\x01\x02",
                b"\x09\x00\x0f\x04", b"\x11\x00\x05\x08", b"\x13\x00\x00\x0a"]
    out = []
    for s in streams:
        for c in controls:
            out.append(c + s)
    return out


def destination_seeds():
    sep = b"\xff"
    f, d, l, dl = b"\x00", b"\x01", b"\x02", b"\x03"
    return [
        b"photo.jpg",
        f + b"photo.jpg" + sep + b"photo.jpg",
        f + b"photo.jpg" + sep + f + b"photo-1.jpg" + sep + b"photo.jpg",
        f + b"photo.jpg" + sep + f + b"photo-2.jpg" + sep + b"photo.jpg",
        d + b"photo.jpg" + sep + b"photo.jpg",
        l + b"photo.jpg" + sep + dl + b"photo-1.jpg" + sep + b"photo.jpg",
        f + b"photo-1.jpg" + sep + b"photo-1.jpg",
        f + b"archive.tar.gz" + sep + b"archive.tar.gz",
        f + b"README" + sep + b"README",
        f + b".hidden" + sep + b".hidden",
        b"", b".", b"..", b"...", b"a." + sep + b"a.",
        f + b"x" * 250 + sep + b"x" * 250,
    ]


def sanitize_seeds():
    return [s.encode() for s in [
        "Shoot: 1/2", " /x ", "..", ".", "a//b", "a" * 200, "\u3000 tab\there \u2028",
        "e\u0301" * 130, "\U0001F469\u200d\U0001F4BB" * 121, 'a\\b:c*d?e"f<g>h|i', "\u0085x\u0085",
    ]]


def write(out, harness, seeds):
    d = os.path.join(out, harness)
    os.makedirs(d, exist_ok=True)
    for s in seeds:
        with open(os.path.join(d, hashlib.sha1(s).hexdigest()), "wb") as fh:
            fh.write(s)


def main():
    out = sys.argv[1]
    write(out, "frame_stream", frame_stream_seeds())
    write(out, "hello", HELLOS)
    write(out, "cull", CULLS)
    write(out, "command_file", COMMANDS)
    write(out, "destination", destination_seeds())
    write(out, "sanitize_folder_name", sanitize_seeds())


if __name__ == "__main__":
    main()
