#!/usr/bin/env python3
"""The longest one request can take: a daemon that takes each request and
closes without a word just before the reply deadline (after 8.8 s), so that
every try is a fresh try that fails. Prints how long the relay takes to answer
a ping and an "open" request; judges neither.

    python3 bench/worst_case.py RELAY [HOLD_MS]

RELAY is the built relay (build/normal/corvanthel-relay). With nothing at
/opt/corvanthel/bin/corvanthel the launch for "open" starts nothing, and the
relay goes on trying the daemon for its whole launch window.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


def hold_and_close(conn, hold_s):
    with conn:
        got = b""
        while b"\n" not in got:
            chunk = conn.recv(65536)
            if not chunk:
                return
            got += chunk
        time.sleep(hold_s)


def serve(listener, hold_s):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=hold_and_close, args=(conn, hold_s), daemon=True).start()


def read_exactly(stream, count):
    data = b""
    while len(data) < count:
        chunk = stream.read(count - len(data))
        if not chunk:
            raise SystemExit("the relay ended before its reply")
        data += chunk
    return data


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    relay = sys.argv[1]
    hold_s = (int(sys.argv[2]) if len(sys.argv) == 3 else 8800) / 1000
    with tempfile.TemporaryDirectory() as runtime:
        os.mkdir(os.path.join(runtime, "corvanthel"), 0o700)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(os.path.join(runtime, "corvanthel", "browser.sock"))
        listener.listen(16)
        threading.Thread(target=serve, args=(listener, hold_s), daemon=True).start()
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        with subprocess.Popen([relay], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              env=env) as proc:
            for request in (b'{"id":1,"op":"ping"}', b'{"id":2,"op":"open"}'):
                start = time.monotonic()
                proc.stdin.write(struct.pack("<I", len(request)) + request)
                proc.stdin.flush()
                (length,) = struct.unpack("<I", read_exactly(proc.stdout, 4))
                reply = read_exactly(proc.stdout, length).decode()
                print(f"{request.decode()}: {time.monotonic() - start:.1f} s: {reply}")
            proc.stdin.close()


if __name__ == "__main__":
    main()
