"""A VM under qemu's software emulation (TCG, never KVM) that boots one of
Debian's kernels with a small initramfs: static busybox as init, the modules
loaded in dependency order, block2mtd over one virtio drive per partition (so
/dev/mtd0../dev/mtd9 and /proc/mtd are the kernel's own), and then a shell on
the serial console that runs one command a line and answers with a marker
line carrying the command's exit status. The VM is ended on every way out."""

import ctypes
import os
import queue
import shutil
import signal
import subprocess
import threading
import time

from . import initramfs, kernel

# Marker lines of the guest; the commands that print them spell them in
# parts, so that no echo of a command could be taken for its answer.
READY = "@@ready@@"
DONE = "@@done "


class VMError(Exception):
    pass


def qemu_available(arch):
    """None when the architecture's VM can run here, else why not."""
    if shutil.which(arch.qemu) is None:
        return "%s not found (scripts/bootstrap installs it)" % arch.qemu
    return None


# The guest's init: busybox's applets, the kernel's file systems, the modules,
# a quiet console, then the command loop. /proc stays a plain folder of the
# initramfs, where the device's own kernel files are stood in for; the
# kernel's procfs is at /kproc, and its /proc/mtd is bound into /proc.
INIT = r"""#!/bin/busybox sh
/bin/busybox mkdir -p /usr/bin /usr/sbin /sbin
/bin/busybox --install -s
mkdir -p /proc /kproc /sys /dev /tmp /run /var/ipc /config
mount -t proc proc /kproc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
ln -s /kproc/self /proc/self
echo 1 > /kproc/sys/kernel/printk
for m in $(cat /rk/modules); do insmod /rk/modules.d/$m || echo "insmod $m failed"; done
insmod /rk/modules.d/block2mtd.ko $(cat /rk/block2mtd.args) || echo "block2mtd failed"
: > /proc/mtd
mount --bind /kproc/mtd /proc/mtd
stty -echo
printf '@@%s@@\n' ready
while IFS= read -r line; do
    sh -c "$line"
    printf '@@%s %d@@\n' done $?
done
"""


def _die_with_parent():
    # Should this process be killed outright, the VM goes with it.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    os.setpgid(0, 0)


class VM:
    """with VM(arch, cache, work, layout, files) as vm: vm.run("cmd")"""

    def __init__(self, arch, cache_root, work, partitions, files, memory="256M", log=None):
        self.arch = arch
        self.cache_root = cache_root
        self.work = work
        self.partitions = partitions  # [(name, size, erasesize)] in mtd order
        self.files = files  # {guest path: (bytes, mode)}
        self.memory = memory
        self.log = log
        self.proc = None
        self.lines = queue.Queue()
        self.boot_seconds = None

    # -- the drives: one raw file per partition, erased (all 0xFF)
    def drive_path(self, index):
        return os.path.join(self.work, "mtd%d.img" % index)

    def _make_drives(self):
        for i, (_, size, _) in enumerate(self.partitions):
            with open(self.drive_path(i), "wb") as f:
                f.write(b"\xff" * size)

    def _drive_options(self):
        """qemu's options for the drives, in the order the guest numbers them
        (vda, vdb, ...: the order of their PCI addresses)."""
        opts = []
        n = len(self.partitions)
        slots = self.arch.irq_slots
        per_slot = -(-n // len(slots)) if slots else 0
        for i in range(n):
            drive = "file=%s,format=raw,cache=unsafe" % self.drive_path(i)
            if not slots:
                opts += ["-drive", drive + ",if=virtio"]
                continue
            slot, fn = slots[i // per_slot], i % per_slot
            opts += ["-drive", drive + ",if=none,id=d%d" % i, "-device",
                     "virtio-blk-pci,drive=d%d,addr=0x%x.%d%s" %
                     (i, slot, fn, ",multifunction=on" if fn == 0 else "")]
        return opts

    def block2mtd_args(self, partitions=None):
        """The module's parameters for a layout: one device each, in order."""
        parts = partitions or self.partitions
        return " ".join("block2mtd=/dev/vd%s,%d,%s" % (chr(ord("a") + i), eb, name)
                        for i, (name, _, eb) in enumerate(parts))

    def set_layout(self, partitions):
        """block2mtd again, with other erase blocks over the same drives."""
        self.check("rmmod block2mtd && insmod /rk/modules.d/block2mtd.ko " +
                   self.block2mtd_args(partitions))
        self.partitions = partitions

    def _make_initramfs(self, root):
        img = initramfs.Initramfs()
        # The architecture's own static busybox, unpacked beside its kernel.
        img.host_file("bin/busybox", os.path.join(root, "bin", "busybox"), 0o755)
        img.file("init", INIT, 0o755)
        mods = kernel.modules_in_order(root)
        names = []
        for path in mods:
            name = os.path.basename(path)
            img.host_file("rk/modules.d/" + name, path, 0o644)
            names.append(name)
        # block2mtd takes its devices on the insmod line: loaded last, and
        # again whenever the layout changes.
        img.file("rk/modules", "\n".join(n for n in names if n != "block2mtd.ko") + "\n")
        img.file("rk/block2mtd.args", self.block2mtd_args() + "\n")
        for path, (data, mode) in self.files.items():
            if data is None:
                img.folder(path)
            elif isinstance(data, tuple) and data[0] == "link":
                img.link(path, data[1])
            else:
                img.file(path, data, mode)
        out = os.path.join(self.work, "initramfs.gz")
        img.write(out)
        return out

    def __enter__(self):
        try:
            self.boot()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def boot(self, timeout=120):
        os.makedirs(self.work, exist_ok=True)
        root = kernel.fetch(self.arch, self.cache_root)
        image = kernel.kernel_image(self.arch, root, self.cache_root)
        self._make_drives()
        initrd = self._make_initramfs(root)
        cmd = [self.arch.qemu, "-accel", "tcg", "-nodefaults", "-no-reboot", "-display", "none",
               "-m", self.memory, "-serial", "stdio", "-kernel", image, "-initrd", initrd,
               "-append", "console=%s loglevel=1 quiet panic=-1" % self.arch.console]
        cmd[1:1] = self.arch.machine
        cmd += self._drive_options()
        start = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        threading.Thread(target=self._reader, daemon=True).start()
        self._wait_for(lambda line: line == READY, timeout, "the VM's shell")
        self.boot_seconds = time.monotonic() - start

    def _reader(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\r\n").replace("\r", "")
            if self.log is not None:
                self.log.write(line + "\n")
                self.log.flush()
            self.lines.put(line)
        self.lines.put(None)  # qemu has ended

    def _wait_for(self, match, timeout, what):
        """The lines up to the first that match(); they include it."""
        deadline = time.monotonic() + timeout
        got = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise VMError("no answer from %s in %d s; last lines: %s" % (what, timeout, got[-10:]))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise VMError("qemu ended while waiting for %s; last lines: %s" % (what, got[-10:]))
            got.append(line)
            if match(line):
                return got

    def run(self, command, timeout=120):
        """Runs one shell command line in the guest: (exit status, its lines)."""
        if "\n" in command:
            raise ValueError("one line a command")
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()
        lines = self._wait_for(lambda line: line.startswith(DONE), timeout, command[:60])
        status = int(lines[-1][len(DONE):].rstrip("@"))
        return status, lines[:-1]

    def check(self, command, timeout=120):
        status, lines = self.run(command, timeout)
        if status != 0:
            raise VMError("%s: status %d: %s" % (command, status, "\n".join(lines[-20:])))
        return lines

    def close(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()
        self.proc = None
