#!/usr/bin/env python3
"""A tiny daemon for the corvanthel relay, Python 3's standard library only:
one JSON request line in, one JSON reply line out, a connection each, on the
socket the relay connects to. Run it as the browser's user; Ctrl-C stops it."""
import json, os, socket, stat

def socket_path():
    # $XDG_RUNTIME_DIR/corvanthel/browser.sock, else under /tmp, where the relay
    # connects only when every folder from /tmp/corvanthel-$USER down is private.
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    top = runtime or "/tmp/corvanthel-" + (os.environ.get("USER") or "user")
    folder = os.path.join(top, "corvanthel")
    for path in [top, folder]:
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            pass
    for path in [folder] if runtime else [top, folder]:
        info = os.lstat(path)  # anyone could have made a folder in /tmp first
        if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid() or info.st_mode & 0o022:
            raise SystemExit(path + ": not a folder of this user that only it can write")
    return os.path.join(folder, "browser.sock")

def answer(line):
    try:
        request = json.loads(line)
    except ValueError:
        return {"ok": False, "error": "not JSON"}
    if not isinstance(request, dict):
        return {"ok": False, "error": "not an object"}
    reply = {"id": request["id"]} if "id" in request else {}  # the id first
    if request.get("op") == "ping":
        reply.update(ok=True, op="ping", pong=True)
    elif request.get("op") == "echo":
        reply.update(ok=True, op="echo", request=request)
    else:
        reply.update(ok=False, error="unknown op", op=request.get("op"))
    return reply

path = socket_path()
if os.path.exists(path):
    os.unlink(path)  # left by an earlier run: one daemon at a time
with socket.socket(socket.AF_UNIX) as server:
    server.bind(path)
    server.listen()
    while True:
        connection, _ = server.accept()
        connection.settimeout(5)  # a peer that sends nothing holds it up no longer
        with connection, connection.makefile("rwb") as stream:
            try:
                line = stream.readline(1000001)  # the relay sends at most 1,000,000 bytes
                if line:
                    stream.write(json.dumps(answer(line), separators=(",", ":")).encode() + b"\n")
                    stream.flush()
            except OSError:
                pass  # the peer went away
