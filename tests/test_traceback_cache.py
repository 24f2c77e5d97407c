"""Traceback entries stay right when the module's code-object cache is full.

The module keeps the code object of each (function, line) it gave a
traceback entry, in a fixed number of slots; past the last slot it makes
them afresh.  A variant built with a single slot runs nearly every failure
past a full cache: its entries must be those of the normal build, failure
after failure, and making them afresh must not leak.
"""

import os

import pytest

from subprocess_helpers import build_variant, run_python

TESTS = os.path.dirname(os.path.abspath(__file__))

# Fails main() against the recording fake at every SDK operation and at
# every write to stdout, on a fresh account and on one that has everything,
# twice over, and reports each failure's module entries.
FAIL_EVERYWHERE = r"""
import contextlib, io, os, sys
sys.path.insert(0, %(tests)r)
import skyrig
from fake_boto3 import World
from support import FailingStdout

with open("rootkey.csv", "w") as handle:
    handle.write("AWSAccessKeyId=AKID\nAWSSecretKey=SECRET\n")


def world_for(scenario):
    world = World()
    if scenario == "existing":
        world.refuse_creations()
    return world


def module_entries(error):
    found, tb = [], error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "skyrig.cpp":
            found.append([code.co_name, tb.tb_lineno, code.co_firstlineno])
        tb = tb.tb_next
    return found


def run(world, stdout):
    skyrig.boto3 = world.boto3
    if os.path.exists("norv_tuto_key.pem"):
        os.remove("norv_tuto_key.pem")
    try:
        with contextlib.redirect_stdout(stdout):
            skyrig.main()
    except (BrokenPipeError, RuntimeError) as error:
        return module_entries(error)
    return None


def cases(scenario):
    clean = world_for(scenario)
    stdout = io.StringIO()
    assert run(clean, stdout) is None
    writes = 2 * len(stdout.getvalue().splitlines())
    for operation in dict.fromkeys(clean.operations()):
        yield "%%s-%%s" %% (scenario, operation), lambda op=operation: fail_at_operation(scenario, op)
    for write in range(writes):
        yield "%%s-write%%02d" %% (scenario, write), lambda w=write: run(
            world_for(scenario), FailingStdout(w, BrokenPipeError(32, "Broken pipe")))


def fail_at_operation(scenario, operation):
    world = world_for(scenario)
    world.failures[operation] = RuntimeError(operation)
    return run(world, io.StringIO())


table = [case for scenario in ("fresh", "existing") for case in cases(scenario)]
rounds = [{name: call() for name, call in table} for _ in range(2)]

# The same uncached failures over and over: blocks made afresh must go.
import gc
clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
blocks = []
for _ in range(8):
    for _ in range(10):
        for name, call in table[-3:]:
            call()
    clear_caches()
    gc.collect()
    blocks.append(sys.getallocatedblocks())
report(rounds=rounds, blocks=blocks)
""" % {"tests": TESTS}


def failures(cwd, **build):
    return run_python(FAIL_EVERYWHERE, cwd=cwd, **build).report


@pytest.fixture(scope="module")
def one_slot_build(tmp_path_factory):
    return build_variant(tmp_path_factory.mktemp("skyrig-one-code-slot"),
                         "-DSKYRIG_TRACEBACK_CODE_SLOTS=1")


@pytest.mark.any_interpreter
def test_entries_past_a_full_cache_match_the_cached_ones(tmp_path, one_slot_build):
    (tmp_path / "normal").mkdir()
    (tmp_path / "one-slot").mkdir()
    normal = failures(tmp_path / "normal")
    one_slot = failures(tmp_path / "one-slot", path=one_slot_build)

    first, second = normal["rounds"]
    # Every case failed, and the cases reach many more (function, line)
    # pairs than the variant has slots.
    assert all(first.values())
    pairs = {(name, line) for entries in first.values() for name, line, _ in entries}
    assert len(pairs) > 16
    assert {name for name, _ in pairs} >= {"skyrig.main", "skyrig.create_instance"}
    # Each entry's code object starts at the entry's own line.
    assert all(line == firstline for entries in first.values() for _, line, firstline in entries)
    assert second == first
    assert one_slot["rounds"] == [first, first]


@pytest.mark.any_interpreter
def test_code_objects_made_past_a_full_cache_are_released(tmp_path, one_slot_build):
    blocks = failures(tmp_path, path=one_slot_build)["blocks"]
    if not any(blocks):
        pytest.skip("sys.getallocatedblocks() counts nothing without pymalloc")
    growth = [after - before for before, after in zip(blocks, blocks[1:])]
    # A code object lost per failure grows the heap by at least one block per
    # call in every round (30 calls a round; the count itself keeps one
    # int a round).  One-off growth of the interpreter's caches does not.
    assert not all(delta >= 30 for delta in growth), blocks
