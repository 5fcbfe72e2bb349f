#!/usr/bin/env python3
"""Regenerates the example's payload files: deterministic stand-ins for a
kernel and a root file system (a marker text, then bytes of a fixed linear
congruential sequence). They are not firmware; they only give the pack
realistic sizes and contents that no two runs make differently."""
import pathlib

HERE = pathlib.Path(__file__).resolve().parent


def payload(marker: bytes, size: int, seed: int) -> bytes:
    out = bytearray(marker)
    x = seed
    while len(out) < size:
        x = (1103515245 * x + 12345) & 0x7FFFFFFF
        out.append((x >> 16) & 0xFF)
    return bytes(out[:size])


# 3001 bytes: not a whole number of words, so the pack pads after it.
(HERE / "kernel.bin").write_bytes(payload(b"example kernel image 52.0.6.0\n", 3001, 1))
(HERE / "rootfs.bin").write_bytes(payload(b"example root file system 52.0.6.0\n", 4096, 2))

# The old firmware of a device with 52.0.5.210 installed (installed.ini): the
# first bytes of each partition that holds something, so that a power cut in
# the middle of a burn leaves a partition that is neither the old nor the new.
INSTALLED = HERE / "installed"
INSTALLED.mkdir(exist_ok=True)
for index, name, size in [(0, "boot loader 52.0.1.2", 2048), (1, "kernel image 52.0.5.210", 2900),
                          (2, "root file system 52.0.5.210", 4000),
                          (3, "boot environment", 1024), (4, "configuration", 2048),
                          (5, "basic applications 52.0.5.210", 2048),
                          (6, "applications 52.0.5.210", 2048), (7, "factory data", 512)]:
    marker = f"installed {name}\n".encode()
    (INSTALLED / f"mtd{index}.img").write_bytes(payload(marker, size, 100 + index))
