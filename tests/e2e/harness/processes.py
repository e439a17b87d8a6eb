"""Waiting with deadlines, and the processes that a run starts directly or indirectly."""

import os
import signal
import subprocess
import time


class Timeout(AssertionError):
    pass


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls predicate until it returns a true value, which is returned; fails after timeout s."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Timeout(f"timed out after {timeout:.0f} s waiting for: {what}")
        time.sleep(interval)


def pids_running_from(folder):
    """Pids of live processes whose executable lies in folder (agents and watchers that our
    programs started detached, so they are nobody's child here)."""
    folder = os.path.realpath(folder) + os.sep
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
            with open(f"/proc/{entry}/stat", "rb") as stat:
                state = stat.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        if exe.endswith(" (deleted)"):
            exe = exe[: -len(" (deleted)")]
        if state != b"Z" and exe.startswith(folder):
            found.append(int(entry))
    return found


def pids_of(executable):
    """Pids of live processes running exactly this executable file."""
    folder = os.path.dirname(os.path.realpath(executable))
    name = os.path.realpath(executable)
    result = []
    for pid in pids_running_from(folder):
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        if exe.removesuffix(" (deleted)") == name:
            result.append(pid)
    return result


def kill_pid(pid, sig=signal.SIGKILL):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def stop_popen(process, grace=3.0):
    """Ends a child we started: SIGTERM, then SIGKILL after the grace period."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def process_args(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode("utf-8", "replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []
