#!/usr/bin/env python3
"""Independent reference for the token code, from first principles (hmac/hashlib only).

The token seed is "sn=<phone>&secret_key=<code>", its key the SHA-1 of the seed's UTF-8 bytes
(for an ASCII seed: its ASCII bytes). The moving factor is the number of whole 60-second steps
from the token epoch to the corrected instant, truncated toward zero; the HMAC-SHA1 message is
that count's low 32 bits, read as signed, written in ASCII decimal. Truncation and reduction are
those of RFC 4226 section 5.3.

  totp_reference.py --phone P --secret C --offset N --epoch E --now T [--digits 6]
  totp_reference.py --hotp-key-hex HEX --counter N [--digits 6]
  totp_reference.py --self-test
"""
import argparse
import hashlib
import hmac
import math
import sys


def counter_message(counter: int) -> bytes:
    low = counter & 0xFFFFFFFF
    if low >= 0x80000000:
        low -= 0x100000000
    return str(low).encode("ascii")


def truncate(h: bytes) -> int:
    o = h[19] & 0x0F
    return ((h[o] & 0x7F) << 24) | (h[o + 1] << 16) | (h[o + 2] << 8) | h[o + 3]


def hotp(key: bytes, counter: int, digits: int) -> str:
    digits = min(max(digits, 1), 10)
    v = truncate(hmac.new(key, counter_message(counter), hashlib.sha1).digest())
    if digits <= 9:
        v %= 10 ** digits
    return "%0*d" % (digits, v)


def step_count(now: float, offset: int, epoch: int) -> int:
    t = math.trunc(now) + offset - epoch
    # Integer division truncating toward zero (Python's // floors).
    q = abs(t) // 60
    return q if t >= 0 else -q


def token_code(phone: str, secret: str, offset: int, epoch: int, now: float,
               digits: int = 6) -> str:
    seed = "sn=%s&secret_key=%s" % (phone, secret)
    key = hashlib.sha1(seed.encode("utf-8")).digest()
    return hotp(key, step_count(now, offset, epoch), digits)


def self_test() -> int:
    """Checks this script's pieces against published values before anything trusts it."""
    # RFC 4226 section 5.4: the worked truncation example.
    h = bytes.fromhex("1f8698690e02ca16618550ef7f19da8e945b555a")
    ok = truncate(h) == 0x50EF7F19 and truncate(h) % 10**6 == 872921
    # RFC 4226 appendix D, with the RFC's own 8-byte big-endian counter message.
    rfc = ["755224", "287082", "359152", "969429", "338314",
           "254676", "287922", "162583", "399871", "520489"]
    for c, want in enumerate(rfc):
        v = truncate(hmac.new(b"12345678901234567890", c.to_bytes(8, "big"), hashlib.sha1).digest())
        ok = ok and "%06d" % (v % 10**6) == want
    # The decimal message and the step arithmetic of this system.
    ok = ok and counter_message(27) == b"27" and counter_message(2**32 - 1) == b"-1"
    ok = ok and counter_message(2**32 + 5) == b"5" and counter_message(-61) == b"-61"
    steps = {-61: -1, -60: -1, -59: 0, 0: 0, 59: 0, 60: 1, 119: 1, 120: 2}
    ok = ok and all(step_count(float(t), 0, 0) == s for t, s in steps.items())
    ok = ok and step_count(-0.5, 0, 0) == 0 and step_count(1000.9, 0, 940) == 1
    print("ok" if ok else "FAILED")
    return 0 if ok else 1


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--phone")
    p.add_argument("--secret")
    p.add_argument("--offset", type=int, default=0)
    p.add_argument("--epoch", type=int)
    p.add_argument("--now", type=float)
    p.add_argument("--hotp-key-hex")
    p.add_argument("--counter", type=int)
    p.add_argument("--digits", type=int, default=6)
    p.add_argument("--self-test", action="store_true")
    a = p.parse_args()
    if a.self_test:
        return self_test()
    if a.hotp_key_hex is not None:
        print(hotp(bytes.fromhex(a.hotp_key_hex), a.counter, a.digits))
        return 0
    if a.phone is None or a.secret is None or a.epoch is None or a.now is None:
        p.error("--phone, --secret, --epoch and --now are required")
    print(token_code(a.phone, a.secret, a.offset, a.epoch, a.now, a.digits))
    return 0


if __name__ == "__main__":
    sys.exit(main())
