#!/usr/bin/env python3
# Works out stored password forms apart from the C++ scrambler, step by step
# as the scrambler is described: space fill, the sum, seven rewriting passes
# a position, the correction loop with its counter shared by all positions.
# The forms pinned in scramble_test.cpp come from here. Usage: scramble_forms.py
PASSES, SQUARE, LINEAR, MODULUS, PASS_BASE, CORRECTION_BASE = 7, 31337, 4099, 34, 59, 93
EXCLUDED = (ord(';'), ord('\\'))


def signed8(b):
    return b - 256 if b >= 128 else b


def low16(v):
    v &= 0xffff
    return v - 0x10000 if v >= 0x8000 else v


def space_fill(buf):
    if 0 in buf[:8]:
        for i in range(buf.index(0) + 1, 8):
            buf[i] = 32


def scramble(password, name):
    p = list(password) + [0] * (9 - len(password))
    q = list(name) + [0] * (9 - len(name))
    space_fill(p)
    space_fill(q)
    s = 0
    for j in range(8):
        pair = low16(signed8(p[j]) + signed8(q[j]))
        for k in range(PASSES):
            s = (s + low16(k * pair)) % 2**32
    c = 0
    for j in range(8):
        for _ in range(PASSES):
            v = (s * j * j * SQUARE + signed8(p[j]) + signed8(p[8 - j]) + s * j * LINEAR) % 2**32
            p[j] = v % MODULUS + PASS_BASE
        while True:
            c = low16(c + 1)
            if p[j] in EXCLUDED:
                t = low16(signed8(p[j]) * c)
                w = (s * c * j * j * SQUARE + t + signed8(p[8 - j]) + s * j * c * LINEAR) % 2**32
                p[j] = w % MODULUS + CORRECTION_BASE
            if p[j] not in EXCLUDED:
                break
    return bytes(p[:8])


if __name__ == '__main__':
    for name, password in [(b'admin', b'secret'), (b'demo', b'demo'), (b'', b''), (b'ann', b'\xe9t\xe9'),
                           (b'ann', b'\xff\x80\xfe\x81\xc3\xa9zz'), (b'\xe9l\xe8ve', b'\xe9t\xe9'),
                           (b'ann', b'ekpw'), (b'ann', b'bapw'), (b'ann', b'pwd'), (b'awn', b'pnd')]:
        print(name, password, scramble(password, name))
