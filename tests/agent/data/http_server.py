#!/usr/bin/env python3
"""A web server on 127.0.0.1 for the agent's tests.

Serves the files of ROOT like any static web server, and a few faulty answers:
  /status/CODE/...   answers CODE with a small body
  /redirect/PATH     answers 302 with Location /PATH
  /drop/PATH         announces the whole file PATH, sends half of it and closes
  /echo              answers with the request line and headers it received
  /lie/PATH          announces 1000 bytes more than the file PATH holds, sends it and closes
  /reset/PATH        sends half of the file PATH and resets the connection
  /gzip/PATH         sends the file PATH gzip-compressed with Content-Encoding: gzip
  /trickle/PATH      sends the file PATH one byte every 0.2 s
  /anyrange/PATH     answers a Range with that part of the file PATH as it is now, whatever
                     If-Range says, under one fixed ETag (a server that mixes two files)
  /badrange/PATH     answers a Range with a 206 that starts at byte 0
  /raw/PATH          sends the bytes of the file PATH as the whole answer (status line and
                     headers included) and closes: a hostile server's own words
  /crawl/PATH        sends the file PATH, a record too, at 50 bytes a second
  /endless/...       sends a status line, then headers without end
  /storm/...         sends interim answers (100 Continue) without end
A faulty answer for a signature record (a path ending in ".sig") that ROOT holds is the
record itself, so that only the file's own transfer misbehaves.
Prints the port it listens on as the first line of its output.
"""
import gzip
import http.server
import os
import socket
import struct
import sys
import time

FAULTS = ("status", "redirect", "drop", "lie", "reset", "gzip", "trickle", "anyrange",
          "badrange")


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def read(self, rest):
        with open(os.path.join(self.directory, rest), "rb") as f:
            return f.read()

    def send_body(self, data, length=None, encoding=None):
        self.send_response(200)
        self.send_header("Content-Length", str(len(data) if length is None else length))
        if encoding:
            self.send_header("Content-Encoding", encoding)
        self.end_headers()

    def stream(self, pieces, pause):
        # Until the pieces end or the client gives up.
        try:
            for piece in pieces:
                self.wfile.write(piece)
                self.wfile.flush()
                if pause:
                    time.sleep(pause)
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        # A file that is not there is a 404 on every path, as on a real server.
        try:
            self.answer_get()
        except FileNotFoundError:
            self.send_error(404)

    def answer_get(self):
        parts = self.path.lstrip("/").split("/", 1)
        rest = parts[1] if len(parts) > 1 else ""
        name = rest.split("/", 1)[-1] if parts[0] == "status" else rest
        if parts[0] in FAULTS and name.endswith(".sig") and os.path.isfile(
                os.path.join(self.directory, name)):
            self.path = "/" + name
            super().do_GET()
        elif parts[0] == "lie":
            data = self.read(rest)
            self.send_body(data, length=len(data) + 1000)
            self.wfile.write(data)
            self.wfile.flush()
            self.close_connection = True
        elif parts[0] == "reset":
            data = self.read(rest)
            self.send_body(data)
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
        elif parts[0] in ("anyrange", "badrange"):
            data = self.read(rest)
            first = int(self.headers.get("Range", "bytes=0-")[len("bytes="):].split("-")[0])
            start = first if parts[0] == "anyrange" else 0
            self.send_response(206 if first > 0 else 200)
            self.send_header("ETag", '"fixed"')
            self.send_header("Content-Length", str(len(data) - start))
            if first > 0:
                self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
            self.end_headers()
            self.wfile.write(data[start:])
        elif parts[0] == "gzip":
            data = gzip.compress(self.read(rest))
            self.send_body(data, encoding="gzip")
            self.wfile.write(data)
        elif parts[0] == "trickle":
            data = self.read(rest)
            self.send_body(data)
            try:
                for i in range(len(data)):
                    self.wfile.write(data[i : i + 1])
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass
            self.close_connection = True
        elif parts[0] == "crawl":
            data = self.read(rest)
            self.send_body(data)
            self.stream((data[i : i + 10] for i in range(0, len(data), 10)), 0.2)
        elif parts[0] == "endless":
            self.wfile.write(b"HTTP/1.1 200 OK\r\n")
            self.stream((b"X-Pad-%d: %s\r\n" % (i, b"x" * 64) for i in range(10**9)), 0)
        elif parts[0] == "storm":
            self.stream((b"HTTP/1.1 100 Continue\r\n\r\n" for _ in range(10**9)), 0)
        elif parts[0] == "raw":
            self.wfile.write(self.read(rest))
            self.wfile.flush()
            self.close_connection = True
        elif parts[0] == "status":
            code = int(rest.split("/", 1)[0])
            body = b"error body that must not reach the file\n"
            self.send_response(code)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif parts[0] == "redirect":
            self.send_response(302)
            self.send_header("Location", "/" + rest)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif parts[0] == "echo":
            body = (self.requestline + "\n" + str(self.headers)).encode("latin-1")
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif parts[0] == "drop":
            with open(os.path.join(self.directory, rest), "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
        else:
            super().do_GET()


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client that gives up on a faulty answer is what the tests want.
        pass


def main():
    root = sys.argv[1]
    handler = lambda *a, **k: Handler(*a, directory=root, **k)
    server = Server(("127.0.0.1", 0), handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
