#!/usr/bin/env python3
"""A web server on 127.0.0.1 for the agent's tests.

Serves the files of ROOT like any static web server, and a few faulty answers:
  /status/CODE/...   answers CODE with a small body
  /redirect/PATH     answers 302 with Location /PATH
  /drop/PATH         announces the whole file PATH, sends half of it and closes
  /echo              answers with the request line and headers it received
Prints the port it listens on as the first line of its output.
"""
import http.server
import os
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = self.path.lstrip("/").split("/", 1)
        rest = parts[1] if len(parts) > 1 else ""
        if parts[0] == "status":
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


def main():
    root = sys.argv[1]
    handler = lambda *a, **k: Handler(*a, directory=root, **k)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
