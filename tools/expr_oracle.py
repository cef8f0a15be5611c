#!/usr/bin/python3
"""Reference for the expression language: generates random expressions within
its limits, folds their constant parts and evaluates them the way the engine
must, and prints one case a line:

    text <TAB> 40 input patterns (hex, comma-separated) <TAB> expected

where expected is "value:<hex pattern>", "fault:NonFinite", "fault:ClampBounds",
"parse:NonFiniteConstant" or "parse:ClampBounds" (the clamp syntax error of a
constant clamp). Usage: expr_oracle.py SEED COUNT."""
import math
import random
import struct
import sys

BUILTINS = ["v", "key", "hz", "pitch_t", "b", "sr", "attack", "release", "key_hash",
            "heard", "cutoff", "rand", "rand2", "rand3"]
EXTRAS = [("m0", 14), ("m1", 15), ("tone", 21), ("w", 37), ("z", 39)]
FUNCTIONS = {"min": 2, "max": 2, "clamp": 3, "lerp": 3, "pow": 2, "exp": 1, "log": 1, "f32": 1}
INF = float("inf")


class Fault(Exception):
    pass


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def finite(x):
    return not (math.isnan(x) or math.isinf(x))


def div(a, b):
    if b == 0.0:
        if math.isnan(a) or a == 0.0:
            return math.nan
        return math.copysign(INF, a) * math.copysign(1.0, b)
    return a / b


def f32(x):
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(INF, x)


def guarded(f, *a):
    try:
        return f(*a)
    except OverflowError:
        return INF
    except ValueError:
        return math.nan


def apply(op, a):
    """One operation; raises Fault("ClampBounds") or returns the raw result."""
    if op == "neg":
        return -a[0]
    if op == "+":
        return a[0] + a[1]
    if op == "-":
        return a[0] - a[1]
    if op == "*":
        return a[0] * a[1]
    if op == "/":
        return div(a[0], a[1])
    if op == "min":
        x, y = a
        return x if (x < y or (x == y and math.copysign(1.0, x) < 0)) else y
    if op == "max":
        x, y = a
        return x if (x > y or (x == y and math.copysign(1.0, y) < 0)) else y
    if op == "clamp":
        x, lo, hi = a
        if lo > hi:
            raise Fault("ClampBounds")
        m = lo if x < lo else x
        return hi if hi < m else m
    if op == "lerp":
        return a[0] + (a[1] - a[0]) * a[2]
    if op == "pow":
        return guarded(math.pow, a[0], a[1])
    if op == "exp":
        return guarded(math.exp, a[0])
    if op == "log":
        return guarded(math.log, a[0])
    if op == "f32":
        return f32(a[0])
    raise AssertionError(op)


def step(op, args):
    # Every argument is checked as its operation takes it: a non-finite input
    # fails whatever its position (min(NaN, 1) as min(1, NaN)).
    if not all(finite(a) for a in args):
        raise Fault("NonFinite")
    r = apply(op, args)
    if not finite(r):
        raise Fault("NonFinite")
    return r


# Tree nodes: ("const", value, text) | ("input", slot, name) | (op, [children]).
def fold(node):
    """Constant folding in parse order; returns ("const", v) or the node."""
    kind = node[0]
    if kind in ("const", "input"):
        return node
    children = [fold(c) for c in node[1]]
    if all(c[0] == "const" for c in children):
        try:
            return ("const", step(kind, [c[1] for c in children]), None)
        except Fault as fault:
            raise ParseFault(str(fault))
    return (kind, children)


class ParseFault(Exception):
    pass


def run(node, inputs):
    kind = node[0]
    if kind == "const":
        return node[1]
    if kind == "input":
        return inputs[node[1]]
    return step(kind, [run(c, inputs) for c in node[1]])


def literal(rng):
    choice = rng.random()
    if choice < 0.3:
        return str(rng.randint(0, 12))
    if choice < 0.45:
        return rng.choice(["0.5", ".5", "5.", "1e3", "1E+3", "1e-3", "2.5e-3", "0", "0.1", "3.75", "1e300", "1e-300"])
    if choice < 0.7:
        return repr(round(rng.uniform(0, 10), rng.randint(0, 6)))
    return repr(rng.uniform(0, 100))


def gen(rng, depth):
    if depth <= 0 or rng.random() < 0.25:
        if rng.random() < 0.5:
            text = literal(rng)
            return ("const", float(text), text), text
        if rng.random() < 0.7:
            slot = rng.randrange(len(BUILTINS))
            return ("input", slot, BUILTINS[slot]), BUILTINS[slot]
        name, slot = rng.choice(EXTRAS)
        return ("input", slot, name), name
    r = rng.random()
    if r < 0.12:
        child, text = gen(rng, depth - 1)
        return ("neg", [child]), "-" + wrap(child, text)
    if r < 0.55:
        op = rng.choice("+-*/")
        left, lt = gen(rng, depth - 1)
        right, rt = gen(rng, depth - 1)
        return (op, [left, right]), wrap(left, lt) + " " + op + " " + wrap(right, rt)
    name = rng.choice(list(FUNCTIONS))
    args = [gen(rng, depth - 1) for _ in range(FUNCTIONS[name])]
    return (name, [a[0] for a in args]), name + "(" + ", ".join(a[1] for a in args) + ")"


def wrap(node, text):
    """Operands that are operator expressions get parentheses, so the text
    parses back to exactly this tree."""
    return "(" + text + ")" if node[0] in ("+", "-", "*", "/", "neg") else text


def input_value(rng):
    r = rng.random()
    if r < 0.03:
        return rng.choice([math.nan, INF, -INF])
    if r < 0.08:
        return rng.choice([0.0, -0.0, 1e300, -1e300, 5e-324, 1.0])
    if r < 0.6:
        return rng.uniform(-4, 4)
    return rng.uniform(0, 2)


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    for _ in range(count):
        tree, text = gen(rng, rng.randint(1, 6))
        while len(text.encode()) > 512:
            tree, text = gen(rng, rng.randint(1, 6))
        inputs = [input_value(rng) for _ in range(40)]
        try:
            folded = fold(tree)
            try:
                result = run(folded, inputs)
                if not finite(result):
                    raise Fault("NonFinite")  # a bare input is checked only at the end
                expected = "value:%016x" % bits(result)
            except Fault as fault:
                expected = "fault:" + str(fault)
        except ParseFault as fault:
            expected = "parse:" + ("NonFiniteConstant" if str(fault) == "NonFinite" else "ClampBounds")
        print(text + "\t" + ",".join("%016x" % bits(x) for x in inputs) + "\t" + expected)


main()
