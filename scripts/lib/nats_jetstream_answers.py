#!/usr/bin/python3
"""Whether nats-server's JetStream answers: the names of its streams, then each stream's state.

usage: nats_jetstream_answers.py HOST PORT [SECONDS]

Speaks the client protocol on a plain socket (no client library): CONNECT, SUB an inbox, then a
request to $JS.API.STREAM.NAMES and one to $JS.API.STREAM.INFO.<name> for each stream, each
answered within SECONDS (3 unless given). A server that takes connections and answers PING may
still hold a stream's store locked for good (a write that failed on a full disk): the INFO of that
stream then never comes. Exits 0 when every request was answered; otherwise prints what did not
answer and exits 1.
"""
import json
import socket
import sys
import time


class Silent(Exception):
    pass


class Conn:
    def __init__(self, host, port, seconds):
        self.seconds = seconds
        self.sock = socket.create_connection((host, port), timeout=seconds)
        self.buf = b""
        self.deadline = time.monotonic() + seconds
        line = self.line()
        if not line.startswith(b"INFO "):
            raise Silent("it greets with %r, not INFO" % line[:40])
        self.send(b'CONNECT {"verbose":false,"pedantic":false,"headers":false}\r\n')
        self.send(b"SUB _INBOX.zc-run-probe.* 1\r\n")
        self.asked = 0

    def send(self, data):
        self.sock.sendall(data)

    def fill(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout()
        self.sock.settimeout(left)
        data = self.sock.recv(65536)
        if not data:
            raise Silent("it closed the connection")
        self.buf += data

    def line(self):
        while b"\r\n" not in self.buf:
            self.fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def payload(self, size):
        while len(self.buf) < size + 2:
            self.fill()
        data, self.buf = self.buf[:size], self.buf[size + 2:]
        return data

    def request(self, subject, body=b""):
        """The answer to one request, within the bound; PINGs of the server are answered."""
        self.asked += 1
        inbox = b"_INBOX.zc-run-probe.%d" % self.asked
        self.deadline = time.monotonic() + self.seconds
        self.send(b"PUB %s %s %d\r\n%s\r\n" % (subject.encode(), inbox, len(body), body))
        while True:
            line = self.line()
            if line == b"PING":
                self.send(b"PONG\r\n")
            elif line.startswith(b"MSG "):
                parts = line.split()
                data = self.payload(int(parts[-1]))
                if parts[1] == inbox:
                    return data
            elif line.startswith(b"-ERR"):
                raise Silent("it refused the request (%s)" % line.decode("utf-8", "replace")[:200])


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 3.0
    what = "the connection"
    try:
        conn = Conn(host, port, seconds)
        names, offset = [], 0
        while True:
            what = "the names of its streams"
            got = json.loads(conn.request("$JS.API.STREAM.NAMES", json.dumps({"offset": offset}).encode()))
            page = got.get("streams") or []
            names += page
            offset += len(page)
            if not page or offset >= got.get("total", 0):
                break
        for name in names:
            what = "the state of its stream %s" % name
            conn.request("$JS.API.STREAM.INFO." + name)
    except (socket.timeout, TimeoutError):
        print("%s gave no answer within %g s" % (what, seconds))
        return 1
    except Silent as e:
        print("%s: %s" % (what, e))
        return 1
    except (OSError, ValueError) as e:
        print("%s failed (%s)" % (what, e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
