#!/usr/bin/env python3
"""Writes the seed corpus of heightmap_fuzz: stored world heightmaps, valid
and damaged. Run from anywhere."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "heightmap_fuzz")


def header(blocksize, count, randmax=42000, randfactor=600, basevalue=0):
    return struct.pack(">Hiiii", blocksize, randmax, randfactor, basevalue, count)


def grid(x, y, blocksize, base=0):
    n = (blocksize + 1) ** 2
    return struct.pack(">hh", x, y) + b"".join(
        struct.pack(">i", base + (i % 17) * 250 - 2000) for i in range(n))


SEEDS = {
    "empty_heightmap": header(16, 0),
    "one_grid": header(16, 1) + grid(0, 0, 16),
    "two_grids": header(16, 2) + grid(-1, 3, 16) + grid(2, -5, 16, 500),
    "duplicate_position": header(16, 2) + grid(1, 1, 16) + grid(1, 1, 16, 9000),
    "blocksize_4": header(4, 1, 0, 0, 5000) + grid(0, 0, 4),
    "negative_base": header(16, 0, basevalue=-2500),
    "short_header": header(16, 0)[:17],
    "short_grid": header(16, 1) + grid(0, 0, 16)[:100],
    "blocksize_0": header(0, 0),
    "blocksize_12": header(12, 1) + grid(0, 0, 12),
    "blocksize_large": header(16384, 1) + b"\0" * 64,
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
