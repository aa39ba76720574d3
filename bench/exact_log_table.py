#!/usr/bin/env python3
# Prints the constants of src/exact_log.h: the reduction factors c_i and
# -log(c_i) split into two doubles, plus ln 2 split the same way.
# Usage: python3 bench/exact_log_table.py > /tmp/table.txt
# (standard library only; 60 significant digits, far beyond the 106 bits kept)
from decimal import Decimal, getcontext
from fractions import Fraction
import math

getcontext().prec = 60
TABLE_BITS = 8
C_BITS = 20  # short factors keep z * c exact in two double products


def to_decimal(fr):
    return Decimal(fr.numerator) / Decimal(fr.denominator)


def split(value):
    """Exact Decimal -> (hi, lo) doubles with hi + lo within 2^-106 of it."""
    hi = float(value)
    lo = float(value - Decimal(Fraction(hi).numerator) / Decimal(Fraction(hi).denominator))
    return hi, lo


def short(fr, bits):
    e = math.floor(math.log2(fr))
    scale = Fraction(2) ** (bits - 1 - e)
    return Fraction(round(fr * scale)) / scale


rows = []
for i in range(1 << TABLE_BITS):
    # Index i covers z in [lo, hi): below 1 the mantissa step halves.
    if i < 160:
        t = i + 96
        lo = (1 + Fraction(t, 256)) / 2
        width = Fraction(1, 512)
    else:
        t = i - 160
        lo = 1 + Fraction(t, 256)
        width = Fraction(1, 256)
    centre = lo + width / 2
    c = Fraction(1) if i in (159, 160) else short(1 / centre, C_BITS)
    minus_log_c = -to_decimal(c).ln()
    hi, lo_part = split(minus_log_c)
    rows.append((float(c), hi, lo_part))

ln2 = Decimal(2).ln()
# 42 significant bits, so that k * ln2_hi is exact for |k| < 2^11.
ln2_hi = float(short(Fraction(ln2), 42))
ln2_lo = float(ln2 - to_decimal(Fraction(ln2_hi)))
print("constexpr double ln2_hi = %s;" % ln2_hi.hex())
print("constexpr double ln2_lo = %s;" % ln2_lo.hex())
for c, hi, lo_part in rows:
    print("    {%s, %s, %s}," % (c.hex(), hi.hex(), lo_part.hex()))
