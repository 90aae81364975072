#!/usr/bin/env python3
"""Writes small seed archives for the ZIP reader's fuzz target: one per compression method,
ZIP64, data descriptors, encryption, links and unusual names; with --deflate64, raw Deflate64
streams for the inflater's target instead. Usage: make_zip_seeds.py [--deflate64] FOLDER"""
import lzma
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

CONTENT = (b"plugin bundle Contents x86_64-win preset oscillator " * 40) + bytes(range(256)) * 4


def raw_zip(entries, zip64=False):
    """entries: (name, method, data, compressed, flags, external attributes)"""
    out = bytearray()
    central = bytearray()
    for name, method, data, compressed, flags, attributes in entries:
        crc = zlib.crc32(data)
        offset = len(out)
        extra = struct.pack("<HHQQ", 1, 16, len(data), len(compressed)) if zip64 else b""
        sizes = (0xFFFFFFFF, 0xFFFFFFFF) if zip64 else (len(compressed), len(data))
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, flags, method, 0, 0x5821, crc, *sizes, len(name), len(extra))
        out += name + extra + compressed
        cextra = struct.pack("<HHQQQ", 1, 24, len(data), len(compressed), offset) if zip64 else b""
        coffset = 0xFFFFFFFF if zip64 else offset
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x033F, 45, flags, method, 0, 0x5821, crc, *sizes,
                               len(name), len(cextra), 0, 0, 0, attributes, coffset)
        central += name + cextra
    directory_offset = len(out)
    out += central
    count = len(entries)
    if zip64:
        record = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(central), directory_offset)
        out += struct.pack("<IIQI", 0x07064B50, 0, record, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), directory_offset, 0)
    return bytes(out)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    regular = 0o100644 << 16
    deflated = zlib.compressobj(6, zlib.DEFLATED, -15)
    deflate = deflated.compress(CONTENT) + deflated.flush()
    zstd = subprocess.run(["zstd", "-q", "-c"], input=CONTENT, capture_output=True, check=True).stdout
    seeds = {
        "xz.zip": raw_zip([(b"a.bin", 95, CONTENT, lzma.compress(CONTENT, format=lzma.FORMAT_XZ), 0x800, regular)]),
        "zstd.zip": raw_zip([(b"a.bin", 93, CONTENT, zstd, 0x800, regular)]),
        "zip64.zip": raw_zip([(b"dir/", 0, b"", b"", 0x800, 0o40755 << 16),
                              (b"dir/a.dll", 8, CONTENT, deflate, 0x800, regular)], zip64=True),
        "names.zip": raw_zip([(b"../evil.dll", 0, b"x", b"x", 0x800, regular),
                              (b"C:\\x.dll", 0, b"x", b"x", 0, regular),
                              (b"nul\x00.dll", 0, b"x", b"x", 0x800, regular),
                              (b"Caf\x82.dll", 0, b"x", b"x", 0, regular),
                              (b"link.dll", 0, b"x.dll", b"x.dll", 0x800, 0o120777 << 16)]),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    for label, method in [("stored", zipfile.ZIP_STORED), ("deflate", zipfile.ZIP_DEFLATED),
                          ("bzip2", zipfile.ZIP_BZIP2), ("lzma", zipfile.ZIP_LZMA)]:
        with zipfile.ZipFile(os.path.join(folder, "python-" + label + ".zip"), "w", method) as z:
            z.writestr("Synth.vst3/Contents/x86_64-win/Synth.vst3", CONTENT)
            z.writestr("Readme.txt", b"read me")
    with open(os.path.join(folder, "descriptor.zip"), "wb") as raw:
        # A stream that cannot seek makes zipfile write data descriptors.
        class Unseekable:
            def __init__(self, f): self.f = f
            def write(self, b): return self.f.write(b)
            def flush(self): self.f.flush()
        with zipfile.ZipFile(Unseekable(raw), "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("a.bin", CONTENT)

    work = tempfile.mkdtemp()
    try:
        with open(os.path.join(work, "content.bin"), "wb") as f:
            f.write(CONTENT)
        for label, options in [("deflate64", ["-mm=Deflate64"]), ("7z-lzma", ["-mm=LZMA"]),
                               ("7z-bzip2", ["-mm=BZip2"]), ("aes", ["-pSecret", "-mem=AES256"]),
                               ("ppmd", ["-mm=PPMd"])]:
            subprocess.run(["7zz", "a", "-tzip", *options, os.path.join(os.path.abspath(folder), label + ".zip"),
                            "content.bin"], cwd=work, check=True, capture_output=True)
        os.symlink("content.bin", os.path.join(work, "link.bin"))
        subprocess.run(["zip", "-q", "-y", os.path.join(os.path.abspath(folder), "symlink.zip"), "content.bin",
                        "link.bin"], cwd=work, check=True)
    finally:
        shutil.rmtree(work)


def deflate64_streams(folder):
    """Raw streams taken out of 7-Zip's Deflate64 archives, behind the two bytes that choose
    the piece sizes of the fuzz target."""
    os.makedirs(folder, exist_ok=True)
    work = tempfile.mkdtemp()
    try:
        samples = {"text": CONTENT, "runs": b"a" * 70000 + CONTENT, "far": CONTENT * 30}
        for label, data in samples.items():
            with open(os.path.join(work, "content.bin"), "wb") as f:
                f.write(data)
            archive = os.path.join(work, label + ".zip")
            subprocess.run(["7zz", "a", "-tzip", "-mm=Deflate64", archive, "content.bin"], cwd=work, check=True,
                           capture_output=True)
            with zipfile.ZipFile(archive) as z:
                info = z.infolist()[0]
            raw = open(archive, "rb").read()
            name_len, extra_len = struct.unpack("<HH", raw[info.header_offset + 26:info.header_offset + 30])
            start = info.header_offset + 30 + name_len + extra_len
            with open(os.path.join(folder, label + ".d64"), "wb") as f:
                f.write(bytes([7, 3]) + raw[start:start + info.compress_size])
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    if sys.argv[1] == "--deflate64":
        deflate64_streams(sys.argv[2])
    else:
        main(sys.argv[1])
