/* Inside the device: a 32-bit x86 program without libc (int 0x80 system
   calls). It looks for the vDSO in its auxiliary vector, reads the monotonic
   clock with the 32-bit and the 64-bit call, sleeps 50 s (nanosleep) and
   prints what each call says passed:
   "vdso 0|1", "clock_gettime NS", "clock_gettime64 NS", "time S". */
struct ts32 {
    long sec, nsec;
};
struct ts64 {
    long long sec, nsec;
};
static long sys3(long nr, long a, long b, long c) {
    long r;
    __asm__ volatile("int $0x80" : "=a"(r) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory");
    return r;
}
static void put(const char* name, long long v) {
    char buf[64];
    int n = 0, i;
    while (name[n]) {
        buf[n] = name[n];
        ++n;
    }
    buf[n++] = ' ';
    char digits[24];
    int d = 0;
    if (v < 0) {
        buf[n++] = '-';
        v = -v;
    }
    do {
        digits[d++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (i = d - 1; i >= 0; --i)
        buf[n++] = digits[i];
    buf[n++] = '\n';
    sys3(4 /* write */, 1, (long)buf, n);
}
void start_c(unsigned long* sp) {
    unsigned long argc = sp[0];
    unsigned long* p = sp + 1 + argc + 1; /* past argv */
    int vdso = 0;
    while (*p)
        ++p; /* past envp */
    for (++p; p[0] != 0; p += 2)
        vdso |= p[0] == 33; /* AT_SYSINFO_EHDR */
    put("vdso", vdso);
    struct ts32 a32, b32, nap = {50, 0};
    struct ts64 a64, b64;
    long t0 = sys3(13 /* time */, 0, 0, 0);
    sys3(265 /* clock_gettime */, 1 /* CLOCK_MONOTONIC */, (long)&a32, 0);
    sys3(403 /* clock_gettime64 */, 1, (long)&a64, 0);
    sys3(162 /* nanosleep */, (long)&nap, 0, 0);
    sys3(265, 1, (long)&b32, 0);
    sys3(403, 1, (long)&b64, 0);
    long t1 = sys3(13, 0, 0, 0);
    put("clock_gettime", (long long)(b32.sec - a32.sec) * 1000000000LL + (b32.nsec - a32.nsec));
    put("clock_gettime64", (b64.sec - a64.sec) * 1000000000LL + (b64.nsec - a64.nsec));
    put("time", t1 - t0);
    sys3(1 /* exit */, 0, 0, 0);
    for (;;) {
    }
}
__asm__(".globl _start\n_start:\n  movl %esp, %eax\n  pushl %eax\n  call start_c\n");
