#!/usr/bin/python3
"""Validates corvanthel-register's JSON against its schema: check --json
reports against check-report.schema.json, or with --lines the lines of
register --json and unregister --json (one JSON object a line) against
register-lines.schema.json.

usage: validate_report.py [--lines] SCHEMA [REPORT...]   (standard input without REPORT)
Exit status 0 when each report is valid, 1 when one is not (each fault on a
line of standard error), 2 on a usage error."""
import json
import sys

import jsonschema


def documents(name, text, lines):
    """Each JSON document of text, with where it is: the whole text, or each
    line of it."""
    if not lines:
        yield name, text
        return
    for number, line in enumerate(text.splitlines(), 1):
        yield f"{name}:{number}", line


def main(args):
    lines = bool(args) and args[0] == "--lines"
    if lines:
        args = args[1:]
    if not args or args[0].startswith("-"):
        print("usage: validate_report.py [--lines] SCHEMA [REPORT...]", file=sys.stderr)
        return 2
    with open(args[0], encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    faults = 0
    for name in args[1:] or ["-"]:
        text = sys.stdin.read() if name == "-" else open(name, encoding="utf-8").read()
        for where, document in documents(name, text, lines):
            try:
                report = json.loads(document)
            except ValueError as error:
                print(f"{where}: not JSON: {error}", file=sys.stderr)
                faults += 1
                continue
            for error in validator.iter_errors(report):
                path = "/".join(str(p) for p in error.absolute_path)
                print(f"{where}: /{path}: {error.message[:300]}", file=sys.stderr)
                faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
