#!/usr/bin/python3
"""Validates check --json reports against check-report.schema.json.

usage: validate_report.py SCHEMA [REPORT...]   (standard input without REPORT)
Exit status 0 when each report is valid, 1 when one is not (each fault on a
line of standard error), 2 on a usage error."""
import json
import sys

import jsonschema


def main(args):
    if not args or args[0].startswith("-"):
        print("usage: validate_report.py SCHEMA [REPORT...]", file=sys.stderr)
        return 2
    with open(args[0], encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    faults = 0
    for name in args[1:] or ["-"]:
        text = sys.stdin.read() if name == "-" else open(name, encoding="utf-8").read()
        try:
            report = json.loads(text)
        except ValueError as error:
            print(f"{name}: not JSON: {error}", file=sys.stderr)
            faults += 1
            continue
        for error in validator.iter_errors(report):
            where = "/".join(str(p) for p in error.absolute_path)
            print(f"{name}: /{where}: {error.message[:300]}", file=sys.stderr)
            faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
