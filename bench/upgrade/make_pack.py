#!/usr/bin/env python3
"""The benchmarks' 8 MiB pack: kernel, root file system, basic applications,
applications and the reserved partition filled whole, the rest an ignored
file payload. Writes the payloads and manifest.ini into the folder given."""
import os, random, sys
d = sys.argv[1]
rnd = random.Random(8)
parts = [(1, 0x180000), (2, 0x400000), (5, 0x80000), (6, 0x100000), (9, 0x10000)]
headers = 140 + 44 * (len(parts) + 1)
rest = 8 * 1024 * 1024 - headers - sum(s for _, s in parts)
m = ["[rom]", "rom_type = 0", "process_type = 0", "device_id = 52", "oem_id = 0",
     "rom_version = 52.0.6.0", "match_id = 2", "mid_version = 0", "sw_protect = 0",
     "scramble_key = 29", ""]
k = 0
for pid, size in parts + [(256, rest)]:
    k += 1
    name = f"p{k}.bin"
    with open(os.path.join(d, name), "wb") as f:
        f.write(rnd.randbytes(size))
    kind = "flash" if pid < 10 else "other"
    m += [f"[partition.{k}]", f"kind = {kind}", f"id = {pid}", "version = 52.0.6.0",
          "process_type = 0", "data_type = 0", f"file = {name}", ""]
open(os.path.join(d, "manifest.ini"), "w").write("\n".join(m))
