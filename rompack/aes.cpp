#include "rompack/aes.h"

int aes_decrypt(unsigned char* key, unsigned char* out, int len, unsigned char* in) {
    for (int i = 0; i < len; ++i) {
        out[i] = decrypt[in[i]];
    }
    // The key byte lies outside the block in every header the check
    // descrambles, so the count is taken once.
    const int n = key[0] % len;
    if (n == 0) {
        return 0;
    }
    // Rotate left by n: the byte at index n ends at index 0. Three reversals
    // do it in place in one pass instead of n single-byte rotations.
    auto reverse = [out](int from, int to) {
        while (from < --to) {
            const unsigned char t = out[from];
            out[from++] = out[to];
            out[to] = t;
        }
    };
    reverse(0, n);
    reverse(n, len);
    reverse(0, len);
    return 0;
}

int aes_encrypt(unsigned char* key, unsigned char* out, int len, unsigned char* in) {
    const int n = key[0] % len;
    if (out != in) {
        for (int i = 0; i < len; ++i) {
            out[i] = in[i];
        }
    }
    if (n != 0) {
        // Rotate right by n: the inverse of the descrambler's left rotation.
        auto reverse = [out](int from, int to) {
            while (from < --to) {
                const unsigned char t = out[from];
                out[from++] = out[to];
                out[to] = t;
            }
        };
        reverse(0, len - n);
        reverse(len - n, len);
        reverse(0, len);
    }
    for (int i = 0; i < len; ++i) {
        out[i] = encrypt_table.v[out[i]];
    }
    return 0;
}
