#!/usr/bin/python3
"""FTP server for tests, on 127.0.0.1 only.

Prints "READY <port>" once it listens, then one line per command it
receives ("CMD argument"; the password is never printed). One user, one
root folder. Knobs let a test throttle the data channel, refuse MKD on
given paths, fail every STOR, RETR or DELE, delay every reply, answer SIZE
with less than the file holds, or cut the data connection of a RETR or a
STOR after some bytes.
"""

import argparse
import logging
import socket
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FileProducer, FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--passive-ports", default="", help="FIRST-LAST; default: any free port")
    ap.add_argument("--throttle", type=int, default=0, help="data bytes per second, both ways")
    ap.add_argument("--refuse-mkd", action="append", default=[], help="answer 550 to MKD of this path")
    ap.add_argument("--fail-stor", action="store_true")
    ap.add_argument("--fail-retr", action="store_true")
    ap.add_argument("--slow-ms", type=int, default=0, help="delay before every reply")
    ap.add_argument("--fail-dele", action="store_true")
    ap.add_argument("--size-lie", type=int, default=0, help="SIZE answers this many bytes less")
    ap.add_argument("--cut-retr-after", type=int, default=0,
                    help="RETR ends the data connection after this many bytes, answering 226")
    ap.add_argument("--cut-stor-after", type=int, default=0,
                    help="STOR closes the data connection after this many bytes, answering 426")
    a = ap.parse_args()

    def out(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            out("PASS" if cmd == "PASS" else ("%s %s" % (cmd, arg or "")).rstrip())
            return super().pre_process_command(line, cmd, arg)

        def respond(self, resp, *args, **kwargs):
            if a.slow_ms:
                time.sleep(a.slow_ms / 1000.0)
            return super().respond(resp, *args, **kwargs)

        def ftp_MKD(self, path):
            if self.fs.fs2ftp(path) in a.refuse_mkd:
                self.respond("550 Refused by the test.")
                return None
            return super().ftp_MKD(path)

        def ftp_STOR(self, file, mode="w"):
            if a.fail_stor:
                self.respond("553 Upload refused by the test.")
                return None
            return super().ftp_STOR(file, mode)

        def ftp_RETR(self, file):
            if a.fail_retr:
                self.respond("550 Download refused by the test.")
                return None
            if a.cut_retr_after:
                try:
                    fd = self.run_as_current_user(self.fs.open, file, "rb")
                except OSError as err:
                    self.respond("550 %s." % err.strerror)
                    return None
                producer = FileProducer(Cut(fd, a.cut_retr_after), self._current_type)
                self.push_dtp_data(producer, isproducer=True, file=Cut(fd, 0), cmd="RETR")
                return file
            return super().ftp_RETR(file)

        def ftp_DELE(self, path):
            if a.fail_dele:
                self.respond("550 Delete refused by the test.")
                return None
            return super().ftp_DELE(path)

        def ftp_SIZE(self, path):
            if a.size_lie:
                try:
                    size = self.run_as_current_user(self.fs.getsize, path)
                except OSError as err:
                    self.respond("550 %s." % err.strerror)
                    return None
                self.respond("213 %d" % max(0, size - a.size_lie))
                return None
            return super().ftp_SIZE(path)

    class Cut:
        """The first `left` bytes of a file (no fileno: no sendfile)."""

        def __init__(self, f, left):
            self.f = f
            self.left = left
            self.name = f.name

        @property
        def closed(self):
            return self.f.closed

        def read(self, size):
            chunk = self.f.read(min(size, self.left))
            self.left -= len(chunk)
            return chunk

        def close(self):
            self.f.close()

    auth = DummyAuthorizer()
    auth.add_user(a.user, a.password, a.root, perm="elradfmwMT")
    Handler.authorizer = auth
    Handler.banner = "test FTP server ready."
    Handler.auth_failed_timeout = 0.1
    if a.passive_ports:
        first, last = (int(p) for p in a.passive_ports.split("-"))
        Handler.passive_ports = range(first, last + 1)
    if a.throttle:
        # Small pieces, each followed by the time it takes at the rate, and
        # a small receive buffer, so that a transfer really runs that long.
        piece = 4096

        class Throttled(DTPHandler):
            ac_in_buffer_size = piece
            ac_out_buffer_size = piece

            def __init__(self, sock, cmd_channel):
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, piece)
                super().__init__(sock, cmd_channel)

            def use_sendfile(self):
                return False

            def recv(self, buffer_size):
                chunk = super().recv(min(buffer_size, piece))
                time.sleep(len(chunk) / a.throttle)
                return chunk

            def send(self, data):
                sent = super().send(data[:piece])
                time.sleep(sent / a.throttle)
                return sent

        Handler.dtp_handler = Throttled
    if a.cut_stor_after:
        class CutStor(DTPHandler):
            def handle_read(self):
                if self.receive and self.tot_bytes_received >= a.cut_stor_after:
                    self._resp = ("426 Data connection cut by the test.", logging.info)
                    self.close()
                    return
                super().handle_read()

            handle_read_event = handle_read  # the base binds its own

        Handler.dtp_handler = CutStor

    logging.basicConfig(level=logging.WARNING)
    server = FTPServer(("127.0.0.1", a.port), Handler)
    out("READY %d" % server.socket.getsockname()[1])
    try:
        server.serve_forever(handle_exit=False)
    finally:
        server.close_all()


if __name__ == "__main__":
    main()
