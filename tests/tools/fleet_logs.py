#!/usr/bin/env python3
"""Writes a month of nginx access logs of a fleet moving from one product version to the next.

10,000 clients (an address and an agent version) check for updates on most days; over ten days
each takes the new version at a moment of its own (a check before, the download, a check after).
Browsers, bots, forged agent names, broken and overlong lines are mixed in. The logs are
rotated daily at 06:25 the way logrotate leaves them: access.log, access.log.1, and gzipped
access.log.2.gz onwards (one of them in two gzip members). Prints the counts the report must
arrive at as JSON: per day and installed version the clients, and the lines of each kind.

usage: fleet_logs.py FOLDER
"""

import datetime
import gzip
import json
import random
import sys

DAYS = 30
FIRST_DAY = datetime.date(2026, 11, 18)
ZONE = "+0100"
ROTATION = 6 * 3600 + 25 * 60  # seconds after midnight
DAY = 86400
OLD, NEW, ANCIENT = "3.1.0", "3.2.0", "3.0.4"
ROLLOUT_FIRST, ROLLOUT_DAYS = 10, 10
CLIENTS = 10_000
SHARED_ADDRESSES = 200  # offices where two workstations with different agents share an address
MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()

OTHER_AGENTS = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0 Safari/537.36",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "curl/8.5.0",
    "-",
    "KMletoltoFake/1.0",
    "kmletolto/1.0.2 KorMalva/3.1.0",
]
# Our agent's name with versions that cannot be read: counted as malformed.
FORGED_AGENTS = [
    "KMletolto/1.0.2 KorMalva/",
    "KMletolto/x KorMalva/3.1.0",
    "KMletolto/1.0.2 KorMalva/3.1.0 extra",
    "KMletolto/1.0.2.7 KorMalva/3.1.0",
    "KMletolto/1.0.2  KorMalva/3.1.0",
    "KMletolto/",
]
BROKEN_LINES = [
    "",
    "garbage",
    '10.9.9.9 - - [32/Nov/2026:10:00:00 +0100] "GET / HTTP/1.1" 200 1 "-" "curl/8.5.0"',
    '10.9.9.9 - - [01/Dec/2026:10:00:00 +0100] "GET / HTTP/1.1" 200 1 "-" "KMletolto/1.0.2 '
    'KorMalva/3.1.0',
    '10.9.9.9 - - [01/Dec/2026:10:00:00 +0100] "GET / HTTP/1.1" 2000 1 "-" "curl/8.5.0"',
    'host.example - - [01/Dec/2026:10:00:00 +0100] "GET / HTTP/1.1" 200 1 "-" "curl/8.5.0"',
    "\x00\x01\x02\xff\xfe KMletolto/1.0.2 KorMalva/3.1.0",
]


def address(n):
    if n % 20 == 0:
        return "2001:db8::%x" % (n + 1)
    return "10.%d.%d.%d" % (n >> 16, (n >> 8) & 255, n & 255)


def make_clients(rng):
    """Each client: (address, agent version, switch moment or None, installed before)."""
    clients = []
    for n in range(CLIENTS):
        if n < 2 * SHARED_ADDRESSES:
            addr, agent = address(n // 2), ("1.0.1" if n % 2 else "1.0.2")
        else:
            addr, agent = address(n), ("1.0.1" if n % 7 == 0 else "1.0.2")
        if n % 97 == 0:
            clients.append((addr, agent, None, ANCIENT))
            continue
        day = ROLLOUT_FIRST + rng.randrange(ROLLOUT_DAYS)
        moment = day * DAY + (9 + rng.randrange(8)) * 3600 + rng.randrange(60) * 60
        clients.append((addr, agent, moment, OLD))
    return clients


def nginx_time(moment, dates={}):
    """The server's time of a moment (seconds since the first midnight) as nginx writes it."""
    day, second = divmod(moment, DAY)
    if day not in dates:
        date = FIRST_DAY + datetime.timedelta(days=day)
        dates[day] = "%02d/%s/%d" % (date.day, MONTHS[date.month - 1], date.year)
    return "%s:%02d:%02d:%02d %s" % (dates[day], second // 3600, second // 60 % 60, second % 60,
                                     ZONE)


def line(addr, moment, request, status, size, agent):
    return '%s - - [%s] "%s" %d %d "-" "%s"' % (
        addr, nginx_time(moment), request, status, size, agent)


def ours(agent, installed):
    return "KMletolto/%s KorMalva/%s" % (agent, installed)


def main():
    folder = sys.argv[1]
    rng = random.Random(31)
    clients = make_clients(rng)
    expected = {}
    lines = []  # (moment, text)
    kinds = {"agent": 0, "other": 0, "malformed": 0, "too_long": 0}

    def check(addr, agent, installed, moment):
        for name in ("Verzio.txt.sig", "Verzio.txt"):
            lines.append((moment, line(addr, moment, "GET /kormalva/%s HTTP/1.1" % name, 304, 0,
                                       ours(agent, installed))))
        kinds["agent"] += 2

    for d in range(DAYS):
        date = FIRST_DAY + datetime.timedelta(days=d)
        weekend = date.weekday() >= 5
        counts = {}
        for addr, agent, switch, before in clients:
            switching = switch is not None and switch // DAY == d
            if not switching and rng.random() > (0.25 if weekend else 0.7):
                continue
            if switching:
                check(addr, agent, before, switch - 30 * 60)
                lines.append((switch, line(addr, switch, "GET /kormalva/KorMalva320.zip HTTP/1.1",
                                           200, 157286400, ours(agent, before))))
                kinds["agent"] += 1
                last = switch + (5 + rng.randrange(120)) * 60
                installed = NEW
            else:
                last = d * DAY + rng.randrange(DAY)
                installed = NEW if switch is not None and switch < last else before
            check(addr, agent, installed, last)
            counts[installed] = counts.get(installed, 0) + 1
        expected[date.isoformat()] = counts

        def other_moment():
            return d * DAY + rng.randrange(DAY)

        for i in range(300):
            lines.append((other_moment(), line("192.0.2.%d" % (i % 250), other_moment(),
                                               "GET /kormalva/ HTTP/1.1", 200, 512,
                                               OTHER_AGENTS[i % len(OTHER_AGENTS)])))
        kinds["other"] += 300
        for forged in FORGED_AGENTS + BROKEN_LINES:
            lines.append((other_moment(), forged if forged in BROKEN_LINES else line(
                "192.0.2.1", other_moment(), "GET / HTTP/1.1", 200, 1, forged)))
        kinds["malformed"] += len(FORGED_AGENTS) + len(BROKEN_LINES)
        lines.append((other_moment(), line("192.0.2.2", other_moment(),
                                           "GET /" + "A" * 40000 + " HTTP/1.1", 414, 0,
                                           ours("1.0.2", OLD))))
        kinds["too_long"] += 1

    lines.sort(key=lambda entry: entry[0])
    files = {}
    for moment, text in lines:
        day, second = divmod(moment, DAY)
        age = DAYS - 1 - day + (1 if second < ROTATION else 0)
        files.setdefault(age, []).append(text)
    for age, texts in files.items():
        data = ("\n".join(texts) + "\n").encode("latin-1")
        name = "%s/access.log%s" % (folder, "" if age == 0 else ".%d" % age)
        if age < 2:
            with open(name, "wb") as log:
                log.write(data)
        elif age == 5:
            half = len(data) // 2
            with open(name + ".gz", "wb") as log:
                log.write(gzip.compress(data[:half], compresslevel=1))
                log.write(gzip.compress(data[half:], compresslevel=1))
        else:
            with open(name + ".gz", "wb") as log:
                log.write(gzip.compress(data, compresslevel=1))
    json.dump({"days": expected, "lines": kinds}, sys.stdout)


if __name__ == "__main__":
    main()
