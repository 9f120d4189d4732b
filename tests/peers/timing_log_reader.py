#!/usr/bin/python3
"""Reads a timing log with Python's csv module and prints what it holds as JSON:
{"header": [names], "blocks": [[row, ...], ...]}, a row being its list of fields
as text. An empty line ends a block; a file that ends in one has no empty block
after it. The path "-" reads the log from standard input. Exits 1 with a message when the file is not CSV that the module reads.
"""

import csv
import io
import json
import sys


def main(path):
    if path == "-":
        rows = list(csv.reader(io.TextIOWrapper(sys.stdin.buffer, newline="", encoding="ascii"), strict=True))
    else:
        with open(path, newline="", encoding="ascii") as f:
            rows = list(csv.reader(f, strict=True))
    if not rows:
        print(json.dumps({"header": [], "blocks": []}))
        return
    blocks = [[]]
    for row in rows[1:]:
        if row == []:
            blocks.append([])
        else:
            blocks[-1].append(row)
    if blocks[-1] == [] and len(blocks) > 1:
        blocks.pop()
    print(json.dumps({"header": rows[0], "blocks": blocks}))


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except (csv.Error, UnicodeDecodeError) as error:
        print("not CSV: %s" % error, file=sys.stderr)
        sys.exit(1)
