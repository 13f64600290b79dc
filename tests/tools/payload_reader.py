#!/usr/bin/env python3
# A second reader of installers, written from the format text alone (the top comment of
# payload/payload.h and the mark's description in payload/installer_mark.h), sharing no code
# with the tool or the runtime. It finds the mark and the payload, recomputes every sum the
# installer carries and checks each against the stored one: the runtime check and the
# runtime part's SHA-256, the payload's byte sum, the metadata sum, the signature
# (Ed25519ph), the index checksums and the CRC-32 of every file, pack and piece.
#
# The values of the payload's rows come from `tabula dump` of the payload's bytes cut out of
# the installer (the datafile format is documented apart, in docs/datafile-format.md); every
# sum is computed here.
#
#   payload_reader.py INSTALLER TABULA
#
# Prints one line per sum checked and exits 0 when all hold; else prints what differs and
# exits 1.
import hashlib
import json
import struct
import subprocess
import sys
import tempfile
import zlib

MAGIC = b"\x89VESSEL-MARK\r\n\x1a\n"
MARK_SIZE = 256
FILLED, SIGNED, TRUSTED, PENDING = 1, 2, 4, 8
PIECE_SIZE = 1 << 20

failures = []


def check(what, ok):
    print(("ok    " if ok else "WRONG ") + what)
    if not ok:
        failures.append(what)


# --- the runtime check: four lanes of rotl((h ^ w) * K, 29) over little-endian words ---
K = 0x9E3779B97F4A7C15
M64 = (1 << 64) - 1


def step(h, w):
    x = ((h ^ w) * K) & M64
    return ((x << 29) | (x >> 35)) & M64


def runtime_check(data):
    lanes = [1, 2, 3, 4]
    whole = len(data) // 32 * 32
    words = struct.unpack("<%dQ" % (whole // 8), data[:whole])
    for i, w in enumerate(words):
        lanes[i & 3] = step(lanes[i & 3], w)
    rest = data[whole:]
    for i in range(0, len(rest), 8):
        word = rest[i:i + 8].ljust(8, b"\0")
        lanes[i // 8] = step(lanes[i // 8], struct.unpack("<Q", word)[0])
    h = 0
    for lane in lanes:
        h = step(h, lane)
    return step(h, len(data))


# --- Ed25519ph verification (RFC 8032, section 5.1: phflag 1, empty context) ---
P = 2**255 - 19
Q = 2**252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)


def add(p1, p2):
    a = (p1[1] - p1[0]) * (p2[1] - p2[0]) % P
    b = (p1[1] + p1[0]) * (p2[1] + p2[0]) % P
    c = 2 * p1[3] * p2[3] * D % P
    d = 2 * p1[2] * p2[2] % P
    e, f, g, h = b - a, d - c, d + c, b + a
    return (e * f % P, g * h % P, f * g % P, e * h % P)


def mul(s, point):
    result = (0, 1, 1, 0)
    while s > 0:
        if s & 1:
            result = add(result, point)
        point = add(point, point)
        s >>= 1
    return result


def recover_x(y, sign):
    if y >= P:
        return None
    x2 = (y * y - 1) * pow(D * y * y + 1, P - 2, P) % P
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P != 0:
        x = x * SQRT_M1 % P
    if (x * x - x2) % P != 0:
        return None
    return P - x if (x & 1) != sign else x


def decompress(s):
    y = int.from_bytes(s, "little")
    sign, y = y >> 255, y & ((1 << 255) - 1)
    x = recover_x(y, sign)
    return None if x is None else (x, y, 1, x * y % P)


def same_point(p1, p2):
    return (p1[0] * p2[2] - p2[0] * p1[2]) % P == 0 and (p1[1] * p2[2] - p2[1] * p1[2]) % P == 0


def verify_ed25519ph(public, message, signature):
    gy = 4 * pow(5, P - 2, P) % P
    gx = recover_x(gy, 0)
    base = (gx, gy, 1, gx * gy % P)
    a, r = decompress(public), decompress(signature[:32])
    s = int.from_bytes(signature[32:], "little")
    if a is None or r is None or s >= Q:
        return False
    dom2 = b"SigEd25519 no Ed25519 collisions" + bytes([1, 0])
    prehash = hashlib.sha512(message).digest()
    k = int.from_bytes(hashlib.sha512(dom2 + signature[:32] + public + prehash).digest(),
                       "little") % Q
    return same_point(mul(s, base), add(r, mul(k, a)))


# --- the metadata sum ---
def u64(n):
    return struct.pack("<Q", n & M64)


def fields(description):
    """Splits a view description into (name, type, subview description) at top-level commas."""
    out, depth, start = [], 0, 0
    for i, c in enumerate(description + ","):
        if c == "[":
            depth += 1
        elif c == "]":
            depth -= 1
        elif c == "," and depth == 0:
            field = description[start:i]
            start = i + 1
            if "[" in field:
                out.append((field[:field.index("[")], "V", field[field.index("[") + 1:-1]))
            else:
                name, kind = field.split(":")
                out.append((name, kind, None))
    return out


def byte_value(v):
    return bytes.fromhex(v["hex"]) if isinstance(v, dict) else v.encode()


def hash_view(h, description, rows):
    text = description.encode()
    h.update(u64(len(text)) + text + u64(len(rows)))
    columns = fields(description)
    for row in rows:
        for (name, kind, sub), value in zip(columns, row):
            if kind == "V":
                hash_view(h, sub, value)
            elif kind == "B":
                h.update(u64(len(byte_value(value))))
            elif kind == "I":
                h.update(u64(4) + u64(value & 0xFFFFFFFF))
            elif kind == "L":
                h.update(u64(8) + u64(value))
            elif kind == "S":
                text = value.encode() + b"\0"
                h.update(u64(len(text)) + text)
            else:
                raise SystemExit("no rule for a column of type " + kind)


# --- the payload's rows ---
def crc_of_line(*values):
    return "\0".join(str(v) for v in values) + "\n"


def unpack_rows(description, rows):
    names = [f[0] for f in fields(description)]
    return [dict(zip(names, row)) for row in rows]


def stored_bytes(row):
    contents = byte_value(row["contents"])
    if row["size"] != len(contents):
        return zlib.decompress(contents)
    return contents


def main():
    installer, tool = sys.argv[1], sys.argv[2]
    data = open(installer, "rb").read()
    at = data.find(MAGIC)
    check("one mark in the file", at >= 0 and data.find(MAGIC, at + 1) < 0)
    mark = data[at:at + MARK_SIZE]
    version, flags = struct.unpack_from("<II", mark, 16)
    mark_offset, offset, length, sig_length = struct.unpack_from("<QQQQ", mark, 24)
    runtime_sum, meta_sum = mark[56:88], mark[88:120]
    trust_key = mark[152:184]
    check("layout 2, filled in, no update pending",
          version == 2 and flags & FILLED and not flags & PENDING)
    check("the mark names its own offset", mark_offset == at)
    end = offset + length
    check("the file ends after the payload and its signature block",
          len(data) == end + sig_length and sig_length == (96 if flags & SIGNED else 0))

    (stored_check,) = struct.unpack_from("<Q", mark, 184)
    runtime = bytearray(data[:offset])
    runtime[at + 184:at + 192] = bytes(8)
    check("runtime check", runtime_check(bytes(runtime)) == stored_check)
    runtime[at:at + MARK_SIZE] = bytes(MARK_SIZE)
    check("runtime part SHA-256", hashlib.sha256(runtime).digest() == runtime_sum)
    payload = data[offset:end]
    check("payload SHA-256", hashlib.sha256(payload).digest() == mark[192:224])
    check("the payload's header names its length",
          payload[3] == 0 and struct.unpack(">I", payload[4:8])[0] == length)

    if flags & SIGNED:
        public, signature = data[end:end + 32], data[end + 32:end + 96]
        check("signature (Ed25519ph over the bytes before the signature block)",
              verify_ed25519ph(public, data[:end], signature))
        if flags & TRUSTED:
            check("signed with the trusted key", public == trust_key)

    with tempfile.NamedTemporaryFile(suffix=".df") as copy:
        copy.write(payload)
        copy.flush()
        dump = json.loads(subprocess.check_output([tool, "dump", copy.name]))
    top = fields(dump["description"])
    h = hashlib.sha256()
    hash_view(h, dump["description"], [[dump["views"][name] for name, _, _ in top]])
    check("metadata sum", h.digest() == meta_sum)

    subs = {name: sub for name, _, sub in top}
    (head,) = unpack_rows(subs["payload"], dump["views"]["payload"])
    dirs = unpack_rows(subs["dirs"], dump["views"]["dirs"])
    files_desc = dict((n, s) for n, _, s in fields(subs["dirs"]))["files"]
    packs = unpack_rows(subs["packs"], dump["views"]["packs"])
    pieces = unpack_rows(subs["pieces"], dump["views"]["pieces"])
    for kind, rows in (("pack", packs), ("piece", pieces)):
        for i, row in enumerate(rows):
            check("%s %d CRC-32" % (kind, i), zlib.crc32(stored_bytes(row)) == row["crc"])

    line = crc_of_line(head["format"], head["store"], head["tcllib"])
    paths, rows_by_path = [], {}
    for i, d in enumerate(dirs):
        line += crc_of_line(d["name"], d["parent"], d["mtime"], d["sum"], d["mode"])
        path = "" if i == 0 else (paths[d["parent"]] + "/" if d["parent"] else "") + d["name"]
        paths.append(path)
        files = unpack_rows(files_desc, d["files"])
        text = "".join(crc_of_line(*(f[c] for c in (
            "name", "size", "mtime", "exec", "crc", "mode", "link", "same", "hard", "pack",
            "offset", "piece"))) for f in files)
        check("index sum of dir '%s'" % path, zlib.crc32(text.encode()) == d["sum"])
        for f in files:
            rows_by_path[(path + "/" if path else "") + f["name"]] = f
    check("index sum of the payload", zlib.crc32(line.encode()) == head["sum"])

    for path, f in rows_by_path.items():
        if f["link"]:
            check("link %s holds no bytes" % path, f["size"] == 0 and f["crc"] == 0 and
                  byte_value(f["contents"]) == b"")
            continue
        holder = f
        if f["same"] or f["hard"]:
            holder = rows_by_path[f["same"] or f["hard"]]
        if holder["pack"]:
            pack = stored_bytes(packs[holder["pack"] - 1])
            content = pack[holder["offset"]:holder["offset"] + holder["size"]]
        elif holder["piece"]:
            count = (holder["size"] + PIECE_SIZE - 1) // PIECE_SIZE
            first = holder["piece"] - 1
            content = b"".join(stored_bytes(p) for p in pieces[first:first + count])
        else:
            content = stored_bytes(holder)
        check("file %s CRC-32" % path, len(content) == f["size"] and zlib.crc32(content) == f["crc"])

    if failures:
        print("%d sums do not hold" % len(failures))
        sys.exit(1)


main()
