#!/usr/bin/env python3
"""Writes the seed corpus of records_fuzz: compressed blocks of both
serialization versions (sound, damaged, cut short, of another size, a
bomb), compressed store records, and world metadata records. Frames come
from the zstd command (Debian's zstd package), which writes the content
size and a checksum as the game does. Run from anywhere. Input format:
records_fuzz.cpp."""
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
AIR, STONE, WATER = 254, 0, 2


def frame(content, level=1):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "content")
        with open(path, "wb") as f:
            f.write(content)
        # From a file, so that the header holds the content size.
        subprocess.run(["zstd", "-q", "-%d" % level, "--check", "-f", path, "-o", path + ".zst"],
                       check=True)
        with open(path + ".zst", "rb") as f:
            return f.read()


def block(version, material=AIR):
    node = bytes([material]) if version == 0 else bytes([material, 0])
    return bytes([0]) + node * 2048 + (bytes([STONE]) if version == 0 else bytes([STONE, 15])) * 2048


SEEDS = {}
for v in (0, 1):
    good = frame(block(v))
    SEEDS["block_v%d" % v] = bytes([v]) + good
    SEEDS["block_v%d_flipped" % v] = bytes([v]) + good[:len(good) // 2] + bytes(
        [good[len(good) // 2] ^ 0x10]) + good[len(good) // 2 + 1:]
    SEEDS["block_v%d_short" % v] = bytes([v]) + good[:-3]
    SEEDS["block_v%d_trailing" % v] = bytes([v]) + good + b"x"
    SEEDS["block_v%d_other_size" % v] = bytes([v]) + frame(block(v) + b"\0")
SEEDS["block_bomb"] = bytes([1]) + frame(bytes(1 << 20), 3)
SEEDS["store_record"] = bytes([2]) + frame(bytes([1]) + block(1), 3)
SEEDS["store_record_small"] = bytes([2]) + frame(b"\x01\x02", 3)
SEEDS["store_record_bomb"] = bytes([2]) + frame(bytes(1 << 20), 3)
SEEDS["meta_empty"] = b"\x03world_meta 1\n"
SEEDS["meta_entries"] = (b"\x03world_meta 1\naccount.ada s\\x00\\x0a\\\\ \xe2\x98\x83\n"
                         b"ban.192.0.2.7 \nspawn 12.5 45 -3.2\n")
SEEDS["meta_broken"] = b"\x03world_meta 1\nkey\\xzz v\nno_newline"

out = os.path.join(HERE, "corpus", "records_fuzz")
os.makedirs(out, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
