/* Inside the device: a 32-bit x86 program without libc (int 0x80 system
   calls). It opens /dev/misc0, switches the watchdog off by value and prints
   the result, as a 32-bit build of the program would. */
static long sys3(long nr, long a, long b, long c) {
    long r;
    __asm__ volatile("int $0x80" : "=a"(r) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory");
    return r;
}
void _start(void) {
    const long fd = sys3(5 /* open */, (long)"/dev/misc0", 2 /* O_RDWR */, 0);
    const long r = fd < 0 ? fd : sys3(54 /* ioctl */, fd, 0x40044D05L /* watchdog */, 0);
    char msg[] = "i386 watchdog=0\n";
    msg[14] = (char)('0' + (r == 0 ? 0 : 1));
    sys3(4 /* write */, 1, (long)msg, sizeof msg - 1);
    sys3(1 /* exit */, 0, 0, 0);
    for (;;) {
    }
}
