"""The packs compared on the kernel: the example pack and packs of the kinds
the end-to-end suite burns, built with the real pack tool."""

import os
import subprocess

ROM = ("[rom]\nrom_type = 0\nprocess_type = 0\ndevice_id = 52\noem_id = 0\nrom_version = %s\n"
       "match_id = 2\nmid_version = %d\nsw_protect = 0\nscramble_key = 29\n")
PART = ("\n[partition.%d]\nkind = flash\nid = %d\nversion = 52.0.6.0\nprocess_type = 0\n"
        "data_type = 0\nfile = %s\n")

# name: (ROM version, MID version, [(partition id, payload size)])
RECIPES = {
    "kernel-only": ("52.0.6.0", 0, [(1, 70001)]),
    "kernel-and-rootfs": ("52.0.6.0", 0, [(1, 200000), (2, 655360 + 17)]),
    # The installed ROM version: the check says so (-86), and the bare file
    # mode burns it all the same.
    "installed-version": ("52.0.5.210", 0, [(1, 4096), (2, 3001)]),
    # A payload as large as its partition's region.
    "fills-region": ("52.0.6.0", 0, [(1, 0x180000)]),
    # A new MID version: the check writes MID_VERSION and SW_protect.
    "new-mid-version": ("52.0.6.0", 1, [(1, 3001)]),
}


def payload(size, seed):
    """The e2e suite's payload bytes: xorshift32 from the seed."""
    out = bytearray(size)
    x = (seed * 2654435761 + 1) & 0xFFFFFFFF
    for i in range(size):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x & 0xFF
    return bytes(out)


def _build(rompack, manifest, out):
    r = subprocess.run([rompack, "build", manifest, "-o", out], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise RuntimeError("rompack build %s: %s" % (manifest, r.stdout))


def build_packs(rompack, examples, folder, names=None):
    """{name: pack path}: "example" and the recipes (or those named)."""
    os.makedirs(folder, exist_ok=True)
    packs = {}
    if names is None or "example" in names:
        packs["example"] = os.path.join(folder, "example.rom")
        _build(rompack, os.path.join(examples, "example.ini"), packs["example"])
    for name, (version, mid, parts) in RECIPES.items():
        if names is not None and name not in names:
            continue
        d = os.path.join(folder, name + ".d")
        os.makedirs(d, exist_ok=True)
        text = ROM % (version, mid)
        for k, (pid, size) in enumerate(parts, start=1):
            with open(os.path.join(d, "part%d.bin" % k), "wb") as f:
                f.write(payload(size, pid * 7 + k))
            text += PART % (k, pid, "part%d.bin" % k)
        with open(os.path.join(d, "manifest.ini"), "w") as f:
            f.write(text)
        packs[name] = os.path.join(folder, name + ".rom")
        _build(rompack, os.path.join(d, "manifest.ini"), packs[name])
    return packs
