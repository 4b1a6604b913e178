#!/usr/bin/env python3
"""Writes cases.txt: decimal operations with the results Python's decimal
module gives under the rules of qv::decimal (exact sums, differences and
products; quotients rounded half away from zero to 40 places, then without
trailing zeros; rounding half away from zero; no negative zero; positive
exponents folded into the integer digits).

    python3 gen_cases.py [count] > cases.txt

Each line: op operand... = result. The operands are written as Parse reads
them; the same seed gives the same file.
"""
import decimal
import random
import sys
from decimal import Decimal, ROUND_HALF_UP

decimal.getcontext().prec = 1000
decimal.getcontext().Emax = 10**6
decimal.getcontext().Emin = -10**6
rng = random.Random(20261214)


def text(d):
    """The positional text qv::decimal writes: its own scale, no exponent."""
    if d.as_tuple().exponent > 0:
        d = d.quantize(Decimal(1))
    s = format(d, "f")
    if d == 0 and s.startswith("-"):
        s = s[1:]
    return s


def operand():
    kind = rng.random()
    if kind < 0.35:  # money: rates and amounts with six places
        v = Decimal(rng.randint(-10**12, 10**12)).scaleb(-6)
    elif kind < 0.5:  # small integers and token counts
        v = Decimal(rng.randint(-10**7, 10**7))
    elif kind < 0.6:  # around the 64- and 128-bit edges of the inline form
        edge = rng.choice([2**64, 2**127, 2**128, 10**19, 10**38])
        v = Decimal(edge + rng.randint(-3, 3)).scaleb(-rng.randint(0, 20))
    elif kind < 0.7:  # powers of ten, which division treats on their own
        v = Decimal(10) ** rng.randint(0, 45)
        v = v.scaleb(-rng.randint(0, 10))
    else:  # anything up to 60 digits and 40 places
        digits = rng.randint(1, 60)
        v = Decimal(rng.randint(-10**digits, 10**digits)).scaleb(-rng.randint(0, 40))
    if rng.random() < 0.2:  # trailing zeros that keep their scale
        v = v.quantize(Decimal(1).scaleb(v.as_tuple().exponent - rng.randint(1, 5)))
    return v


def written(d):
    """An operand as text for Parse: mostly positional, sometimes with an exponent."""
    if rng.random() < 0.1:
        sign, digits, exp = d.as_tuple()
        coef = "".join(map(str, digits))
        return ("-" if sign else "") + coef + "e" + str(exp)
    return text(d)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    ops = ["add", "sub", "mul", "div", "round", "cmp", "int"]
    for _ in range(count):
        op = rng.choice(ops)
        a = operand()
        sa = written(a)
        a = Decimal(sa)
        if op == "round":
            places = rng.randint(-2, 45)
            r = a.quantize(Decimal(1).scaleb(-max(places, 0)), rounding=ROUND_HALF_UP)
            print(f"round {sa} {places} = {text(r)}")
            continue
        if op == "int":
            r = int(a)  # toward zero
            r = max(min(r, 2**63 - 1), -(2**63))
            print(f"int {sa} = {r}")
            continue
        b = operand()
        sb = written(b)
        b = Decimal(sb)
        if op == "add":
            r = text(a + b)
        elif op == "sub":
            r = text(a - b)
        elif op == "mul":
            r = text(a * b)
        elif op == "cmp":
            r = str((a > b) - (a < b))
        else:
            if b == 0 or a == 0:
                r = "0"
            else:
                q = (a / b).quantize(Decimal(1).scaleb(-40), rounding=ROUND_HALF_UP)
                r = text(q)
                if "." in r:
                    r = r.rstrip("0").rstrip(".")
                if r in ("-0", ""):
                    r = "0"
        print(f"{op} {sa} {sb} = {r}")


if __name__ == "__main__":
    main()
