"""Debian's own kernels for the VMs, fetched once with apt-get download into a
cache folder and unpacked there with dpkg-deb -x; nothing is installed on the
host. Each architecture keeps its own package lists in the cache, so that the
mipsel packages are found without adding an architecture to the host."""

import lzma
import os
import shutil
import struct
import subprocess
from dataclasses import dataclass


@dataclass(frozen=True)
class Arch:
    name: str  # the project's name for it: x86_64 or mipsel
    deb: str  # Debian's architecture
    kernel_meta: str  # the package that depends on the current kernel
    qemu: str
    machine: list  # qemu's machine options
    console: str  # the serial console's name in the guest
    extra_packages: tuple  # further packages unpacked beside the kernel
    # PCI slots that have an interrupt line (empty: let qemu place the
    # drives). The Malta board routes interrupts to a few slots only; a drive
    # elsewhere fails its probe, and the drives are put on those slots'
    # functions instead.
    irq_slots: tuple = ()


X86_64 = Arch("x86_64", "amd64", "linux-image-amd64", "qemu-system-x86_64",
              ["-cpu", "max"], "ttyS0", ("busybox-static",))
MIPSEL = Arch("mipsel", "mipsel", "linux-image-4kc-malta", "qemu-system-mipsel",
              ["-M", "malta", "-cpu", "24Kf"], "ttyS0", ("busybox-static",),
              (0x12, 0x13, 0x14, 0x15))
ARCHES = {a.name: a for a in (X86_64, MIPSEL)}

# The modules the VM needs, by name; their dependencies come from each
# module's own .modinfo.
WANTED_MODULES = ("virtio_pci", "virtio_blk", "mtd", "block2mtd", "cuse")


class FetchError(Exception):
    pass


def _apt(arch, cache, *args):
    lists = os.path.join(cache, "lists")
    archives = os.path.join(cache, "apt")
    os.makedirs(os.path.join(lists, "partial"), exist_ok=True)
    os.makedirs(os.path.join(archives, "archives", "partial"), exist_ok=True)
    cmd = ["apt-get", "-q", "-o", "Dir::State::Lists=" + lists, "-o", "Dir::Cache=" + archives,
           "-o", "APT::Architectures::=" + arch.deb, "-o", "APT::Architecture=" + arch.deb,
           "-o", "Debug::NoLocking=1"]
    return cmd + list(args)


def _run(cmd, cwd=None):
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise FetchError("%s failed: %s" % (" ".join(cmd[:1] + cmd[-2:]), r.stdout.strip()[-400:]))
    return r.stdout


def _depends(arch, cache, package):
    """The first dependency of a meta package (the versioned kernel)."""
    out = _run(["apt-cache"] + _apt(arch, cache)[2:] + ["depends", package])
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Depends:"):
            return line.split()[1]
    raise FetchError("no dependency of %s for %s" % (package, arch.deb))


def fetch(arch, cache_root):
    """Unpacks the architecture's kernel (and its extra packages) under
    cache_root/ARCH/root once; returns that folder."""
    cache = os.path.join(cache_root, arch.name)
    root = os.path.join(cache, "root")
    done = os.path.join(cache, "unpacked")
    if os.path.exists(done):
        return root
    _run(_apt(arch, cache, "update"))
    kernel = _depends(arch, cache, arch.kernel_meta)
    debs = os.path.join(cache, "debs")
    os.makedirs(debs, exist_ok=True)
    for f in os.listdir(debs):
        os.unlink(os.path.join(debs, f))
    _run(_apt(arch, cache, "download", kernel, *arch.extra_packages), cwd=debs)
    os.makedirs(root, exist_ok=True)
    for f in sorted(os.listdir(debs)):
        _run(["dpkg-deb", "-x", os.path.join(debs, f), root])
        os.unlink(os.path.join(debs, f))  # the unpacked tree is what is kept
    _prune(root)
    for f in ("lists", "apt", "debs"):  # fetched again only with a new cache
        shutil.rmtree(os.path.join(cache, f), ignore_errors=True)
    open(done, "w").close()
    return root


def _prune(root):
    """Keeps of the unpacked packages what the VM takes: the kernel, the
    modules it loads, busybox (some 20 MB of the 400 MB unpacked)."""
    keep = set(modules_in_order(root))
    keep.add(os.path.join(root, "bin", "busybox"))
    for folder, _, files in os.walk(root, topdown=False):
        for f in files:
            path = os.path.join(folder, f)
            if path not in keep and not (os.path.basename(folder) == "boot" and
                                         f.startswith("vmlinuz")):
                os.unlink(path)
        if not os.listdir(folder) and folder != root:
            os.rmdir(folder)


def kernel_release(root):
    return sorted(os.listdir(os.path.join(root, "lib", "modules")))[-1]


def kernel_image(arch, root, cache_root):
    """The kernel qemu is given. x86-64: the vmlinux inside vmlinuz (its xz
    stream unpacked), which boots at once through its PVH entry; MIPS: the
    ELF as Debian ships it."""
    boot = os.path.join(root, "boot")
    vmlinuz = os.path.join(boot, [f for f in os.listdir(boot) if f.startswith("vmlinuz")][0])
    if arch is not X86_64:
        return vmlinuz
    out = os.path.join(cache_root, arch.name, "vmlinux")
    if not os.path.exists(out):
        data = open(vmlinuz, "rb").read()
        at = data.find(b"\xfd7zXZ\x00")
        if at < 0:
            raise FetchError("no xz stream in " + vmlinuz)
        d = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
        # The bzImage ends its stream with a size word that xz sees as
        # trailing garbage: the decompressor stops at the stream's end.
        elf = d.decompress(data[at:])
        with open(out + ".new", "wb") as f:
            f.write(elf)
        os.rename(out + ".new", out)
    return out


def _modinfo(path):
    """The key=value strings of a module's .modinfo section (ELF32 or ELF64,
    either byte order)."""
    data = open(path, "rb").read()
    cls, order = data[4], "<" if data[5] == 1 else ">"
    if cls == 2:
        shoff, = struct.unpack_from(order + "Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from(order + "HHH", data, 0x3A)
        fmt, name_at, off_at, size_at = order + "IIQQQQ", 0, 4, 5
    else:
        shoff, = struct.unpack_from(order + "I", data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from(order + "HHH", data, 0x2E)
        fmt, name_at, off_at, size_at = order + "IIIIII", 0, 4, 5
    sections = [struct.unpack_from(fmt, data, shoff + i * shentsize) for i in range(shnum)]
    strtab = sections[shstrndx]
    names = data[strtab[off_at]:strtab[off_at] + strtab[size_at]]
    for s in sections:
        name = names[s[name_at]:names.index(b"\0", s[name_at])]
        if name == b".modinfo":
            raw = data[s[off_at]:s[off_at] + s[size_at]]
            return dict(x.split("=", 1) for x in raw.decode(errors="replace").split("\0") if "=" in x)
    return {}


def modules_in_order(root):
    """The wanted modules that the kernel does not have built in, each after
    its dependencies: a list of paths to load with insmod in that order."""
    base = os.path.join(root, "lib", "modules", kernel_release(root))
    by_name = {}
    for folder, _, files in os.walk(os.path.join(base, "kernel")):
        for f in files:
            if f.endswith(".ko"):
                by_name[f[:-3].replace("-", "_")] = os.path.join(folder, f)
    order = []

    def visit(name):
        name = name.replace("-", "_")
        if name in order or name not in by_name:
            return  # loaded already, or built into the kernel
        for dep in filter(None, _modinfo(by_name[name]).get("depends", "").split(",")):
            visit(dep)
        order.append(name)

    for m in WANTED_MODULES:
        visit(m)
    return [by_name[m] for m in order]
