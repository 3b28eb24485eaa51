"""Python call costs of two installed builds of wicket, side by side.

Each round runs every case once in each interpreter, alternating which goes
first, so that a busy machine weighs on both alike; the figures are the
medians of the rounds. Figures only: nothing is judged.

    python bench/side_by_side.py BASE_PYTHON NEW_PYTHON [--rounds N]
"""

import argparse
import statistics
import subprocess

CASES = {
    'readAll("msg")': 'client.readAll("msg")',
    'stat("msg")': 'client.stat("msg")',
    "Dirent.name()": "entry.name()",
    'ls("util")': 'client.ls("util")',
}

PROGRAM = """
import sys, timeit, wicket
client = wicket.Client(wicket.LocalConnection())
entry = client.stat("msg")
for statement in sys.argv[1:]:
    timer = timeit.Timer(statement, globals=globals())
    calls, _ = timer.autorange()
    print(min(timer.repeat(3, calls)) / calls * 1e6)
"""


def costs(python):
    out = subprocess.run([python, "-c", PROGRAM] + list(CASES.values()), check=True,
                         capture_output=True, text=True).stdout.split()
    return [float(x) for x in out]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("base")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args(argv)
    base, new = [], []
    for i in range(args.rounds):
        if i % 2:
            new.append(costs(args.new))
            base.append(costs(args.base))
        else:
            base.append(costs(args.base))
            new.append(costs(args.new))
    print("%-18s %12s %12s %8s" % ("call", "base us", "new us", "ratio"))
    for column, name in enumerate(CASES):
        b = statistics.median(r[column] for r in base)
        n = statistics.median(r[column] for r in new)
        print("%-18s %12.3f %12.3f %8.2f" % (name, b, n, n / b))


if __name__ == "__main__":
    main()
