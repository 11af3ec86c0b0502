#!/usr/bin/env python3
"""Writes the seed corpora of server_messages_fuzz and client_messages_fuzz:
valid messages of every command in both serialization versions, and the
short, unknown and out-of-world forms the receivers must drop. Run from
anywhere. Input format: game_fuzz_util.h."""
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

MAIN, BLOCKS = 0, 1
STONE, GRASS, WATER, TORCH, AIR, UNKNOWN = 0, 1, 2, 3, 254, 255


def rec(msg, channel=MAIN, reliable=True):
    return bytes([channel | (4 if reliable else 0)]) + struct.pack(">H", len(msg)) + msg


def case(version, dtime_tenths, records):
    return bytes([version, dtime_tenths]) + b"".join(records)


def cmd(c):
    return struct.pack(">H", c)


def pos16(x, y, z):
    return struct.pack(">hhh", x, y, z)


def v3f100(x, y, z):
    return struct.pack(">iii", int(x * 100), int(y * 100), int(z * 100))


def node(version, material, param=0):
    return bytes([material]) if version == 0 else bytes([material, param & 0xFF])


def block(version, dark=0, material=AIR):
    return bytes([dark]) + node(version, material) * 4096


# To the server.
TS_INIT, TS_GETBLOCK, TS_ADDNODE, TS_REMOVENODE, TS_PLAYERPOS, TS_DEPRECATED = (
    0x10, 0x20, 0x21, 0x22, 0x23, 0x24)
TS_CHAT = 0x30
TS_LEAVE = 0x31


def ts_init(version, name=b"Ada"):
    return cmd(TS_INIT) + bytes([version]) + name.ljust(20, b"\0")[:20]


def ts_getblock(x, y, z):
    return cmd(TS_GETBLOCK) + pos16(x, y, z)


def ts_addnode(version, x, y, z, material, param=0):
    return cmd(TS_ADDNODE) + pos16(x, y, z) + node(version, material, param)


def ts_removenode(x, y, z):
    return cmd(TS_REMOVENODE) + pos16(x, y, z)


def ts_playerpos(p, s):
    return cmd(TS_PLAYERPOS) + v3f100(*p) + v3f100(*s)


def ts_chat(text, length=None):
    return cmd(TS_CHAT) + struct.pack(">H", len(text) if length is None else length) + text


SERVER = {}
for v in (0, 1):
    SERVER["getblock_v%d" % v] = case(v, 2, [rec(ts_getblock(0, 0, 0), BLOCKS)])
    SERVER["addnode_v%d" % v] = case(v, 2, [rec(ts_getblock(0, 0, 0), BLOCKS),
                                            rec(ts_addnode(v, 3, 4, 5, TORCH, 7))])
    SERVER["removenode_v%d" % v] = case(v, 2, [rec(ts_getblock(0, 0, 0), BLOCKS),
                                               rec(ts_removenode(3, 4, 5))])
    SERVER["every_command_v%d" % v] = case(v, 3, [
        rec(ts_playerpos((10, 220, 10), (0, -10, 0)), reliable=False),
        rec(ts_getblock(0, 1, 0), BLOCKS),
        rec(ts_addnode(v, 0, 16, 0, STONE)),
        rec(ts_removenode(0, 16, 0)),
        rec(cmd(TS_DEPRECATED) + b"\0" * 6),
        rec(ts_init(v, b"again")),
    ])
    # Leaving ends the peer: what follows from it is dropped.
    SERVER["leave_v%d" % v] = case(v, 2, [
        rec(ts_getblock(0, 0, 0), BLOCKS),
        rec(cmd(TS_LEAVE)),
        rec(ts_addnode(v, 3, 4, 5, TORCH)),
        rec(ts_playerpos((10, 220, 10), (0, 0, 0)), reliable=False),
    ])
SERVER["leave_trailing_bytes"] = case(1, 1, [rec(cmd(TS_LEAVE) + b"\0" * 3)])
SERVER["addnode_into_player"] = case(1, 1, [
    rec(ts_playerpos((0, 5, 0), (0, 0, 0)), reliable=False),
    rec(ts_getblock(0, 0, 0), BLOCKS),
    rec(ts_addnode(1, 0, 1, 0, STONE)),
    rec(ts_addnode(1, 0, 2, 0, STONE)),
    rec(ts_addnode(1, 1, 1, 0, STONE)),
])
SERVER["init_short_version_2"] = case(2, 0, [rec(cmd(TS_INIT) + b"\x02")])
SERVER["init_version_255"] = case(255, 0, [])
SERVER["name_unterminated"] = case(1, 0, [rec(ts_init(1, b"x" * 20))])
SERVER["getblock_outside"] = case(1, 1, [rec(ts_getblock(3000, 0, -3000), BLOCKS)])
SERVER["addnode_unknown_material"] = case(1, 1, [rec(ts_addnode(1, 0, 0, 0, UNKNOWN))])
SERVER["playerpos_beyond_limits"] = case(1, 5, [
    rec(ts_playerpos((400000, 0, 0), (0, 0, 0)), reliable=False),
    rec(ts_playerpos((0, 0, 0), (0, 20000, 0)), reliable=False),
    rec(ts_playerpos((-327000, 327000, 0), (-9999, 0, 9999)), reliable=False),
])
SERVER["short_messages"] = case(1, 1, [
    rec(b"\x00"), rec(b""), rec(cmd(TS_GETBLOCK) + b"\0" * 5, BLOCKS),
    rec(cmd(TS_ADDNODE) + b"\0" * 7), rec(cmd(TS_REMOVENODE) + b"\0" * 5),
    rec(cmd(TS_PLAYERPOS) + b"\0" * 23, reliable=False),
])
SERVER["unknown_commands"] = case(1, 1, [rec(cmd(0xFFFF)), rec(cmd(0x0000) + b"\x01"),
                                         rec(cmd(0x0030), 2)])
SERVER["chat"] = case(1, 2, [rec(ts_chat(b"hello")), rec(ts_chat("\u017c\u00f3\u0142w".encode()))])
SERVER["chat_invalid_text"] = case(1, 2, [
    rec(ts_chat(b"a\xff\x1b[2J\xc2\x9b\xc0\xaf\xed\xa0\x80\xf0\x9f\x98")),
    rec(ts_chat(b"\xff" * 134)), rec(ts_chat(b"y" * 398 + b"\x07")),
])
SERVER["chat_wrong_lengths"] = case(1, 2, [
    rec(ts_chat(b"")), rec(ts_chat(b"x" * 401)), rec(ts_chat(b"abcd", 5)),
    rec(ts_chat(b"abcde", 3)), rec(cmd(TS_CHAT) + b"\0"),
])
SERVER["chat_over_rate"] = case(1, 1, [rec(ts_chat(b"m%d" % i)) for i in range(8)] +
                           [rec(ts_playerpos((0, 0, 0), (0, 0, 0)), reliable=False)] * 30 +
                           [rec(ts_chat(b"later"))])
SERVER["time_passes"] = case(1, 127, [rec(ts_getblock(1, 0, 1), BLOCKS)] +
                             [rec(ts_playerpos((5, 200, 5), (0, 0, 0)), reliable=False)] * 8)

# To the client.
TC_INIT, TC_BLOCKDATA, TC_ADDNODE, TC_REMOVENODE, TC_PLAYERPOS, TC_PLAYERINFO = (
    0x10, 0x20, 0x21, 0x22, 0x23, 0x24)
TC_CHAT = 0x30


def tc_chat(sender, text, length=None):
    return (cmd(TC_CHAT) + struct.pack(">HH", sender, len(text) if length is None else length)
            + text)


def tc_blockdata(version, x, y, z, material=AIR, dark=0):
    return cmd(TC_BLOCKDATA) + pos16(x, y, z) + block(version, dark, material)


def zframe(content):
    """One zstd frame with content size and checksum, as the server sends."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "content")
        with open(path, "wb") as f:
            f.write(content)
        subprocess.run(["zstd", "-q", "-1", "--check", "-f", path, "-o", path + ".zst"],
                       check=True)
        with open(path + ".zst", "rb") as f:
            return f.read()


def tc_blockdata_compressed(version, x, y, z, material=AIR, dark=0):
    return cmd(TC_BLOCKDATA) + pos16(x, y, z) + zframe(block(version, dark, material))


def tc_playerpos(records):
    return cmd(TC_PLAYERPOS) + b"".join(struct.pack(">H", pid) + v3f100(*p) + v3f100(*s)
                                        for pid, p, s in records)


def tc_playerinfo(records):
    return cmd(TC_PLAYERINFO) + b"".join(struct.pack(">H", pid) + name.ljust(20, b"\0")[:20]
                                         for pid, name in records)


CLIENT = {}
for v in (0, 1):
    CLIENT["blockdata_v%d" % v] = case(v, 2, [rec(tc_blockdata(v, 0, 0, 0, STONE), BLOCKS)])
    CLIENT["every_command_v%d" % v] = case(v, 3, [
        rec(tc_blockdata(v, 0, 0, 0, AIR), BLOCKS),
        rec(cmd(TC_ADDNODE) + pos16(1, 2, 3) + node(v, TORCH)),
        rec(cmd(TC_REMOVENODE) + pos16(1, 2, 3)),
        rec(tc_playerpos([(3, (10, 220, 10), (0, -5, 0)), (4, (0, 0, 0), (1, 0, 0))]),
            reliable=False),
        rec(tc_playerinfo([(3, b"Bo"), (4, b"y" * 20)])),
        rec(cmd(TC_INIT) + bytes([v])),
    ])
    CLIENT["blockdata_overwrite_v%d" % v] = case(v, 2, [
        rec(tc_blockdata(v, 0, -1, 0, STONE, dark=1), BLOCKS),
        rec(tc_blockdata(v, 0, -1, 0, WATER), BLOCKS),
        rec(cmd(TC_ADDNODE) + pos16(0, -16, 0) + node(v, GRASS)),
    ])
CLIENT["players_leave"] = case(1, 2, [
    rec(tc_playerpos([(3, (0, 0, 0), (0, 0, 0)), (4, (10, 0, 0), (0, 0, 0))]), reliable=False),
    rec(tc_playerinfo([(3, b"Bo"), (4, b"Cy")])),
    rec(tc_playerpos([(3, (0, 0, 0), (0, 0, 0))]), reliable=False),
    rec(tc_playerinfo([])),
    rec(tc_playerpos([(4, (0, 0, 0), (0, 0, 0))]), reliable=False),
])
CLIENT["deployed_unsupported"] = case(2, 1, [rec(tc_blockdata(1, 0, 0, 0), BLOCKS)])
CLIENT["blockdata_outside"] = case(1, 1, [rec(tc_blockdata(1, 3000, 0, 0), BLOCKS)])
CLIENT["blockdata_truncated"] = case(1, 1, [rec(tc_blockdata(1, 0, 0, 0)[:-1], BLOCKS)])
CLIENT["addnode_unknown_material"] = case(1, 1, [
    rec(tc_blockdata(1, 0, 0, 0), BLOCKS),
    rec(cmd(TC_ADDNODE) + pos16(0, 0, 0) + node(1, UNKNOWN)),
])
CLIENT["players_beyond_limits"] = case(1, 5, [
    rec(tc_playerpos([(5, (400000, 0, 0), (0, 0, 0)), (6, (0, 0, 0), (0, -20000, 0)),
                      (1, (0, 0, 0), (0, 0, 0))]), reliable=False),
    rec(tc_playerpos([]) + b"\0" * 25, reliable=False),
    rec(tc_playerinfo([(0, b"zero"), (2, b"me")]) + b"\0" * 21),
])
CLIENT["short_messages"] = case(1, 1, [
    rec(b"\x00"), rec(b""), rec(cmd(TC_INIT)), rec(cmd(TC_ADDNODE) + b"\0" * 7),
    rec(cmd(TC_REMOVENODE) + b"\0" * 5), rec(cmd(TC_BLOCKDATA) + b"\0" * 6, BLOCKS),
])
CLIENT["unknown_commands"] = case(1, 1, [rec(cmd(0xFFFF)), rec(cmd(0x0011) + b"\0"),
                                         rec(cmd(0x0030), 2)])
CLIENT["chat"] = case(1, 2, [
    rec(tc_playerinfo([(3, b"Bo")])), rec(tc_chat(3, b"hi")), rec(tc_chat(0, b"from the server")),
    rec(tc_chat(9, "\u017c\u00f3\u0142w".encode())),
])
CLIENT["chat_hostile"] = case(1, 2, [
    rec(tc_chat(3, b"\xff\x1b[2J\xc2\x9b" * 50)), rec(tc_chat(3, b"")), rec(tc_chat(3, b"x" * 401)),
    rec(tc_chat(3, b"abc", 9)), rec(cmd(TC_CHAT) + b"\0\3"),
] + [rec(tc_chat(i, b"flood")) for i in range(40)])
CLIENT["time_passes"] = case(1, 127, [rec(tc_blockdata(1, 0, 0, 0), BLOCKS)] +
                             [rec(tc_playerpos([(3, (0, 0, 0), (0, 0, 0))]),
                                  reliable=False)] * 8)

# The disconnect reason and the login (the client announces both; the
# login's messages count only where the server deployed it).
TC_DISCONNECT = 0x32
TC_LOGIN_CHALLENGE, TC_LOGIN_ACCEPTED = 0x40, 0x42
TS_LOGIN = 0x41
CLIENT["disconnect"] = case(1, 2, [rec(cmd(TC_DISCONNECT) + struct.pack(">H", 22) +
                                       b"Kicked by an operator.")])
CLIENT["disconnect_hostile"] = case(1, 2, [
    rec(cmd(TC_DISCONNECT) + struct.pack(">H", 0)), rec(cmd(TC_DISCONNECT) + b"\0"),
    rec(cmd(TC_DISCONNECT) + struct.pack(">H", 9) + b"abc"),
    rec(cmd(TC_DISCONNECT) + struct.pack(">H", 6) + b"\xff\x1b[2J\x07"),
])
CLIENT["login_undeployed"] = case(1, 2, [
    rec(cmd(TC_LOGIN_CHALLENGE) + b"\x09" * 64), rec(cmd(TC_LOGIN_ACCEPTED) + b"\x01" * 72),
    rec(cmd(TC_LOGIN_CHALLENGE) + b"\0" * 10),
])
SERVER["login_without_accounts"] = case(1, 2, [
    rec(cmd(TS_LOGIN) + b"\x07" * 140), rec(cmd(TS_LOGIN) + b"\0" * 20),
    rec(cmd(TS_LOGIN) + b"\0" * 600), rec(ts_chat(b"/help")), rec(ts_chat(b"/ban Ada x")),
    rec(ts_chat(b"/me waves")), rec(ts_chat(b"/")),
])
# Byte 1's bit 7: the far end deploys compressed blocks.
COMPRESSED = 0x80
for v in (0, 1):
    CLIENT["blockdata_compressed_v%d" % v] = case(v, COMPRESSED | 2, [
        rec(tc_blockdata_compressed(v, 0, 0, 0, STONE), BLOCKS)])
good = tc_blockdata_compressed(1, 0, -1, 0, WATER)
CLIENT["blockdata_compressed_damaged"] = case(1, COMPRESSED | 2, [
    rec(good[:20] + bytes([good[20] ^ 0x10]) + good[21:], BLOCKS),
    rec(good[:-2], BLOCKS), rec(good + b"x", BLOCKS), rec(tc_blockdata(1, 0, -1, 0), BLOCKS),
    rec(good, BLOCKS)])


def write(name, seeds):
    out = os.path.join(HERE, "corpus", name)
    os.makedirs(out, exist_ok=True)
    for seed, data in seeds.items():
        with open(os.path.join(out, seed), "wb") as f:
            f.write(data)


write("server_messages_fuzz", SERVER)
write("client_messages_fuzz", CLIENT)
