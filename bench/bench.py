#!/usr/bin/env python3
"""skyrig's benchmark: the extension module against the same job in plain
Python (bench/plain.py), side by side, as medians over repeated rounds.

  1. Own cost: create_instance() against an in-process fake of boto3 that
     answers at once (bench/fake_sdk.py), printing to a null sink.
  2. Whole run: main() against moto's EC2 server on 127.0.0.1, and the
     number of HTTP requests each run sends, counted by botocore's
     'before-send' event, for a fresh account and for a repeat run.
  3. Import: `import skyrig` against importing its dependencies alone
     (os, boto3, csv, botocore.exceptions.ClientError), in fresh interpreters.

Run by hand, from the checkout, with moto's server installed (the `test` or
`local` extra):

  tools/dev.sh python3 bench/bench.py            # about a minute and a half
  tools/dev.sh python3 bench/bench.py --quick    # fewer rounds

It prints a Markdown table.  Nothing leaves 127.0.0.1: the SDK is pointed at
the local server with AWS_ENDPOINT_URL_EC2, dummy keys and no config files,
and the endpoint is checked before the first request.
"""

import argparse
import contextlib
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
import types
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Before boto3 is imported anywhere: dummy keys, no profile, no config or
# credentials file, no metadata service, no proxy, no stray endpoint.
for _name in list(os.environ):
    if _name.startswith("AWS_") or _name.lower() in ("http_proxy", "https_proxy", "all_proxy"):
        del os.environ[_name]
os.environ.update(
    AWS_ACCESS_KEY_ID="bench-not-a-real-key",
    AWS_SECRET_ACCESS_KEY="bench-not-a-real-secret",
    AWS_CONFIG_FILE=os.devnull,
    AWS_SHARED_CREDENTIALS_FILE=os.devnull,
    AWS_EC2_METADATA_DISABLED="true",
    NO_PROXY="127.0.0.1",
    no_proxy="127.0.0.1",
)
sys.path.insert(0, str(HERE))

import boto3  # noqa: E402
import botocore  # noqa: E402

import fake_sdk  # noqa: E402
import plain  # noqa: E402
import skyrig  # noqa: E402

# The emulator as the demo starts it, one launcher for both.
LAUNCHER = Path(__file__).resolve().parent.parent / "tools" / "moto_server.py"

IMPORT_SKYRIG = "import skyrig"
IMPORT_DEPS = "import os, boto3, csv; from botocore.exceptions import ClientError"
TIMED_IMPORT = (
    "import time\n"
    "start = time.perf_counter()\n"
    "{statement}\n"
    "print(time.perf_counter() - start)\n"
)


@contextlib.contextmanager
def null_stdout():
    saved = sys.stdout
    with open(os.devnull, "w") as sink:
        sys.stdout = sink
        try:
            yield
        finally:
            sys.stdout = saved


def ratio_row(what, ours, theirs, unit, target):
    scale = {"µs": 1e6, "ms": 1e3}[unit]
    ratio = statistics.median(ours) / statistics.median(theirs)
    verdict = "met" if ratio <= target else "missed"
    return (what, f"{statistics.median(ours) * scale:.1f} {unit}",
            f"{statistics.median(theirs) * scale:.1f} {unit}",
            f"{ratio:.3f}", f"≤ {target:.2f} ({verdict})")


# --- 1. Own cost -------------------------------------------------------------

class _KeyPair:
    key_material = fake_sdk.KEY_MATERIAL


def _save_key_file(_, path=plain.KEY_NAME + ".pem", key_pair=_KeyPair()):
    # The key pair stage's file work alone, as both implementations do it.
    plain.save_private_key(path, key_pair)


def _per_call(function, argument, calls):
    gc.collect()
    gc.disable()
    start = time.perf_counter()
    for _ in range(calls):
        function(argument)
    elapsed = time.perf_counter() - start
    gc.enable()
    return elapsed / calls


def own_cost(rounds, calls):
    """Runs in a tmpfs where there is one, so the key file costs little."""
    rows = []
    shm = Path("/dev/shm")
    with tempfile.TemporaryDirectory(prefix="skyrig-bench.", dir=shm if shm.is_dir() else None) as scratch:
        here = os.getcwd()
        os.chdir(scratch)
        try:
            rows += _own_cost(rounds, calls)
        finally:
            os.chdir(here)
    return rows


def _own_cost(rounds, calls):
    rows = []
    io_alone = []
    for fresh, label in ((True, "fresh account"), (False, "repeat run")):
        fake = fake_sdk.FakeBoto3(fresh)
        skyrig.boto3 = plain.boto3 = fake
        record = skyrig.Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG")
        subjects = {"skyrig": skyrig.create_instance, "plain": plain.create_instance}
        times = {name: [] for name in subjects}
        with null_stdout():
            for function in subjects.values():  # warm up
                for _ in range(calls // 10 + 1):
                    function(record)
            for round_number in range(rounds):
                for name in sorted(subjects, reverse=bool(round_number % 2)):
                    times[name].append(_per_call(subjects[name], record, calls))
                if fresh:
                    io_alone.append(_per_call(_save_key_file, None, calls))
        rows.append(ratio_row(f"create_instance(), fake SDK, {label}",
                              times["skyrig"], times["plain"], "µs", 1.00))
        if fresh:
            # The same, less the median cost of the key file's system calls,
            # which neither implementation can change.
            io = statistics.median(io_alone)
            rows.append(ratio_row(f"  the same, less the key file I/O ({io * 1e6:.1f} µs)",
                                  [t - io for t in times["skyrig"]],
                                  [t - io for t in times["plain"]], "µs", 1.00))
    skyrig.boto3 = plain.boto3 = boto3
    return rows


# --- 2. Whole run against moto's server ---------------------------------------

class _Counter:
    def __init__(self):
        self.sent = 0

    def __call__(self, **kwargs):
        self.sent += 1


def _counting_boto3(counter):
    """boto3, with every Session counting the HTTP requests it sends."""

    class CountingSession(boto3.Session):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.events.register("before-send", counter)

    return types.SimpleNamespace(Session=CountingSession)


@contextlib.contextmanager
def moto_server():
    server = subprocess.Popen([sys.executable, str(LAUNCHER)], stdout=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, text=True)
    try:
        yield server.stdout.readline().strip()
    finally:
        server.terminate()
        server.wait(timeout=30)


def whole_run(rounds):
    with moto_server() as endpoint:
        os.environ["AWS_ENDPOINT_URL_EC2"] = endpoint
        probe = boto3.Session(aws_access_key_id="x", aws_secret_access_key="y")
        resolved = probe.resource("ec2", region_name=skyrig.REGION_NAME).meta.client.meta.endpoint_url
        if resolved != endpoint:
            sys.exit(f"bench: boto3 would send EC2 requests to {resolved}, not {endpoint}")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        warm = probe.client("ec2", region_name=skyrig.REGION_NAME)

        def reset():
            # An empty account; one untimed request then makes moto build its
            # EC2 back end for the region, so that no run pays for that.  (The
            # fresh runs still vary, with the time moto takes to generate the
            # new key pair's RSA key.)
            request = urllib.request.Request(endpoint + "/moto-api/reset", method="POST")
            opener.open(request, timeout=30).read()
            warm.describe_key_pairs()

        modules = {"skyrig": skyrig, "plain": plain}
        requests = {}
        times = {}
        with null_stdout():
            # Request counts, and a warm-up of each path.
            counter = _Counter()
            counting = _counting_boto3(counter)
            for name, module in modules.items():
                module.boto3 = counting
                reset()
                for label in ("fresh", "repeat"):
                    counter.sent = 0
                    module.main()
                    requests[name, label] = counter.sent
                module.boto3 = boto3
            for label in ("fresh", "repeat"):
                times.update({(name, label): [] for name in modules})
                reset()
                skyrig.main()
                for round_number in range(rounds):
                    for name in sorted(modules, reverse=bool(round_number % 2)):
                        if label == "fresh":
                            reset()
                        gc.collect()
                        start = time.perf_counter()
                        modules[name].main()
                        times[name, label].append(time.perf_counter() - start)
        del os.environ["AWS_ENDPOINT_URL_EC2"]
    rows = []
    for label, text in (("fresh", "fresh account"), ("repeat", "repeat run")):
        rows.append(ratio_row(f"main(), moto server, {text}",
                              times["skyrig", label], times["plain", label], "ms", 1.02))
    expected = {"fresh": 12, "repeat": 8}
    for label, text in (("fresh", "fresh account"), ("repeat", "repeat run")):
        ours, theirs = requests["skyrig", label], requests["plain", label]
        same = "same" if ours == theirs == expected[label] else "DIFFERENT"
        rows.append((f"HTTP requests per run, {text}", str(ours), str(theirs), "",
                     f"{expected[label]} ({same})"))
    return rows


# --- 3. Import cost -------------------------------------------------------------

def _timed_import(statement):
    code = TIMED_IMPORT.format(statement=statement)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout)


def import_cost(rounds):
    times = {IMPORT_SKYRIG: [], IMPORT_DEPS: []}
    for statement in times:  # warm the file system cache
        _timed_import(statement)
    for round_number in range(rounds):
        for statement in sorted(times, reverse=bool(round_number % 2)):
            times[statement].append(_timed_import(statement))
    return [ratio_row("import, fresh interpreter (plain column: its dependencies alone)",
                      times[IMPORT_SKYRIG], times[IMPORT_DEPS], "ms", 1.02)]


# --- 4. Whole processes: the command against a plain boto3 script -----------------

# What pip's console script for `skyrig` runs.
COMMAND_LAUNCHER = "import sys; from skyrig_cli import main; sys.exit(main())"
PLAIN_SCRIPT = HERE / "plain_command.py"


def _cpus():
    """The benchmarked processes' CPU and the server's, where there are two."""
    allowed = sorted(os.sched_getaffinity(0))
    return allowed[0], allowed[-1]


def _process(argv, cpu, env):
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"bench: {argv} failed with status {done.returncode}:\n{done.stderr.decode()}")
    return elapsed


@contextlib.contextmanager
def _server(argv, cpu):
    server = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        os.sched_setaffinity(server.pid, {cpu})
        yield server.stdout.readline().strip()
    finally:
        server.terminate()
        server.wait(timeout=30)


def _reset(endpoint):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    request = urllib.request.Request(endpoint + "/moto-api/reset", method="POST")
    opener.open(request, timeout=30).read()
    warm = boto3.Session(aws_access_key_id="x", aws_secret_access_key="y")
    warm.client("ec2", region_name=skyrig.REGION_NAME, endpoint_url=endpoint).describe_key_pairs()


def _set_up(endpoint):
    """A fresh account holding what a run makes, by the plain script in this
    process."""
    _reset(endpoint)
    os.environ["AWS_ENDPOINT_URL_EC2"] = endpoint
    try:
        with null_stdout():
            plain.main()
    finally:
        del os.environ["AWS_ENDPOINT_URL_EC2"]


WHOLE_PROCESS_CASES = (
    # row, arguments, what runs before each process
    ("`skyrig`, fresh account", ["up"], _reset),
    ("`skyrig`, repeat run", ["up"], None),
    ("`skyrig status`", ["status"], None),
    ("`skyrig destroy --yes`", ["destroy", "--yes"], _set_up),
)


def whole_process(rounds):
    cpu, server_cpu = _cpus()
    rows = []
    with _server([sys.executable, str(LAUNCHER)], server_cpu) as endpoint:
        env = dict(os.environ, AWS_ENDPOINT_URL_EC2=endpoint)
        subjects = {
            "skyrig": lambda args: [sys.executable, "-c", COMMAND_LAUNCHER, *args],
            "plain": lambda args: [sys.executable, str(PLAIN_SCRIPT), args[0]],
        }
        for row, args, before in WHOLE_PROCESS_CASES:
            _set_up(endpoint)
            times = {name: [] for name in subjects}
            for name in subjects:  # warm up
                if before:
                    before(endpoint)
                _process(subjects[name](args), cpu, env)
            for round_number in range(rounds):
                for name in sorted(subjects, reverse=bool(round_number % 2)):
                    if before:
                        before(endpoint)
                    times[name].append(_process(subjects[name](args), cpu, env))
            rows.append(ratio_row(f"{row}, whole process", times["skyrig"], times["plain"], "ms",
                                  0.90))
            rows.append(_pair_ratio_row(f"  the same, median of per-pair ratios",
                                        times["skyrig"], times["plain"], 0.90))
    return rows


def _pair_ratio_row(what, ours, theirs, target):
    ratio = statistics.median(a / b for a, b in zip(ours, theirs))
    verdict = "met" if ratio <= target else "missed"
    return (what, "", "", f"{ratio:.3f}", f"≤ {target:.2f} ({verdict})")


def time_until_running(rounds, low, high):
    """A fresh run against instances that boot in [low, high] seconds: how long
    after the instance's boot each side says it runs."""
    cpu, server_cpu = _cpus()
    lateness = {"skyrig": [], "plain": []}
    with _server([sys.executable, str(LAUNCHER)], server_cpu) as endpoint, \
            _server([sys.executable, str(HERE / "boot_proxy.py"), endpoint, str(low), str(high)],
                    server_cpu) as proxy:
        env = dict(os.environ, AWS_ENDPOINT_URL_EC2=proxy)
        subjects = {
            "skyrig": [sys.executable, "-c", COMMAND_LAUNCHER],
            "plain": [sys.executable, str(PLAIN_SCRIPT), "up"],
        }
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        seen = set()
        for round_number in range(rounds):
            for name in sorted(subjects, reverse=bool(round_number % 2)):
                _reset(endpoint)
                _process(subjects[name], cpu, env)
                with opener.open(proxy + "/boot-proxy/report", timeout=30) as answer:
                    report = json.load(answer)
                for instance_id, entry in report.items():
                    if instance_id in seen:
                        continue
                    seen.add(instance_id)
                    lateness[name].append(
                        entry["shown_running"] - (entry["launched"] + entry["boot"]))
    mean = {name: statistics.mean(values) for name, values in lateness.items()}
    verdict = "met" if mean["skyrig"] <= 2.0 else "missed"
    each = {name: ", ".join(f"{value:.1f}" for value in values) for name, values in lateness.items()}
    return [(f"time until running, boot time {low:g}–{high:g} s: mean delay after the boot",
             f"{mean['skyrig']:.1f} s ({each['skyrig']})", f"{mean['plain']:.1f} s ({each['plain']})",
             "", f"≤ 2.0 s ({verdict})")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for a first look")
    parser.add_argument("--own-cost", action="store_true",
                        help="only the own cost rows (no moto server needed)")
    parser.add_argument("--processes", action="store_true",
                        help="only the whole-process rows and the time until running")
    parser.add_argument("--boot", default="20:60", metavar="MIN:MAX",
                        help="the emulated instances' boot time range, in seconds (20:60)")
    parser.add_argument("--boot-rounds", type=int, default=None,
                        help="launches per side for the time until running (default 5, 2 quick)")
    args = parser.parse_args()
    own_rounds, calls, run_rounds, import_rounds = (7, 500, 5, 11) if args.quick else (21, 2000, 31, 41)
    process_rounds = 5 if args.quick else 21
    boot_rounds = args.boot_rounds or (2 if args.quick else 5)
    boot_low, boot_high = (float(x) for x in args.boot.split(":"))

    versions = (f"CPython {platform.python_version()}, boto3 {boto3.__version__}, "
                f"botocore {botocore.__version__}, ")
    if not args.own_cost:
        import moto

        versions += f"moto {moto.__version__}, "
    versions += f"{os.cpu_count()} CPUs"
    with tempfile.TemporaryDirectory(prefix="skyrig-bench.") as scratch:
        os.chdir(scratch)
        Path("rootkey.csv").write_text("AWSAccessKeyId=AKIDEXAMPLE\nAWSSecretKey=wJalrXUtnFEMI/K7MDENG\n")
        rows = [] if args.processes else own_cost(own_rounds, calls)
        if not args.own_cost and not args.processes:
            rows += whole_run(run_rounds)
            rows += import_cost(import_rounds)
        if not args.own_cost:
            rows += whole_process(process_rounds)
            rows += time_until_running(boot_rounds, boot_low, boot_high)
        os.chdir(HERE)

    print(f"skyrig benchmark: {versions}")
    print(f"medians of {own_rounds} rounds of {calls} calls (own cost), {run_rounds} runs "
          f"(whole run), {import_rounds} interpreters (import), {process_rounds} processes per "
          f"side (whole process), {boot_rounds} launches per side (time until running)")
    print()
    header = ("measure", "skyrig", "plain Python", "ratio", "target")
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]
    for row in [header, tuple("-" * w for w in widths)] + rows:
        print("| " + " | ".join(cell.ljust(w) for cell, w in zip(row, widths)) + " |")


if __name__ == "__main__":
    main()
