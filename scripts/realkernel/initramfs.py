"""A gzip-compressed newc cpio archive, the form the kernel unpacks as its
initramfs, written from a list of entries (no cpio tool needed)."""

import gzip
import os
import stat


class Initramfs:
    def __init__(self):
        self._entries = {}  # path inside -> (mode, data bytes or link target)

    def folder(self, path):
        parts = path.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            self._entries.setdefault("/".join(parts[:i]), (stat.S_IFDIR | 0o755, b""))

    def file(self, path, data, mode=0o644):
        path = path.strip("/")
        if "/" in path:
            self.folder(os.path.dirname(path))
        if isinstance(data, str):
            data = data.encode()
        self._entries[path] = (stat.S_IFREG | mode, data)

    def host_file(self, path, host_path, mode=None):
        st = os.stat(host_path)
        with open(host_path, "rb") as f:
            self.file(path, f.read(), mode if mode is not None else stat.S_IMODE(st.st_mode))

    def link(self, path, target):
        path = path.strip("/")
        if "/" in path:
            self.folder(os.path.dirname(path))
        self._entries[path] = (stat.S_IFLNK | 0o777, target.encode())

    def write(self, out_path):
        def header(ino, mode, size, name):
            fields = [ino, mode, 0, 0, 1, 0, size, 0, 0, 0, 0, len(name) + 1, 0]
            return ("070701" + "".join("%08x" % v for v in fields)).encode()

        def pad(n):
            return b"\0" * ((4 - n % 4) % 4)

        chunks = []
        # Folders before what they hold.
        for ino, path in enumerate(sorted(self._entries), start=1):
            mode, data = self._entries[path]
            name = path.encode()
            h = header(ino, mode, len(data), name) + name + b"\0"
            chunks += [h, pad(len(h)), data, pad(len(data))]
        trailer = header(0, 0, 0, b"TRAILER!!!") + b"TRAILER!!!\0"
        chunks += [trailer, pad(len(trailer))]
        with gzip.open(out_path + ".new", "wb", compresslevel=1) as f:
            f.write(b"".join(chunks))
        os.rename(out_path + ".new", out_path)
