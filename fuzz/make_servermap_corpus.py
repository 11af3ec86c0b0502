#!/usr/bin/env python3
"""Writes the seed corpus of servermap_fuzz: valid block files of both
versions and a valid sector heightmap, and the damaged forms the map must
refuse. Run from anywhere."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "servermap_fuzz")

BLOCK, HEIGHTMAP = 0, 1


def block(version, dark=0):
    node = bytes([0, 7]) if version == 1 else bytes([0])
    return bytes([version, dark]) + node * 4096


def heightmap(version=1):
    return bytes([version]) + b"".join(struct.pack(">i", (i % 17) * 250 - 2000)
                                       for i in range(17 * 17))


SEEDS = {
    "block_v1": (BLOCK, block(1)),
    "block_v0": (BLOCK, block(0, dark=1)),
    "block_v1_truncated": (BLOCK, block(1)[:-1]),
    "block_v0_truncated": (BLOCK, block(0)[:2000]),
    "block_v2": (BLOCK, bytes([2]) + block(1)[1:]),
    "block_empty": (BLOCK, b""),
    "heightmap_v1": (HEIGHTMAP, heightmap()),
    "heightmap_truncated": (HEIGHTMAP, heightmap()[:-3]),
    "heightmap_v2": (HEIGHTMAP, heightmap(2)),
    "heightmap_empty": (HEIGHTMAP, b""),
}

os.makedirs(OUT, exist_ok=True)
for name, (kind, content) in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([kind]) + content)
