#!/usr/bin/env python3
"""Mutation pass over one C++ source file.

Applies one small change at a time to FILE (a relational operator's boundary,
== and != swapped, a negated condition, a removed statement or return, an
integer constant plus or minus one, two call arguments swapped), rebuilds,
runs the tests that cover the file, and prints every change that no test
noticed, with its file:line and the changed line.

By default the source tree is mirrored into a work folder (build/mutate) and
built there, so the tree and its other builds never see a mutant. With
--build-dir the given build is used and FILE is changed in place; it is put
back after every mutant, on Ctrl-C and on SIGTERM alike.

Exit status: 0 when every mutant was noticed, 1 when some survived, 2 on a
usage error, 3 when the unchanged code does not build or fails its tests.
"""

import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

# The folder a file lives in -> the CTest label of the tests that cover it.
FOLDER_LABELS = {
    "common": "common",
    "browser": "browser",
    "daemon": "daemon",
    "relay": "relay",
    "standin-daemon": "standin",
    "tools/client": "client",
    "tools/register": "register",
}

# Folders the mirror leaves out: downloads and the repository itself (and the
# builds, build*, at the top).
SKIPPED_DIRS = {".git", "node_modules", "_CPack_Packages", "__pycache__"}


class UsageError(Exception):
    pass


class Interrupted(Exception):
    pass


def fail_usage(message):
    raise UsageError(message)


# --- reading the source ---------------------------------------------------

def mask_source(text):
    """The text with comments, string and character literals and preprocessor
    lines blanked out (same length, line feeds kept), so that the mutators see
    code only and offsets still point into the original."""
    out = list(text)
    i, n = 0, len(text)
    line_start = True

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if line_start and c in " \t":
            i += 1
            continue
        if line_start and c == "#":
            # A preprocessor line, continued by a trailing backslash.
            j = i
            while j < n:
                if text[j] == "\n" and text[j - 1] != "\\":
                    break
                j += 1
            blank(i, j)
            i = j
            continue
        line_start = False
        if c == "\n":
            line_start = True
            i += 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not _ident(text[i - 1])):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            blank(i, j)
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                i += 1  # a digit separator, 1'000
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            blank(i, j)
            i = j
        else:
            i += 1
    return "".join(out)


def _ident(c):
    return c.isalnum() or c == "_"


class Mutant:
    def __init__(self, start, end, replacement, kind):
        self.start, self.end = start, end
        self.replacement = replacement
        self.kind = kind
        self.line = 0

    def apply(self, text):
        return text[: self.start] + self.replacement + text[self.end:]


def matching(masked, at, opening, closing):
    """Index of the bracket closing the one at `at`, or -1."""
    depth = 0
    for k in range(at, len(masked)):
        if masked[k] == opening:
            depth += 1
        elif masked[k] == closing:
            depth -= 1
            if depth == 0:
                return k
    return -1


def relational(masked):
    # Spaced operators only: a template's angle brackets are never spaced.
    swaps = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
    for m in re.finditer(r"(?<=\s)(<=|>=|==|!=|<|>)(?=\s)", masked):
        op = m.group(1)
        yield Mutant(m.start(), m.end(), swaps[op], f"{op} -> {swaps[op]}")


def negations(masked):
    for m in re.finditer(r"\b(if|while)\s*\(", masked):
        open_at = m.end() - 1
        close_at = matching(masked, open_at, "(", ")")
        if close_at < 0:
            continue
        inner = masked[open_at + 1: close_at]
        if ";" in inner or not inner.strip() or DECLARATION.match(inner):
            continue  # an initializer or a declaration, or nothing to negate
        yield Mutant(open_at + 1, close_at, None, f"{m.group(1)} condition negated")


STATEMENT = re.compile(
    r"(?:(?<=[;{}])|(?<=\)))(\s*)"            # after a statement, a brace or a control's )
    r"((?:return\b[^;{}]*|break|continue"      # return, break, continue
    r"|(?!(?:if|while|for|switch|else|do|case|sizeof|new|delete)\b)"
    r"(?:\+\+|--|\*)?(?:::)?[A-Za-z_][\w:]*"  # or an expression statement: a name
    r"(?:\s*(?:\.|->)\s*[A-Za-z_]\w*|\[[^;\]]*\])*"  # members and subscripts
    r"\s*(?:\(|\+\+|--|[-+*/%|&^]?=(?!=)|<<=|>>=)[^;{}]*)"  # then a call or assignment
    r";)")


def removals(masked):
    for m in STATEMENT.finditer(masked):
        body = m.group(2)
        if body.count("(") != body.count(")"):
            continue
        if re.match(r"(?:return|break|continue)\b", body):
            kind = "statement removed: " + body.split()[0].rstrip(";")
        else:
            kind = "statement removed"
        yield Mutant(m.start(2), m.end(2), "{}", kind)


def constants(masked):
    for m in re.finditer(r"(?<![\w.])(0[xX][0-9a-fA-F']+|\d[\d']*)([uUlL]*)(?![\w.'])", masked):
        digits = m.group(1).replace("'", "")
        value = int(digits, 16) if digits[:2].lower() == "0x" else int(digits, 10)
        if digits.startswith("0") and len(digits) > 1 and digits[:2].lower() != "0x":
            continue  # octal, rare enough to leave alone
        suffix = m.group(2)
        for delta in (1, -1):
            changed = value + delta
            if changed < 0:
                text = f"(-1{suffix})" if not suffix else None
                if text is None:
                    continue
            else:
                text = (hex(changed) if digits[:2].lower() == "0x" else str(changed)) + suffix
            yield Mutant(m.start(), m.end(), text, f"{m.group(0)} -> {text}")


DECLARATION = re.compile(r"^\s*(?:const\s+)?[\w:<>,]+[\s*&]+[*&]*\w+\s*(?:=.*)?$", re.S)


def split_arguments(masked, open_at, close_at):
    """Top-level argument spans between the call's parentheses."""
    spans, depth, start = [], 0, open_at + 1
    for k in range(open_at + 1, close_at):
        c = masked[k]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            spans.append((start, k))
            start = k + 1
    spans.append((start, close_at))
    return spans


def swaps(masked, text):
    for m in re.finditer(r"(?<![\w])([A-Za-z_][\w:]*)\s*(?:<[^;(){}]*>)?\s*\(", masked):
        if m.group(1) in ("if", "while", "for", "switch", "return", "sizeof", "catch",
                          "static_assert", "decltype", "alignof", "noexcept"):
            continue
        open_at = m.end() - 1
        close_at = matching(masked, open_at, "(", ")")
        if close_at < 0:
            continue
        spans = split_arguments(masked, open_at, close_at)
        if len(spans) < 2:
            continue
        for (a0, a1), (b0, b1) in zip(spans, spans[1:]):
            first, second = text[a0:a1], text[b0:b1]
            if not first.strip() or not second.strip() or first.strip() == second.strip():
                continue
            if DECLARATION.match(masked[a0:a1]) or DECLARATION.match(masked[b0:b1]):
                continue  # a parameter list, not a call
            lead_a = first[: len(first) - len(first.lstrip())]
            lead_b = second[: len(second) - len(second.lstrip())]
            replacement = (lead_a + second.strip() + first[len(first.rstrip()):] +
                           text[a1:b0] + lead_b + first.strip() + second[len(second.rstrip()):])
            yield Mutant(a0, b1, replacement,
                         f"arguments of {m.group(1)} swapped: {first.strip()} <-> {second.strip()}")


def mutants_of(text):
    masked = mask_source(text)
    found = []
    for make in (relational, negations, removals, constants):
        found.extend(make(masked))
    found.extend(swaps(masked, text))
    for mutant in found:
        if mutant.replacement is None:  # a negation: !( original )
            mutant.replacement = "!(" + text[mutant.start: mutant.end].strip() + ")"
        mutant.line = text.count("\n", 0, mutant.start) + 1
    found.sort(key=lambda mu: (mu.start, mu.end, mu.kind))
    return found


def line_of(text, number):
    return text.split("\n")[number - 1]


# --- running --------------------------------------------------------------

class Runner:
    def __init__(self, args):
        self.args = args
        self.child = None

    def run(self, command, timeout=None, quiet=True, cwd=None):
        """(status, seconds, output); status None when the timeout ended it."""
        started = time.monotonic()
        self.child = subprocess.Popen(
            command, cwd=cwd, stdout=subprocess.PIPE if quiet else None,
            stderr=subprocess.STDOUT if quiet else None, start_new_session=True)
        try:
            output, _ = self.child.communicate(timeout=timeout)
            status = self.child.returncode
        except subprocess.TimeoutExpired:
            self.stop_child()
            output, status = b"", None
        finally:
            self.child = None
        text = output.decode(errors="replace") if output else ""
        return status, time.monotonic() - started, text

    def stop_child(self):
        child = self.child
        if child is None or child.poll() is not None:
            return
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        child.wait()

    def build(self, build_dir):
        command = ["cmake", "--build", build_dir, "-j", str(self.args.jobs)]
        for target in self.args.target:
            command += ["--target", target]
        return self.run(command, timeout=self.args.build_timeout)

    def test(self, test_dir, selection, timeout):
        command = ["ctest", "--test-dir", test_dir, "-j", str(self.args.jobs),
                   "--stop-on-failure", "--output-on-failure"] + selection
        return self.run(command, timeout=timeout)


def tests_selected(runner, test_dir, selection):
    status, _, output = runner.run(["ctest", "--test-dir", test_dir, "-N"] + selection)
    m = re.search(r"Total Tests:\s*(\d+)", output)
    return int(m.group(1)) if status == 0 and m else 0


def mirror(source_root, into, exclude):
    """Makes `into` hold the source tree's files; a file is rewritten only when
    its bytes differ, so the work build stays incremental."""
    wanted = set()
    for folder, dirs, files in os.walk(source_root):
        rel_folder = os.path.relpath(folder, source_root)
        kept = []
        for d in dirs:
            full = os.path.realpath(os.path.join(folder, d))
            top_build = rel_folder == "." and d.startswith("build")
            if d in SKIPPED_DIRS or top_build or any(
                    full == e or full.startswith(e + os.sep) for e in exclude):
                continue
            kept.append(d)
        dirs[:] = kept
        for name in files:
            rel = os.path.normpath(os.path.join(rel_folder, name))
            wanted.add(rel)
            source, target = os.path.join(source_root, rel), os.path.join(into, rel)
            if os.path.islink(source) or not os.path.isfile(source):
                continue
            with open(source, "rb") as f:
                data = f.read()
            if os.path.isfile(target) and not os.path.islink(target):
                with open(target, "rb") as f:
                    if f.read() == data:
                        shutil.copymode(source, target)
                        continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if os.path.lexists(target):
                os.unlink(target)
            with open(target, "wb") as f:
                f.write(data)
            shutil.copymode(source, target)
    for folder, _, files in os.walk(into):
        for name in files:
            rel = os.path.normpath(os.path.relpath(os.path.join(folder, name), into))
            if rel not in wanted:
                os.unlink(os.path.join(folder, name))


def cache_value(build_dir, key):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8",
                  errors="replace") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def write_bumped(path, data, previous_ns):
    """Writes data and makes sure the file's time moves forward, so the build
    sees every change even within one clock tick."""
    with open(path, "wb") as f:
        f.write(data)
    st = os.stat(path)
    if st.st_mtime_ns <= previous_ns:
        bumped = previous_ns + 1_000_000
        os.utime(path, ns=(bumped, bumped))
        return bumped
    return st.st_mtime_ns


def parse_ranges(values):
    ranges = []
    for value in values:
        for part in value.split(","):
            m = re.fullmatch(r"\s*(\d+)\s*(?:-\s*(\d+))?\s*", part)
            if not m:
                fail_usage(f"--lines: '{part}' is not N or N-M")
            low = int(m.group(1))
            high = int(m.group(2)) if m.group(2) else low
            if high < low:
                fail_usage(f"--lines: '{part}' ends before it starts")
            ranges.append((low, high))
    return ranges


class Parser(argparse.ArgumentParser):
    def error(self, message):
        fail_usage(message)


def parse_args(argv):
    parser = Parser(
        prog="mutate.py",
        description="Applies one small change at a time to a C++ source file, rebuilds, "
                    "runs the tests that cover it and prints each change no test noticed.",
        epilog="Example: scripts/mutate.py relay/launch.cc --lines 20-40 --max 10")
    parser.add_argument("file", help="the C++ source file to mutate")
    parser.add_argument("-B", "--build-dir",
                        help="use this configured build and change FILE in place (it is "
                             "restored after each mutant); default: a mirror of the tree "
                             "built in --work")
    parser.add_argument("--work", help="folder for the mirrored tree and its build "
                                       "(default: SOURCE_ROOT/build/mutate)")
    parser.add_argument("--source-root",
                        help="the tree to mirror (default: the one this script is in)")
    parser.add_argument("--cmake-arg", action="append", default=None, metavar="ARG",
                        help="configure argument for the work build (repeatable; default "
                             "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_WERROR=ON)")
    parser.add_argument("-L", "--label", help="CTest label regex of the tests to run "
                                              "(default: the file's folder's label)")
    parser.add_argument("-R", "--regex", help="CTest name regex of the tests to run")
    parser.add_argument("-E", "--exclude", help="CTest name regex of tests to leave out")
    parser.add_argument("--exclude-label", help="CTest label regex of tests to leave out")
    parser.add_argument("--lines", action="append", default=[], metavar="N-M",
                        help="only mutants on these lines (repeatable, comma-separated)")
    parser.add_argument("--max", type=int, help="at most this many mutants, the first ones")
    parser.add_argument("--sample", type=int, help="at most this many mutants, chosen at random")
    parser.add_argument("--seed", type=int, default=1, help="seed for --sample (default 1)")
    parser.add_argument("--timeout", type=float,
                        help="seconds a mutant's tests may take before it counts as noticed "
                             "(default: three times the unchanged run, at least 60)")
    parser.add_argument("--build-timeout", type=float, default=1800,
                        help="seconds a build may take (default 1800)")
    parser.add_argument("-j", "--jobs", type=int, default=6,
                        help="build and test jobs (default 6)")
    parser.add_argument("--target", action="append", default=[],
                        help="build only this target (repeatable; default: all)")
    parser.add_argument("--list", action="store_true",
                        help="print the mutants and stop: no build, no tests")
    args = parser.parse_args(argv)
    for name in ("max", "sample", "jobs"):
        value = getattr(args, name)
        if value is not None and value < 1:
            fail_usage(f"--{name} must be at least 1")
    if args.timeout is not None and args.timeout <= 0:
        fail_usage("--timeout must be positive")
    if args.build_dir and (args.work or args.cmake_arg):
        fail_usage("--build-dir uses a build as it is: --work and --cmake-arg do not apply")
    return args


def folder_label(rel_path):
    best = None
    for folder, label in FOLDER_LABELS.items():
        if rel_path.startswith(folder + "/") and (best is None or len(folder) > len(best[0])):
            best = (folder, label)
    return best


def main(argv):
    args = parse_args(argv)
    ranges = parse_ranges(args.lines)
    runner = Runner(args)

    if args.build_dir:
        build_dir = os.path.realpath(args.build_dir)
        source_root = cache_value(build_dir, "CMAKE_HOME_DIRECTORY")
        if source_root is None:
            fail_usage(f"{args.build_dir}: not a configured CMake build (no CMakeCache.txt)")
        if args.source_root and os.path.realpath(args.source_root) != os.path.realpath(
                source_root):
            fail_usage(f"{args.build_dir} is a build of {source_root}, not {args.source_root}")
    else:
        here = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
        source_root = args.source_root or here
    source_root = os.path.realpath(source_root)
    if not os.path.isfile(os.path.join(source_root, "CMakeLists.txt")):
        fail_usage(f"{source_root}: no CMakeLists.txt")

    file_path = os.path.realpath(args.file if os.path.isabs(args.file) or os.path.exists(
        args.file) else os.path.join(source_root, args.file))
    if not os.path.isfile(file_path):
        fail_usage(f"{args.file}: no such file")
    rel = os.path.relpath(file_path, source_root)
    if rel.startswith(".."):
        fail_usage(f"{args.file} is not inside {source_root}")

    with open(file_path, "rb") as f:
        original = f.read()
    try:
        text = original.decode("utf-8")
    except UnicodeDecodeError:
        fail_usage(f"{args.file}: not UTF-8 text")

    mutants = mutants_of(text)
    if ranges:
        mutants = [mu for mu in mutants if any(lo <= mu.line <= hi for lo, hi in ranges)]
    if args.sample is not None and len(mutants) > args.sample:
        chosen = random.Random(args.seed).sample(range(len(mutants)), args.sample)
        mutants = [mutants[k] for k in sorted(chosen)]
    if args.max is not None:
        mutants = mutants[: args.max]

    if args.list:
        for mu in mutants:
            print(f"{rel}:{mu.line}: {mu.kind}")
            print(f"    + {line_of(mu.apply(text), mu.line).strip()}")
        return 0
    if not mutants:
        print(f"{rel}: no mutants", file=sys.stderr)
        return 0

    # Where the mutants go and where they are built.
    if args.build_dir:
        target_file = file_path
        test_root = build_dir
    else:
        work = os.path.realpath(args.work or os.path.join(source_root, "build", "mutate"))
        tree = os.path.join(work, "src")
        build_dir = os.path.join(work, "build")
        os.makedirs(tree, exist_ok=True)
        print(f"mutate: mirroring {source_root} into {tree}", file=sys.stderr)
        mirror(source_root, tree, exclude=[work])
        target_file = os.path.join(tree, rel)
        test_root = build_dir
        if cache_value(build_dir, "CMAKE_HOME_DIRECTORY") is None:
            cmake_args = args.cmake_arg if args.cmake_arg is not None else [
                "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DRELAY_WERROR=ON"]
            status, _, output = runner.run(["cmake", "-S", tree, "-B", build_dir] + cmake_args)
            if status != 0:
                sys.stderr.write(output)
                print("mutate: the work build did not configure", file=sys.stderr)
                return 3

    # The tests: a label, a name regex, or the label of the file's folder.
    selection = []
    if args.label:
        selection += ["-L", args.label]
    if args.regex:
        selection += ["-R", args.regex]
    if args.exclude:
        selection += ["-E", args.exclude]
    if args.exclude_label:
        selection += ["-LE", args.exclude_label]
    test_dir = test_root
    backup = os.path.join(build_dir, "mutate-original-" + rel.replace(os.sep, "_"))
    if os.path.exists(backup):
        print(f"mutate: {backup} is left from a run that was cut off; put it back over "
              f"{target_file} if that file still holds a mutant, then remove it",
              file=sys.stderr)
        return 3

    stats = {"killed": 0, "survived": 0, "unbuilt": 0, "timeout": 0}
    survivors = []
    mtime = os.stat(target_file).st_mtime_ns
    built_mutant = False

    def on_signal(number, _frame):
        raise Interrupted(signal.Signals(number).name)

    # Ctrl-C even where the caller started this with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)
    try:
        print(f"mutate: building {build_dir}", file=sys.stderr)
        status, _, output = runner.build(build_dir)
        if status != 0:
            sys.stderr.write(output[-4000:])
            print("mutate: the unchanged code does not build", file=sys.stderr)
            return 3
        if not args.label and not args.regex:
            owner = folder_label(rel)
            if owner and tests_selected(runner, test_root, ["-L", owner[1]]) > 0:
                selection += ["-L", owner[1]]
            elif owner and os.path.isdir(os.path.join(build_dir, owner[0])):
                test_dir = os.path.join(build_dir, owner[0])  # the folder's own tests
        count = tests_selected(runner, test_dir, selection)
        if count == 0:
            fail_usage("no tests selected: give -L or -R")
        print(f"mutate: {count} tests ({' '.join(selection) or test_dir}), "
              f"{len(mutants)} mutants", file=sys.stderr)
        status, seconds, output = runner.test(test_dir, selection, timeout=None)
        if status != 0:
            sys.stderr.write(output[-4000:])
            print("mutate: the unchanged code fails its tests", file=sys.stderr)
            return 3
        timeout = args.timeout or max(60.0, 3 * seconds)

        with open(backup, "wb") as f:
            f.write(original)
        for index, mu in enumerate(mutants, 1):
            changed = mu.apply(text)
            mtime = write_bumped(target_file, changed.encode("utf-8"), mtime)
            built_mutant = True
            status, build_seconds, _ = runner.build(build_dir)
            if status != 0:
                verdict = "did not build"
                stats["unbuilt"] += 1
            else:
                status, seconds, _ = runner.test(test_dir, selection, timeout)
                if status is None:
                    verdict = "noticed (timed out)"
                    stats["timeout"] += 1
                elif status != 0:
                    verdict = "noticed"
                    stats["killed"] += 1
                else:
                    verdict = "SURVIVED"
                    stats["survived"] += 1
                    survivors.append(mu)
                    print(f"{rel}:{mu.line}: {mu.kind}")
                    print(f"    - {line_of(text, mu.line).strip()}")
                    print(f"    + {line_of(changed, mu.line).strip()}", flush=True)
            print(f"[{index}/{len(mutants)}] {rel}:{mu.line} {mu.kind}: {verdict}",
                  file=sys.stderr, flush=True)
            mtime = write_bumped(target_file, original, mtime)
    except (KeyboardInterrupt, Interrupted) as stop:
        runner.stop_child()
        print(f"mutate: stopped ({stop or 'Ctrl-C'})", file=sys.stderr)
        return 130
    finally:
        runner.stop_child()
        with open(target_file, "rb") as f:
            if f.read() != original:
                write_bumped(target_file, original, mtime)
        if os.path.exists(backup):
            os.unlink(backup)
        if built_mutant:
            # The build last saw a mutant: build the real code again, so that
            # nothing run from this build tests a change that is gone.
            for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(number, signal.SIG_IGN)
            status, _, _ = runner.build(build_dir)
            if status != 0:
                print(f"mutate: rebuild {build_dir}: it may still hold a mutant's binaries",
                      file=sys.stderr)

    print(f"mutate: {len(mutants)} mutants: {stats['killed']} noticed, {stats['timeout']} "
          f"timed out, {stats['unbuilt']} did not build, {stats['survived']} survived",
          file=sys.stderr)
    return 1 if survivors else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except UsageError as error:
        print(f"mutate.py: {error}", file=sys.stderr)
        sys.exit(2)
