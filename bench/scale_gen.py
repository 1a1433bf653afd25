#!/usr/bin/python3
"""Generates installation files for the lockhost scale benchmark (bench/scale.py).

    bench/scale_gen.py ELEMENTS VARIANT OUT.json

ELEMENTS is the number of elements of the base installation. A tenth of them
are lockers' elements (flags 192): each has a locker item of its own and
governs 5 to 20 items; every 20th also governs the next element's locker, so
short chains exist. The other elements are plain (flags 0, one item each).
Every item of the persistent store has a "knx" field; the group addresses run
through the three-level range 0/0/0..31/7/255 and repeat after 65,536 items,
as the format allows no more.

VARIANT:
  base      the installation as above
  unknown   the same, every item with one key the loader does not know
            ("ets": group-address metadata, as exports with extra data have)
  cycles    the base plus 5,000 lock cycles (10,000 more elements, two per
            cycle, each locker setting the other's locker)
  hot       the base plus 10,000 more lockers' elements, all on one item

The output is deterministic: the same arguments give the same file.
"""

import json
import sys

VARIANTS = ("base", "unknown", "cycles", "hot")
CYCLES = 5000
HOT_LOCKERS = 10000

# (dpt, value when locked, idle value) for governed items, picked in turn.
GOVERNED_TYPES = (
    ("1.008", "1", "0"),   # blind up/down
    ("1.001", "0", "1"),   # switch
    ("5.001", "100", "0"), # blind position
    ("20.102", "frost", "comfort"),  # heating mode
    ("1.001", "0", "0"),
)


def ga(n):
    n %= 65536
    return "%d/%d/%d" % (n >> 11, (n >> 8) & 7, n & 255)


def locked_count(j):
    # 5..20 items, spread by a fixed multiplicative hash
    return 5 + (j * 2654435761 >> 7) % 16


def locker_element_count(elements):
    return max(1, elements // 10)


def explain_locker():
    """The locker the benchmark explains: the head of the first chain."""
    return "lk0"


class Writer:
    def __init__(self, out, unknown):
        self.out = out
        self.unknown = unknown
        self.ga = 0
        self.first_item = True
        self.first_element = True
        self.items = 0
        self.elements = 0

    def item(self, iid, name, value, dpt, status=True):
        n = self.ga
        self.ga += 1
        knx = {"ga": ga(n), "dpt": dpt}
        if status:
            knx["status"] = [ga(n + 32768)]
        it = {"id": iid, "name": name, "value": value, "knx": knx}
        if self.unknown:
            it["ets"] = {"ref": "GA-%d" % (n + 1), "comment": "imported"}
        self.out.write(("    " if self.first_item else ",\n    ") + json.dumps(it, separators=(",", ":")))
        self.first_item = False
        self.items += 1

    def element(self, eid, flags, fmap, lmap=None):
        el = {"id": eid, "flags": flags, "function_map": fmap}
        if lmap is not None:
            el["lock_ui_map"] = lmap
        self.out.write(("    " if self.first_element else ",\n    ") + json.dumps(el, separators=(",", ":")))
        self.first_element = False
        self.elements += 1


def generate(elements, variant, out):
    if variant not in VARIANTS:
        raise ValueError("unknown variant %r" % variant)
    lockers = locker_element_count(elements)
    plain = elements - lockers
    w = Writer(out, variant == "unknown")

    # Items first: the file's two arrays are written one after the other, so
    # the elements are derived again below from the same rules.
    out.write('{\n"items": [\n')
    for j in range(lockers):
        w.item("lk%d" % j, "Locker %d" % j, "0", "1.005", status=False)
        for m in range(locked_count(j)):
            if m == 0 and j % 20 == 0 and j + 1 < lockers:
                continue  # governs the next locker instead
            dpt, _, idle = GOVERNED_TYPES[(j + m) % len(GOVERNED_TYPES)]
            w.item("it%d_%d" % (j, m), "Room %d function %d" % (j, m), idle, dpt)
    for i in range(plain):
        w.item("pl%d" % i, "Light %d" % i, "0", "1.001")
    if variant == "cycles":
        for c in range(CYCLES):
            w.item("cya%d" % c, "Cycle %d A" % c, "0", "1.001", status=False)
            w.item("cyb%d" % c, "Cycle %d B" % c, "0", "1.001", status=False)
    if variant == "hot":
        w.item("hot", "Central blind", "0", "1.008")
        for h in range(HOT_LOCKERS):
            w.item("hk%d" % h, "Wind sensor %d" % h, "0", "1.005", status=False)

    out.write('\n],\n"elements": [\n')
    for j in range(lockers):
        fmap = {"lock_ui": "lk%d" % j}
        lmap = {}
        for m in range(locked_count(j)):
            key = "f%02d" % m
            if m == 0 and j % 20 == 0 and j + 1 < lockers:
                fmap[key] = "lk%d" % (j + 1)
                lmap[key] = "1"
                continue
            _, lockval, _ = GOVERNED_TYPES[(j + m) % len(GOVERNED_TYPES)]
            fmap[key] = "it%d_%d" % (j, m)
            lmap[key] = lockval
        w.element("lock%d" % j, 192, fmap, lmap)
    for i in range(plain):
        w.element("light%d" % i, 0, {"switch": "pl%d" % i})
    if variant == "cycles":
        for c in range(CYCLES):
            w.element("cy%d_ab" % c, 192, {"lock_ui": "cya%d" % c, "set": "cyb%d" % c}, {"set": "1"})
            w.element("cy%d_ba" % c, 192, {"lock_ui": "cyb%d" % c, "set": "cya%d" % c}, {"set": "1"})
    if variant == "hot":
        for h in range(HOT_LOCKERS):
            w.element("hot%d" % h, 192, {"lock_ui": "hk%d" % h, "move": "hot"}, {"move": "1"})
    out.write("\n]\n}\n")
    return w.items, w.elements


def main(argv):
    if len(argv) != 4 or argv[2] not in VARIANTS:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[3], "w", encoding="utf-8") as out:
        items, elements = generate(int(argv[1]), argv[2], out)
    print("%s: %d items, %d elements" % (argv[3], items, elements))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
