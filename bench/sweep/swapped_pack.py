#!/usr/bin/env python3
"""The swapped 3-and-4 layout pack of the sweep and layout tests, in a folder:
a kernel of 3001 bytes and a root file system of 4096 (the tests' default
pack), a layout part that swaps partitions 3 and 4 in place, and the device
it upgrades (the default one with payloads in mtd3 and mtd4).

    swapped_pack.py DIR   (then: rompack build DIR/manifest.ini -o PACK,
                           devsim sweep PACK --profile DIR/device.ini)
"""
import os
import sys

# The payload bytes of the e2e suite, the one generator the kernel packs use too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "scripts", "realkernel"))
from packs import payload  # noqa: E402

SWAPPED = ("[mtd]\nmtd0 = 0x90000000,0x90020000\nmtd1 = 0x90020000,0x901a0000\n"
           "mtd2 = 0x901a0000,0x905a0000\nmtd3 = 0x90620000,0x90630000\n"
           "mtd4 = 0x905a0000,0x90620000\nmtd5 = 0x90630000,0x906b0000\n"
           "mtd6 = 0x906b0000,0x907b0000\nmtd7 = 0x907b0000,0x907d0000\n"
           "mtd8 = 0x907d0000,0x907f0000\nmtd9 = 0x907f0000,0x90800000\n")


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    parts = [("flash", 1, payload(3001, 1)), ("flash", 2, payload(4096, 2)),
             ("layout", 255, SWAPPED.encode())]
    manifest = ("[rom]\nrom_type = 0\nprocess_type = 0\ndevice_id = 52\noem_id = 0\n"
                "rom_version = 52.0.6.0\nmatch_id = 2\nmid_version = 0\nsw_protect = 0\n"
                "scramble_key = 29\n")
    for k, (kind, pid, content) in enumerate(parts, 1):
        name = f"part{k}.bin"
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)
        manifest += (f"\n[partition.{k}]\nkind = {kind}\nid = {pid}\nversion = 52.0.6.0\n"
                     f"process_type = 0\ndata_type = 0\nfile = {name}\n")
    with open(os.path.join(folder, "manifest.ini"), "w") as f:
        f.write(manifest)
    for name, size, seed in (("mtd3.img", 65536, 33), ("mtd4.img", 524288, 44)):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(payload(size, seed))
    with open(os.path.join(folder, "device.ini"), "w") as f:
        f.write("[flash]\nmtd3_image = mtd3.img\nmtd4_image = mtd4.img\n")


if __name__ == "__main__":
    main()
