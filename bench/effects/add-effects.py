#!/usr/bin/env python3
"""Writes a copy of a PSD document with a drop shadow and a stroke on every
layer: an object-based effects block ("lfx2") appended to each layer
record's tagged blocks, the lengths around them fixed up. The effects
benchmark row of bench/RESULTS.md flattens the copy beside the original.

    bench/effects/add-effects.py IN.psd OUT.psd
"""
import struct
import sys


def key(k):
    k = k.encode()
    return struct.pack(">I", 0) + k if len(k) == 4 else struct.pack(">I", len(k)) + k


def unicode(text):
    return struct.pack(">I", len(text) + 1) + text.encode("utf-16-be") + b"\0\0"


def descriptor(cls, items):
    out = unicode("") + key(cls) + struct.pack(">I", len(items))
    for k, v in items:
        out += key(k) + v
    return out


def untf(unit, value):
    return b"UntF" + unit.encode() + struct.pack(">d", value)


def enum(kind, value):
    return b"enum" + key(kind) + key(value)


def boolean(v):
    return b"bool" + bytes([1 if v else 0])


def color(r, g, b):
    return b"Objc" + descriptor("RGBC", [("Rd  ", b"doub" + struct.pack(">d", r)),
                                         ("Grn ", b"doub" + struct.pack(">d", g)),
                                         ("Bl  ", b"doub" + struct.pack(">d", b))])


def effects_block():
    shadow = descriptor("DrSh", [
        ("enab", boolean(True)), ("present", boolean(True)), ("Md  ", enum("BlnM", "Mltp")),
        ("Clr ", color(0, 0, 0)), ("Opct", untf("#Prc", 75)), ("uglg", boolean(False)),
        ("lagl", untf("#Ang", 120)), ("Dstn", untf("#Pxl", 12)), ("Ckmt", untf("#Pxl", 0)),
        ("blur", untf("#Pxl", 16)), ("layerConceals", boolean(True))])
    stroke = descriptor("FrFX", [
        ("enab", boolean(True)), ("present", boolean(True)), ("Styl", enum("FStl", "OutF")),
        ("PntT", enum("FrFl", "SClr")), ("Md  ", enum("BlnM", "Nrml")), ("Opct", untf("#Prc", 100)),
        ("Sz  ", untf("#Pxl", 4)), ("Clr ", color(255, 255, 255))])
    root = descriptor("null", [("Scl ", untf("#Prc", 100)), ("masterFXSwitch", boolean(True)),
                               ("DrSh", b"Objc" + shadow), ("FrFX", b"Objc" + stroke)])
    data = struct.pack(">II", 0, 16) + root
    data += b"\0" * (-len(data) % 4)
    return b"8BIMlfx2" + struct.pack(">I", len(data)) + data


def main(src, dst):
    d = bytearray(open(src, "rb").read())
    if d[:4] != b"8BPS" or struct.unpack(">H", d[4:6])[0] != 1:
        sys.exit("add-effects: %s: not a PSD (version 1) document" % src)
    pos = 26
    pos += 4 + struct.unpack(">I", d[pos:pos + 4])[0]  # colour mode data
    pos += 4 + struct.unpack(">I", d[pos:pos + 4])[0]  # image resources
    section_at = pos
    section_end = pos + 4 + struct.unpack(">I", d[pos:pos + 4])[0]
    info_at = pos + 4
    info_end = info_at + 4 + struct.unpack(">I", d[info_at:info_at + 4])[0]
    count = abs(struct.unpack(">h", d[info_at + 4:info_at + 6])[0])
    block = effects_block()
    out = bytearray(d[:info_at + 6])
    p = info_at + 6
    for _ in range(count):
        channels = struct.unpack(">H", d[p + 16:p + 18])[0]
        fixed = 16 + 2 + 6 * channels + 12
        extra = struct.unpack(">I", d[p + fixed:p + fixed + 4])[0]
        out += d[p:p + fixed] + struct.pack(">I", extra + len(block))
        out += d[p + fixed + 4:p + fixed + 4 + extra] + block
        p += fixed + 4 + extra
    added = len(out) - p
    out += d[p:info_end]
    info_length = info_end - info_at - 4 + added
    pad = -info_length % 4
    out += b"\0" * pad
    out += d[info_end:section_end]
    struct.pack_into(">I", out, info_at, info_length + pad)
    struct.pack_into(">I", out, section_at, section_end - section_at - 4 + added + pad)
    out += d[section_end:]
    open(dst, "wb").write(out)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
