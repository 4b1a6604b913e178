#!/usr/bin/env python3
# Replays the two script calls of one billed call (admission, then the
# release after the commit) against a redis-server of its own under
# callgrind, N and then 2N times, and prints Redis's instructions per call
# (the difference of the two runs over N, so start-up and fixed costs drop
# out), with its commands per call by name. The keys and arguments are
# built as the gateway builds them: one organisation, one user, a fresh
# request each call, the balance row's total consumed rising by each
# call's charge.
#
#   bench/redis/script_replay.py [N] [--plain]
#
# --plain runs redis-server without callgrind and checks the replies only.
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LUA = os.path.join(ROOT, "lua")


def script_text(name):
    """The script as the client sends it (see LuaScript in client.cpp)."""
    seen, libs = [], []

    def append(path, out):
        with open(os.path.join(LUA, path)) as f:
            data = f.read()
        for line in data.splitlines(keepends=True):
            if not line.startswith("--@lib "):
                out.append(line)
                continue
            lib = "lib/" + line[len("--@lib "):].strip()
            if lib in seen:
                continue
            seen.append(lib)
            append(lib, libs)

    body = []
    append(name, body)
    if not libs:
        return "".join(body)
    text = "".join(libs)
    if not text.endswith("\n"):
        text += "\n"
    return text + "--@body\n" + "".join(body)


CALL_LOCALS = "local redis_call, redis_pcall, str_byte, str_find, str_match, to_number, type_of\n"
CALL_LOCALS_SET = ("if not redis_call then redis_call, redis_pcall, str_byte, str_find, str_match, to_number, type_of = "
                   "redis.call, redis.pcall, string.byte, string.find, string.match, tonumber, type end\n")


def library(text):
    """The function library the client loads for a script (LibraryOf)."""
    name = "qv_" + hashlib.sha1(text.encode()).hexdigest()
    prelude, body = "", text
    at = text.find("--@body\n")
    if at >= 0:
        prelude, body = text[:at], text[at + len("--@body\n"):]
    lib = "#!lua name=" + name + "\n" + CALL_LOCALS + prelude
    lib += "\nredis.register_function{function_name='" + name + "', callback=function(KEYS, ARGV)\n"
    lib += CALL_LOCALS_SET + body + "\nend, flags={'allow-cross-slot-keys'}}\n"
    return name, lib


class Conn:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX)
        self.s.connect(path)
        self.buf = b""

    def send(self, *args):
        out = [b"*%d\r\n" % len(args)]
        for a in args:
            a = a if isinstance(a, bytes) else str(a).encode()
            out.append(b"$%d\r\n%s\r\n" % (len(a), a))
        self.s.sendall(b"".join(out))
        return self.read()

    def line(self):
        while b"\r\n" not in self.buf:
            self.buf += self.s.recv(65536)
        l, self.buf = self.buf.split(b"\r\n", 1)
        return l

    def read(self):
        l = self.line()
        t, rest = l[:1], l[1:]
        if t == b"+":
            return rest.decode()
        if t == b"-":
            return RuntimeError(rest.decode())
        if t == b":":
            return int(rest)
        if t == b"$":
            n = int(rest)
            if n < 0:
                return None
            while len(self.buf) < n + 2:
                self.buf += self.s.recv(65536)
            v, self.buf = self.buf[:n], self.buf[n + 2:]
            return v.decode()
        if t == b"*":
            n = int(rest)
            return None if n < 0 else [self.read() for _ in range(n)]
        raise ValueError(l)


NS = "quorvel"
ORG = "01JF3K8Q2M7Z9X4V6B1N5C8D0E"
USER = "01JF3K8Q2M7Z9X4V6B1N5C8D1F"
KEY = "01JF3K8Q2M7Z9X4V6B1N5C8D2G"
MODEL = "01JF3K8Q2M7Z9X4V6B1N5C8D3H"


def tagged(*parts):
    return NS + ":{" + ORG + "}:" + ":".join(parts)


class Call:
    """One billed call's two script calls, as the gateway makes them."""

    def __init__(self, conn, admit, release):
        self.c, self.admit, self.release = conn, admit, release
        self.consumed = 5_000_000_000
        self.seq = 0
        self.riding = None

    def one(self):
        """A call whose admission takes along the release of the call
        before it, as the gateway does for a busy organisation; its own
        release waits for the next call."""
        self.seq += 1
        req = "req%022d" % self.seq
        now = int(time.time() * 1000)
        win = now // 60000
        rate_keys = [tagged("rate", USER, "window", str(win)), tagged("rate", USER, "cooldown"),
                     tagged("rate", USER, "tier"), tagged("rate", USER, "violations"),
                     tagged("rate", USER, "window", str(win - 1))]
        rate_args = [str(now), "1000000"]
        hold_keys = [tagged("billing", "held"), tagged("billing", "open"), tagged("billing", "consumed")]
        most, least = 1_234_000, 34_000
        hold_args = ["900000000000", str(most), req, "|%d||%s|%s|%s" % (now + 600000, USER, KEY, MODEL),
                     str(self.consumed), str(now - 2000), str(least)]
        head = "%d%d00%d%d0" % (len(rate_keys), len(rate_args), len(hold_keys), len(hold_args))
        rides = []
        if self.riding:
            head += "1" + chr(48 + self.riding[1].index("@"))
            rides = self.riding
        r = self.c.send("FCALL", self.admit, len(rate_keys) + len(hold_keys), *rate_keys, *hold_keys, head,
                        *rate_args, *hold_args, *rides)
        if not isinstance(r, int) and (not isinstance(r, list) or r[0] != 0):
            raise SystemExit("admission refused: %r" % (r,))
        charge = 56_789
        self.consumed += charge
        self.riding = [req, "%d@%d" % (self.consumed, int(time.time() * 1000))]

    def last(self):
        """The release of the last call, on its own."""
        if not self.riding:
            return
        rel_keys = [tagged("billing", "held"), tagged("billing", "open"), tagged("billing", "consumed")]
        r = self.c.send("FCALL", self.release, len(rel_keys), *rel_keys, *self.riding)
        self.riding = None
        if isinstance(r, Exception) or r != "1234000":
            raise SystemExit("release: %r" % (r,))
        if self.c.send("GET", rel_keys[0]) != "0":
            raise SystemExit("the held counter is not back to 0")


def commandstats(c):
    out = {}
    for m in re.finditer(r"^cmdstat_([^:]+):calls=(\d+)", c.send("INFO", "commandstats"), re.M):
        out[m.group(1)] = int(m.group(2))
    return out


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    plain = "--plain" in sys.argv
    n = int(args[0]) if args else 100
    tmp = tempfile.mkdtemp(prefix="script-replay-")
    sock = os.path.join(tmp, "redis.sock")
    # One periodic run a second: its cost grows with the time the calls take
    # under callgrind, not with the calls, and would only add noise here.
    cmd = ["redis-server", "--port", "0", "--unixsocket", sock, "--save", "", "--appendonly", "no", "--hz", "1"]
    if not plain:
        cmd = ["valgrind", "--tool=callgrind", "--vgdb=yes", "--callgrind-out-file=" + tmp + "/redis.%p"] + cmd
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(600):
            if os.path.exists(sock):
                break
            time.sleep(0.1)
        time.sleep(0.3)
        c = Conn(sock)
        names = []
        for s in ("gateway_admit.lua", "billing_release.lua"):
            name, lib = library(script_text(s))
            r = c.send("FUNCTION", "LOAD", lib)
            if isinstance(r, Exception):
                raise SystemExit("%s: %s" % (s, r))
            names.append(name)
        call = Call(c, *names)
        for _ in range(20):
            call.one()
        if plain:
            for _ in range(n):
                call.one()
            call.last()
            print("replies as expected over %d calls" % (n + 20))
            return

        def control(arg):
            subprocess.run(["callgrind_control", arg, str(proc.pid)], check=True, capture_output=True)

        dumped = set()

        def total():
            control("-d")
            ir = 0
            for f in os.listdir(tmp):
                if f.startswith("redis.") and f != "redis.sock" and f not in dumped:
                    dumped.add(f)
                    with open(os.path.join(tmp, f)) as fh:
                        m = re.search(r"^(?:summary|totals): (\d+)", fh.read(), re.M)
                    if m:
                        ir += int(m.group(1))
            return ir

        runs = []
        for k in (n, 2 * n):
            control("-z")
            before = commandstats(c)
            for _ in range(k):
                call.one()
            after = commandstats(c)
            runs.append((total(), {x: after.get(x, 0) - before.get(x, 0) for x in after}))
        print("redis instructions per call: %.1fk" % ((runs[1][0] - runs[0][0]) / n / 1000))
        per = {x: (runs[1][1].get(x, 0) - runs[0][1].get(x, 0)) / n for x in runs[1][1]}
        print("commands per call: " + ", ".join("%s %.2f" % (x, v) for x, v in sorted(per.items(), key=lambda t: -t[1])
                                                  if x != "info" and v >= 0.005))
        print("profiles in " + tmp)
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
