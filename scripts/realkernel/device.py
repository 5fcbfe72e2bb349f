"""The device around the program inside the VM, taken from the simulated
device itself so that both run the program in the same surroundings: the
partition table (/proc/mtd), the boot environment, the kernel's version
files and the installed version files, as devsim's model serves them; the
program and the libraries it links; and stand-ins for the device's two
scripts (stopping the applications, rebooting)."""

import os
import re
import subprocess
import tarfile
import tempfile

# What the program reads of the device, by its path in the device.
DEVICE_FILES = ("/proc/mtd", "/proc/avalanche/env", "/proc/misc/hwver", "/proc/ver/software",
                "/app/version.conf", "/basic/version.conf", "/version.conf")

# The scripts of the device: the applications are stopped at once (there are
# none), and a reboot request is recorded and, as a restart would, ends the
# program at once (it would otherwise sleep ten seconds for the reboot).
KILLAPPS = "#!/bin/sh\necho killapps >>/run/requests\nexit 0\n"
REBOOT = ("#!/bin/sh\necho \"reboot $*\" >>/run/requests\n"
          "kill -9 \"$(cat /run/upgrader.pid)\"\nexit 0\n")

# /rk/upgrade MODE PACK: one upgrade (MODE file or bare) from the erased
# flash, the device's first boot environment and /config. The device's
# requests (MTD erases, writes and reads as the kernel answered them, misc
# requests, environment lines, killapps, reboot) go to one log in the order
# they are made; then the boot environment and the partitions' digests read back
# through the kernel's MTD devices.
UPGRADE = r"""#!/bin/sh
mode=$1 pack=$2
n=$(grep -c '^mtd' /proc/mtd)
i=0; : >/run/erase-all
while [ $i -lt $n ]; do printf 'open %d rw\nerase 0 end\n' $i >>/run/erase-all; i=$((i+1)); done
/rk/mtdops script /run/erase-all >/run/erase.out
if grep -q '=> -1' /run/erase.out; then cat /run/erase.out; exit 1; fi
cp /rk/device/env /run/env.text
rm -rf /tmp/* /run/requests /config/* /var/ipc/*
cp -a /rk/device/config/. /config/ 2>/dev/null
# The device's misc device and boot environment, once a boot.
[ -e /dev/misc0 ] || /rk/cuse-stand-in misc0 /run/requests || exit 1
if [ ! -e /dev/avalanche_env ]; then
    /rk/cuse-stand-in env /run/env.text /run/requests || exit 1
    mount --bind /dev/avalanche_env /proc/avalanche/env || exit 1
fi
cp "$pack" /tmp/pack
set -- /tmp/pack
[ "$mode" = bare ] && set -- /tmp/pack bare
# A device of its own for each run: System V IPC as after a restart (the
# process semaphore stays taken until then).
LD_PRELOAD=/rk/mtdcalls.so MTDCALLS_LOG=/run/requests \
    unshare -i /basic/bin/upgrader "$@" >/run/console.txt 2>&1 &
echo $! >/run/upgrader.pid
wait $!
echo "status $?"
sync
sed 's/^/req /' /run/requests
sed 's/^/env-after /' /run/env.text
i=0
while [ $i -lt $n ]; do echo "sha256 $i $(sha256sum </dev/mtd$i | cut -d' ' -f1)"; i=$((i+1)); done
"""


def capture(devsim, sets=()):
    """The device's files as devsim serves them: {device path: text}."""
    with tempfile.TemporaryDirectory(prefix="realkernel-device-") as out:
        # The device's root is a user of its own namespace, not the host's.
        os.chmod(out, 0o777)
        script = "; ".join("cat %s >/out/%d 2>/dev/null" % (p, i) for i, p in enumerate(DEVICE_FILES))
        script += "; tar -C / -cf /out/config.tar config"
        cmd = [devsim, "run", "-q", "--bind", out + ":/out"]
        for s in sets:
            cmd += ["--set", s]
        r = subprocess.run(cmd + ["--", "sh", "-c", script + "; true"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            raise RuntimeError("devsim run failed: " + r.stdout[-500:])
        files = {}
        for i, p in enumerate(DEVICE_FILES):
            f = os.path.join(out, str(i))
            if os.path.exists(f) and os.path.getsize(f) > 0:
                files[p] = open(f).read()
        # /config as the device has it at its start, {path: bytes}.
        with tarfile.open(os.path.join(out, "config.tar")) as t:
            files["/config"] = {m.name: t.extractfile(m).read() for m in t.getmembers()
                                if m.isfile()}
        return files


def layout(proc_mtd):
    """[(name, size, erase block)] in mtd order, from /proc/mtd's text."""
    parts = []
    for line in proc_mtd.splitlines():
        m = re.match(r'mtd(\d+): ([0-9a-f]+) ([0-9a-f]+) "(.*)"', line)
        if m:
            parts.append((m.group(4), int(m.group(2), 16), int(m.group(3), 16)))
    return parts


def _readelf(binary, what):
    return subprocess.run(["readelf", what, "-W", binary], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout


def libraries(binary, search):
    """{guest path: host path} for the interpreter and every library the
    binary needs, found in the folders of search."""
    out = {}
    m = re.search(r"program interpreter: (\S+)\]", _readelf(binary, "-l"))
    interp = m.group(1) if m else None
    todo = [binary]
    seen = set()
    while todo:
        for name in re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", _readelf(todo.pop(), "-d")):
            if name in seen:
                continue
            seen.add(name)
            host = next((os.path.join(d, name) for d in search
                         if os.path.exists(os.path.join(d, name))), None)
            if host is None:
                raise RuntimeError("%s needs %s, not found in %s" % (binary, name, search))
            out["lib/" + name] = os.path.realpath(host)
            todo.append(host)
    if interp:
        host = next((os.path.join(d, os.path.basename(interp)) for d in search
                     if os.path.exists(os.path.join(d, os.path.basename(interp)))), interp)
        out[interp.lstrip("/")] = os.path.realpath(host)
    return out


LIBRARY_FOLDERS = {
    "x86_64": ["/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64"],
    "mipsel": ["/usr/mipsel-linux-gnu/lib"],
}


def guest_files(arch, captured, upgrader, helpers, packs):
    """The files of the VM's initramfs: {guest path: (bytes, mode)}.
    packs: {name: host path}, placed at /rk/packs/NAME."""
    files = {}

    def host(path, guest, mode=0o644):
        files[guest] = (open(path, "rb").read(), mode)

    for p, text in captured.items():
        if p == "/config":
            for name, data in text.items():
                files["rk/device/" + name] = (data, 0o644)
        elif p != "/proc/mtd":  # the kernel's own is bound there
            files[p.lstrip("/")] = (text.encode(), 0o644)
    files["rk/device/env"] = (captured["/proc/avalanche/env"].encode(), 0o644)
    files["app/scripts/killapps.sh"] = (KILLAPPS.encode(), 0o755)
    files["sbin/reboot"] = (REBOOT.encode(), 0o755)
    files["rk/upgrade"] = (UPGRADE.encode(), 0o755)
    # helpers: {"mtdops": path, "mtdcalls": path, "cuse": path} of the arch
    host(helpers["mtdops"], "rk/mtdops", 0o755)
    host(helpers["mtdcalls"], "rk/mtdcalls.so", 0o755)
    host(helpers["cuse"], "rk/cuse-stand-in", 0o755)
    if upgrader:
        host(upgrader, "basic/bin/upgrader", 0o755)
        for guest, path in libraries(upgrader, LIBRARY_FOLDERS[arch.name]).items():
            host(path, guest, 0o755)
            # Debian's loader looks in the multiarch folder first.
            if guest.startswith("lib/") and guest.count("/") == 1:
                host(path, "lib/%s-linux-gnu/%s" % (arch.name, guest[4:]), 0o755)
    for name, path in packs.items():
        host(path, "rk/packs/" + name)
    return files
