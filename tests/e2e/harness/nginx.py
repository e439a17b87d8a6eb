#!/usr/bin/env python3
"""nginx on 127.0.0.1 serving a release folder, as a maker would put it in front of users:
a configuration generated into a work folder, started in the foreground and stopped by whoever
started it. Used by the end-to-end tests, the demo, the agent's transfer tests and the load
benchmark.

As a program (for tests in other languages and for scripts):
    nginx.py ROOT WORK [--port N] [--workers N] [--first-transfer-rate RATE [--slow-after BYTES]]
             [--no-ranges]
prints the port as its first line, then becomes nginx (stop it with SIGTERM).

The access log WORK/access.log has one line per request:
    METHOD URI STATUS BODY_BYTES SENT_BYTES "RANGE" "IF-RANGE" "IF-NONE-MATCH" "IF-MODIFIED-SINCE"
(SENT_BYTES: the whole answer, headers included).
"""

import argparse
import os
import pwd
import shutil
import socket
import subprocess
import sys
import time

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

LOG_FORMAT = ('\'$request_method $uri $status $body_bytes_sent $bytes_sent "$http_range" '
              '"$http_if_range" "$http_if_none_match" "$http_if_modified_since"\'')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(root, work, port, workers=0, first_transfer_rate=None, slow_after=0,
                 ranges=True):
    """Writes WORK/nginx.conf and returns its path. workers=0 runs one process without a
    master (nothing is left behind when it is killed); first_transfer_rate slows every request
    that asks for no range (nginx's limit_rate syntax, e.g. "512k"), after its first slow_after
    bytes, so a test can stop a transfer at a chosen point and resume it at full speed;
    ranges=False makes the server ignore Range
    like a server without range support."""
    os.makedirs(work, exist_ok=True)
    temp = os.path.join(work, "temp")
    os.makedirs(temp, exist_ok=True)
    rate = slow = ""
    if first_transfer_rate:
        # Slow while WORK/slow exists: a test removes it to have every transfer at full speed.
        open(os.path.join(work, "slow"), "w").close()
        rate = (f'    map $http_range $km_rate {{ "" {first_transfer_rate}; default 0; }}\n'
                f"    limit_rate_after {slow_after};\n")
        slow = f"        location / {{ if (-f {work}/slow) {{ limit_rate $km_rate; }} }}\n"
    # Workers started by root would switch to nobody, who may not read a private test folder.
    user = f"user {pwd.getpwuid(os.geteuid()).pw_name};\n" if os.geteuid() == 0 else ""
    process = (f"{user}worker_processes {workers};\n" if workers
               else "master_process off;\nworker_processes 1;\n")
    config = f"""# Generated for a test or a benchmark; see tests/e2e/harness/nginx.py.
daemon off;
{process}pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    default_type application/octet-stream;
    types {{ text/plain txt sig; }}
    log_format km {LOG_FORMAT};
    access_log {work}/access.log km;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 10000;
{rate}    server {{
        listen 127.0.0.1:{port};
        root {root};
{slow}{"" if ranges else "        max_ranges 0;" + chr(10)}    }}
}}
"""
    path = os.path.join(work, "nginx.conf")
    with open(path, "w") as f:
        f.write(config)
    return path


def command(config_path, work):
    return [NGINX, "-p", work, "-c", config_path]


def access_log(work):
    """The requests served so far: (method, uri, status, body_bytes, sent_bytes, range,
    if_range, if_none_match, if_modified_since) tuples."""
    path = os.path.join(work, "access.log")
    if not os.path.exists(path):
        return []
    entries = []
    with open(path) as f:
        for line in f:
            head, *quoted = line.rstrip("\n").split(' "')
            method, uri, status, body, sent = head.split(" ")
            values = [q.rstrip('"') for q in quoted]
            # nginx writes a quote inside a value as \x22.
            values = ["" if v == "-" else v.replace("\\x22", '"') for v in values]
            entries.append((method, uri, int(status), int(body), int(sent), *values))
    return entries


class Nginx:
    """nginx serving root on 127.0.0.1:port, its configuration and logs in work."""

    def __init__(self, root, port, work, **options):
        self.root = root
        self.port = port
        self.work = work
        self.options = options
        self.process = None

    def start(self):
        config = write_config(self.root, self.work, self.port, **self.options)
        self._log = open(os.path.join(self.work, "nginx.out"), "ab")
        self.process = subprocess.Popen(command(config, self.work), stdout=self._log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"nginx ended at start (see {self.work}/error.log and "
                                   "nginx.out)")
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return self
            if time.monotonic() >= deadline:
                raise RuntimeError("nginx did not listen within 20 s")
            time.sleep(0.05)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if hasattr(self, "_log"):
            self._log.close()

    def requests(self):
        return access_log(self.work)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root")
    parser.add_argument("work")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--workers", type=int, default=0)
    parser.add_argument("--first-transfer-rate")
    parser.add_argument("--slow-after", type=int, default=0)
    parser.add_argument("--no-ranges", action="store_true")
    args = parser.parse_args()
    port = args.port or free_port()
    work = os.path.abspath(args.work)
    config = write_config(os.path.abspath(args.root), work, port, args.workers,
                          args.first_transfer_rate, args.slow_after, not args.no_ranges)
    print(port, flush=True)
    os.execv(NGINX, command(config, work))


if __name__ == "__main__":
    sys.exit(main())
