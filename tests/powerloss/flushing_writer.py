#!/usr/bin/env python3
"""A stand-in receiver for the crash trials' control: it takes the frames
the trials send (hello with a session, photos, culls, live frames, state)
and stores each the simplest sound way, flushing everything before it says
so: a photo's data, then its name (a hard link, never replacing), then its
folder, before RECEIVED; a new session folder into its parent before its
first photo; a cull line before its CULL line; a side file's new content
before it is renamed into place. A check that this writer fails is a check
that blames sound storage.

Usage: flushing_writer.py --folder FOLDER [other options, ignored]. Listens
on a loopback port of its own, prints "READY", then the receiver's lines for
what it stores. Test support only.
"""

import json
import os
import socket
import struct
import sys
import threading

lock = threading.Lock()  # one writer at a time for the shared side files


def log(line):
    os.write(1, (line + "\n").encode())


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_durable(path, data):
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        os.fdatasync(f.fileno())


def replace(folder, name, data):
    tmp = os.path.join(folder, name + ".tmp")
    write_durable(tmp, data)
    os.rename(tmp, os.path.join(folder, name))
    fsync_dir(folder)


def exact(sock, n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(min(n - len(out), 1 << 20))
        if not chunk:
            raise EOFError
        out += chunk
    return bytes(out)


class Connection:
    def __init__(self, sock, folder, stored):
        self.sock, self.folder, self.dir, self.stored = sock, folder, folder, stored

    def run(self):
        try:
            while True:
                head = exact(self.sock, 8)
                payload = exact(self.sock, struct.unpack("<I", head[4:8])[0])
                getattr(self, "type%d" % head[3], lambda p: None)(payload)
        except (EOFError, OSError):
            pass

    def type3(self, payload):  # hello
        session = json.loads(payload[2:]).get("session")
        self.dir = self.folder
        if session:
            path = os.path.join(self.folder, session)
            with lock:
                if not os.path.isdir(path):
                    os.mkdir(path)
                    fsync_dir(path)
                    fsync_dir(self.folder)
            self.dir = path
        log("HELLO")

    def type1(self, payload):  # photo
        n = struct.unpack("<H", payload[:2])[0]
        name = payload[2:2 + n].decode()
        part = os.path.join(self.dir, "." + name + ".part")
        write_durable(part, payload[2 + n:])
        os.link(part, os.path.join(self.dir, name))
        os.unlink(part)
        fsync_dir(self.dir)
        with lock:
            self.stored[name] = os.path.join(self.dir, name)
        log("RECEIVED %s (%d bytes)" % (name, len(payload) - 2 - n))

    def type2(self, payload):  # cull
        c = json.loads(payload)
        pick = {"pick": "1", "reject": "-1"}.get(c.get("flag"), "0")
        color = "" if c.get("color") == "none" else c.get("color", "")
        path = os.path.join(self.folder, ".quillmarsh-cull.tsv")
        with lock:
            line = "%d\t%s\t%s\t%s\n" % (c["rating"], pick, color,
                                         self.stored.get(c["name"], c["name"]))
            new = not os.path.exists(path)
            with open(path, "ab") as f:
                f.write(line.encode())
                f.flush()
                os.fdatasync(f.fileno())
            if new:
                fsync_dir(self.folder)
        log("CULL %s r=%d pick=%s color=%s" % (c["name"], c["rating"], pick, color))

    def type5(self, payload):  # live frame
        with lock:
            replace(self.folder, ".quillmarsh-live.jpg", payload)

    def type7(self, payload):  # state
        with lock:
            replace(self.folder, ".quillmarsh-state.json", payload)


def main():
    folder = sys.argv[sys.argv.index("--folder") + 1]
    os.makedirs(folder, exist_ok=True)
    replace(folder, ".quillmarsh-status.json",
            json.dumps({"camera": "", "connected": False, "folder": folder}).encode())
    listener = socket.create_server(("127.0.0.1", 0))
    log("Waiting for devices")
    log("READY control \u2192 " + folder)
    stored = {}
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=Connection(sock, folder, stored).run, daemon=True).start()


if __name__ == "__main__":
    main()
