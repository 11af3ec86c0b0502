#!/usr/bin/env python3
"""Writes the seed corpus of connection_fuzz: well-formed exchanges and every
malformed datagram the connection must refuse. Run from anywhere."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "connection_fuzz")
PROTO = 0x4F457403


def dg(packet, peer=0, channel=0, proto=PROTO):
    return struct.pack(">IHB", proto, peer, channel) + packet


def rel(seq, inner):
    return bytes([3]) + struct.pack(">H", seq) + inner


def orig(msg):
    return bytes([1]) + msg


def split(seq, count, num, piece):
    return bytes([2]) + struct.pack(">HHH", seq, count, num) + piece


def ctrl(ctype, rest=b""):
    return bytes([0, ctype]) + rest


CONNECT = dg(rel(16, orig(b"")))


def case(side, dtime_tenths, datagrams):
    out = bytes([(dtime_tenths << 1) | side])
    for d in datagrams:
        out += struct.pack(">H", len(d)) + d
    return out


def split_message(size, seq0, split_seq, peer, channel, reliable=True, piece=495):
    data = bytes((i * 7) & 0xFF for i in range(size))
    pieces = [data[i:i + piece] for i in range(0, size, piece)]
    out = []
    for n, p in enumerate(pieces):
        s = split(split_seq, len(pieces), n, p)
        out.append(dg(rel(seq0 + n, s) if reliable else s, peer, channel))
    return out


cases = {
    # Server side: a newcomer, then messages from its assigned id 2.
    "connect": case(0, 0, [CONNECT]),
    "connect_then_message": case(0, 0, [CONNECT, dg(rel(16, orig(b"\xaa\xbb\xcc")), 2, 1)]),
    "connect_then_ack": case(0, 0, [CONNECT, dg(ctrl(0, struct.pack(">H", 16)), 0, 0)]),
    "duplicate_order": case(0, 0, [CONNECT] + [dg(rel(s, orig(bytes([s]))), 2, 0)
                                               for s in (17, 16, 17)]),
    "split_2000": case(0, 0, [CONNECT] + split_message(2000, 16, 16, 2, 1)),
    "split_10001": case(0, 0, [CONNECT] + split_message(10001, 16, 16, 2, 1)),
    "split_unreliable_reordered": case(0, 1, [CONNECT] + list(reversed(
        split_message(1200, 0, 16, 2, 2, reliable=False, piece=498)))),
    "ping_and_timeouts": case(0, 50, [CONNECT, dg(rel(17, ctrl(2)), 2, 0)] * 3),
    # Malformed: each must be refused.
    "wrong_protocol_id": case(0, 0, [dg(rel(16, orig(b"")), proto=0x4F457404)]),
    "short_header": case(0, 0, [struct.pack(">IH", PROTO, 0)]),
    "empty_datagram": case(0, 0, [b""]),
    "channel_3": case(0, 0, [CONNECT, dg(orig(b"x"), 2, 3)]),
    "channel_255": case(0, 0, [dg(orig(b"x"), 0, 255)]),
    "unknown_peer_id": case(0, 0, [CONNECT, dg(orig(b"x"), 9, 0)]),
    "empty_packet": case(0, 0, [CONNECT, dg(b"", 2, 0)]),
    "control_short": case(0, 0, [CONNECT, dg(bytes([0]), 2, 0)]),
    "ack_short": case(0, 0, [CONNECT, dg(ctrl(0, b"\x00"), 2, 0)]),
    "set_peer_id_short": case(0, 0, [CONNECT, dg(ctrl(1, b"\x00"), 2, 0)]),
    "invalid_control_type": case(0, 0, [CONNECT, dg(ctrl(3, b"\x00\x00"), 2, 0),
                                        dg(ctrl(255), 2, 0)]),
    "invalid_packet_type": case(0, 0, [CONNECT, dg(bytes([4]), 2, 0), dg(bytes([255, 1]), 2, 0)]),
    "reliable_short": case(0, 0, [CONNECT, dg(bytes([3, 0]), 2, 0)]),
    "reliable_in_reliable": case(0, 0, [CONNECT, dg(rel(16, rel(17, orig(b"x"))), 2, 0)]),
    "reliable_bad_inner": case(0, 0, [CONNECT, dg(rel(16, bytes([9])), 2, 0),
                                      dg(rel(17, orig(b"next")), 2, 0)]),
    "split_short": case(0, 0, [CONNECT, dg(bytes([2, 0, 16, 0, 2, 0]), 2, 0)]),
    "split_count_zero": case(0, 0, [CONNECT, dg(split(16, 0, 0, b"abc"), 2, 0)]),
    "split_num_not_below_count": case(0, 0, [CONNECT, dg(split(16, 3, 3, b"abc"), 2, 0),
                                             dg(split(17, 3, 65535, b"abc"), 2, 0)]),
    "split_count_changes": case(0, 0, [CONNECT, dg(split(16, 2, 0, b"ab"), 2, 0),
                                       dg(split(16, 9, 5, b"cd"), 2, 0),
                                       dg(split(16, 1, 1, b"cd"), 2, 0)]),
    "split_huge_announced": case(0, 0, [CONNECT, dg(split(16, 65535, 0, bytes(495)), 2, 0),
                                        dg(rel(16, split(17, 200, 0, bytes(495))), 2, 0)]),
    "split_flood": case(0, 0, [CONNECT] + [dg(split(s, 17, 0, bytes(495)), 2, s % 3)
                                           for s in range(40)]),
    "split_flood_reliable": case(0, 0, [CONNECT] + [dg(rel(16 + s, split(s, 17, 0, bytes(100))), 2, 0)
                                                    for s in range(40)]),
    "future_reliables": case(0, 0, [CONNECT] + [dg(rel(16 + 1000 * s, orig(b"f")), 2, 1)
                                                for s in range(1, 40)]),
    "seqnum_wrap": case(0, 0, [CONNECT, dg(rel(65535, orig(b"a")), 2, 0),
                               dg(rel(0, orig(b"b")), 2, 0), dg(rel(32784, orig(b"c")), 2, 0)]),
    "peer_id_new_twice": case(0, 0, [CONNECT, CONNECT, dg(orig(b"x"), 0, 0)]),
    "ack_unknown": case(0, 0, [CONNECT, dg(ctrl(0, b"\x12\x34"), 2, 0)]),
    # Client side: the sender is the server.
    "client_set_peer_id": case(1, 0, [dg(rel(16, ctrl(1, b"\x00\x02")), 1, 0),
                                      dg(rel(17, ctrl(1, b"\x00\x03")), 1, 0),
                                      dg(ctrl(0, b"\x00\x10"), 1, 0)]),
    "client_block_data": case(1, 0, [dg(rel(16, ctrl(1, b"\x00\x02")), 1, 0)]
                              + split_message(8201, 16, 16, 1, 1)),
    "client_server_silent": case(1, 100, [dg(ctrl(2), 1, 0)] * 3),
    "client_assumed_new": case(1, 0, [dg(orig(b"hello"), 0, 2)]),
}

os.makedirs(OUT, exist_ok=True)
for name, data in cases.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
print("wrote %d inputs to %s" % (len(cases), OUT))
