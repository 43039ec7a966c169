"""Process lifetime: fork, process pools, pickled errors, Ctrl-C, and the
child processes and scratch directories of local engines."""

import asyncio
import concurrent.futures
import json
import multiprocessing
import os
import pathlib
import pickle
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import vantorel
from vantorel import _core
from conftest import python_env, reducto_request, run_python
from fakes.server import Reply, reducto_parse_reply


def _closed_port_request(closed_port) -> dict:
    # A port held and never listening: a network error, quickly.
    return {"input": {"kind": "url", "url": closed_port.url("/a.pdf")}, "model": "tesseract",
            "timeout_secs": 5.0}


def _parse_model(request: dict) -> str:
    return _core.parse(request)["model"]


def _wait_child(pid: int, timeout: float = 30.0) -> int:
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail("the forked child hung")


@pytest.fixture
def reducto_fake(fake, needs_reducto):
    fake.route("POST", "/upload", Reply(body={"file_id": "f"}))
    fake.route("POST", "/parse", Reply(body=reducto_parse_reply()))
    return fake


# ---- fork -------------------------------------------------------------------------


def test_forked_child_calls_after_calls_in_the_parent(reducto_fake, closed_port):
    request = reducto_request(reducto_fake)
    assert _parse_model(request) == "reducto/standard"
    with pytest.raises(vantorel.CoreError):  # a failed call leaves state behind too
        _core.parse(_closed_port_request(closed_port))

    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            async def both():
                return await _core.aparse(request)

            if _parse_model(request) == "reducto/standard" and \
                    asyncio.run(both())["model"] == "reducto/standard":
                code = 0
        finally:
            os._exit(code)
    assert _wait_child(pid) == 0
    assert _parse_model(request) == "reducto/standard"  # the parent goes on


def test_fork_while_calls_are_in_flight_in_the_parent(fake, needs_reducto):
    fake.route("POST", "/upload", Reply(body={"file_id": "f"}))
    fake.route("POST", "/parse", Reply(body=reducto_parse_reply(), delay=0.5))
    request = reducto_request(fake)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        in_flight = [pool.submit(_parse_model, request) for _ in range(8)]
        time.sleep(0.2)
        pid = os.fork()
        if pid == 0:
            ok = False
            try:
                ok = _parse_model(request) == "reducto/standard"
            finally:
                os._exit(0 if ok else 1)
        assert [f.result(timeout=30) for f in in_flight] == ["reducto/standard"] * 8
    assert _wait_child(pid) == 0


FIRST_CALLS = """
import json, os, signal, threading, time
from vantorel import _core
request = json.loads({request!r})
# Forked before anything was used, then again and again while this
# process's first calls make the client, the pools and the rest.
pids = [os.fork()]
if pids[0] == 0:
    signal.alarm(20)
    os._exit(0 if _core.parse(request)["model"] == "reducto/standard" else 1)
threads = [threading.Thread(target=_core.parse, args=(request,)) for _ in range(4)]
for t in threads:
    t.start()
for _ in range(10):
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)  # a child left waiting dies rather than hangs
        os._exit(0 if _core.parse(request)["model"] == "reducto/standard" else 1)
    pids.append(pid)
    time.sleep(0.005)
for t in threads:
    t.join()
codes = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in pids]
print(codes)
"""


def test_children_forked_before_and_during_the_first_calls(reducto_fake):
    request = json.dumps(reducto_request(reducto_fake))
    proc = run_python(FIRST_CALLS.format(request=request))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"{[0] * 11}\n"


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_multiprocessing_pool(reducto_fake, method):
    request = reducto_request(reducto_fake)
    _parse_model(request)
    with multiprocessing.get_context(method).Pool(2) as pool:
        models = pool.map_async(_parse_model, [request] * 4).get(timeout=60)
    assert models == ["reducto/standard"] * 4


def test_process_pool_maps_calls_and_carries_their_errors(reducto_fake, closed_port):
    request = reducto_request(reducto_fake)
    _parse_model(request)
    documents = [dict(request, metadata={"n": str(n)}) for n in range(6)]
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        assert list(pool.map(_parse_model, documents, timeout=60)) == ["reducto/standard"] * 6
        failing = pool.submit(_core.parse, _closed_port_request(closed_port))
        with pytest.raises(vantorel.CoreError) as raised:
            failing.result(timeout=60)
    assert type(raised.value) is vantorel.CoreError
    error = json.loads(raised.value.args[0])
    assert error["kind"] == "network" and error["provider"] == "tesseract"


# ---- pickling -----------------------------------------------------------------------


def _real_core_error() -> vantorel.CoreError:
    with pytest.raises(vantorel.CoreError) as raised:
        _core.parse({"input": {"kind": "url", "url": "ftp://x/a.pdf"}, "model": "tesseract"})
    return raised.value


def test_core_error_pickles_to_the_module_class():
    error = _real_core_error()
    error.add_note("while testing")
    dumpers = [pickle.dumps]
    try:
        import cloudpickle

        dumpers.append(cloudpickle.dumps)
    except ImportError:
        pass
    for dumps in dumpers:
        back = pickle.loads(dumps(error))
        assert type(back) is vantorel.CoreError
        assert back.args == error.args and back.__notes__ == ["while testing"]
    # The documented module name stays.
    assert vantorel.CoreError.__module__ == "_core"
    result = {"model": "x", "pages": [{"page_number": 1, "markdown": "a"}], "cost_usd": None}
    assert pickle.loads(pickle.dumps(result)) == result


def test_core_error_unpickles_in_a_fresh_interpreter():
    payload = pickle.dumps(_real_core_error())
    proc = run_python(textwrap.dedent(f"""
        import pickle, vantorel
        e = pickle.loads({payload!r})
        print(type(e) is vantorel.CoreError, e.args[0])
    """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"True {_real_core_error().args[0]}\n"


def test_core_error_from_a_dask_worker_process(closed_port):
    distributed = pytest.importorskip("distributed", reason="dask[distributed] is not installed")
    request = _closed_port_request(closed_port)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        future = client.submit(lambda r: vantorel._core.parse(r), request, pure=False)
        with pytest.raises(vantorel.CoreError) as raised:
            future.result(timeout=120)
    assert type(raised.value) is vantorel.CoreError
    assert json.loads(raised.value.args[0])["kind"] == "network"


# ---- Ctrl-C -------------------------------------------------------------------------

INTERRUPT = """
import signal, time
from vantorel import _core
# A shell that starts a job in the background leaves SIGINT ignored, and
# Python then keeps it so; Ctrl-C in a terminal raises KeyboardInterrupt.
signal.signal(signal.SIGINT, signal.default_int_handler)
print("calling", flush=True)
try:
    _core.{call}({request!r})
    print("returned")
except KeyboardInterrupt:
    print("interrupted", flush=True)
time.sleep(1.5)
"""


def interrupt_once(script: str, ready, env: dict | None = None) -> tuple[subprocess.CompletedProcess, float]:
    """Runs `script` and sends it SIGINT once `ready()` holds, whatever the
    machine's load; gives the finished run and when (time.monotonic()) its
    first line after the signal, "interrupted", was read."""
    proc = subprocess.Popen([sys.executable, "-c", script], env=python_env(env), text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == "calling\n", proc.stderr.read()
        end = time.monotonic() + 60
        while not ready():
            assert proc.poll() is None and time.monotonic() < end, proc.stderr.read()
            time.sleep(0.02)
        proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline()
        read_at = time.monotonic()
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return subprocess.CompletedProcess(proc.args, proc.returncode, line + out, err), read_at


def test_ctrl_c_cancels_a_synchronous_call(fake, needs_reducto):
    fake.route("POST", "/upload", Reply(body={"file_id": "f"}))
    fake.route("POST", "/parse", Reply(body=reducto_parse_reply(), delay=10))
    request = reducto_request(fake, max_retries=3, timeout_secs=60.0)
    # Interrupted while the service holds the parse.
    proc, read_at = interrupt_once(INTERRUPT.format(call="parse", request=request),
                                   lambda: len(fake.paths()) == 2)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["interrupted"], proc.stdout
    # Ended while the service still held the parse (it answers after 10 s).
    answered = fake.requests[1].answered
    assert answered is None or answered > read_at
    # The transfer was dropped and nothing was sent again.
    assert fake.paths() == ["POST /upload", "POST /parse"]


# ---- child processes and scratch directories ----------------------------------------

FAKE_ENGINE = """#!/bin/sh
sleep 60 &
echo $! > "{pid_file}"
pwd > "{cwd_file}"
wait
"""

TINY_PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 24

IN_FLIGHT_AT_EXIT = """
import base64, threading, time
from vantorel import _core
request = {{"input": {{"kind": "bytes", "data": base64.b64encode({png!r}).decode(),
                     "filename": "a.png"}}, "model": "tesseract", "timeout_secs": 60.0}}
threading.Thread(target=_core.ocr, args=(request,), daemon=True).start()
time.sleep(1.5)
print("leaving", flush=True)
"""


def _gone(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def _engine_env(tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    engine = tmp_path / "fake-tesseract"
    engine.write_text(FAKE_ENGINE.format(pid_file=tmp_path / "pid", cwd_file=tmp_path / "cwd"))
    engine.chmod(0o700)
    return scratch, {"TESSERACT_CMD": str(engine), "TMPDIR": str(scratch)}


@pytest.mark.parametrize("case", ["interpreter-exit", "ctrl-c"])
def test_engine_children_are_killed_and_scratch_removed(tmp_path, case):
    scratch, env = _engine_env(tmp_path)
    if case == "ctrl-c":
        request = {"input": {"kind": "bytes", "data": __import__("base64").b64encode(TINY_PNG).decode(),
                             "filename": "a.png"}, "model": "tesseract", "timeout_secs": 60.0}
        # Interrupted once the engine has started its child and said where.
        cwd_file = tmp_path / "cwd"
        proc, _ = interrupt_once(INTERRUPT.format(call="ocr", request=request),
                                 lambda: cwd_file.exists() and cwd_file.read_text().endswith("\n"),
                                 env=env)
    else:
        proc = run_python(IN_FLIGHT_AT_EXIT.format(png=TINY_PNG), env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split()[0] in ("leaving", "interrupted"), proc.stdout
    # The engine ran in its scratch directory, which is gone with everything
    # the engine started.
    cwd = (tmp_path / "cwd").read_text().strip()
    assert cwd.startswith(str(scratch / "vantorel-tesseract-"))
    sleeper = int((tmp_path / "pid").read_text())
    end = time.monotonic() + 10
    while not _gone(sleeper) and time.monotonic() < end:
        time.sleep(0.05)
    assert _gone(sleeper)
    assert list(scratch.iterdir()) == []


DIES_WITH_AN_ENGINE = """
import base64, threading
from vantorel import _core
request = {{"input": {{"kind": "bytes", "data": base64.b64encode({png!r}).decode(),
                     "filename": "a.png"}}, "model": "tesseract", "timeout_secs": 60.0}}
threading.Thread(target=_core.ocr, args=(request,), daemon=True).start()
threading.Event().wait(60)
"""


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM])
def test_engine_dies_with_a_process_killed_by_a_signal(tmp_path, sig):
    # No exit handler runs: the kernel kills the engine when the process that
    # started it dies.
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    engine = tmp_path / "fake-tesseract"
    engine.write_text(f'#!/bin/sh\necho $$ > "{tmp_path / "pid.tmp"}"\n'
                      f'mv "{tmp_path / "pid.tmp"}" "{tmp_path / "pid"}"\nexec sleep 60\n')
    engine.chmod(0o700)
    env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    env.update(TESSERACT_CMD=str(engine), TMPDIR=str(scratch),
               PYTHONPATH=os.pathsep.join([str(pathlib.Path(vantorel.__file__).parent.parent),
                                           str(pathlib.Path(__file__).parent)]))
    proc = subprocess.Popen([sys.executable, "-c", DIES_WITH_AN_ENGINE.format(png=TINY_PNG)],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        end = time.monotonic() + 30
        while not (tmp_path / "pid").exists() and proc.poll() is None and time.monotonic() < end:
            time.sleep(0.02)
        assert (tmp_path / "pid").exists(), proc.stderr.read() if proc.poll() is not None else ""
        engine_pid = int((tmp_path / "pid").read_text())
        assert not _gone(engine_pid)
        proc.send_signal(sig)
        assert proc.wait(timeout=30) == -sig
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
    end = time.monotonic() + 10
    while not _gone(engine_pid) and time.monotonic() < end:
        time.sleep(0.02)
    assert _gone(engine_pid)
    # Nobody was left to remove the scratch directory (the README says so).
    assert [p.name.startswith("vantorel-tesseract-") for p in scratch.iterdir()] == [True]


# ---- hosts that discard their children's exit status ---------------------------------

def _text_pdf(words: str) -> bytes:
    """One page of large Helvetica text that pdftoppm renders and tesseract reads."""
    stream = f"BT /F1 48 Tf 1 0 0 1 36 150 Tm ({words}) Tj ET\n".encode()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 300] "
        b"/Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"endstream",
    ]
    out = b"%PDF-1.4\n"
    offsets = []
    for n, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % off for off in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


IGNORES_SIGCHLD = """
import base64, json, signal
from vantorel import _core, CoreError
request = {{"input": {{"kind": "bytes", "data": base64.b64encode({pdf!r}).decode(),
                     "filename": "a.pdf"}}, "model": "tesseract", "timeout_secs": 240.0,
           "max_retries": 2}}
def attempt():
    try:
        return {{"text": _core.parse(request)["text"]}}
    except CoreError as e:
        return json.loads(e.args[0])
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
print(json.dumps(attempt()))
signal.signal(signal.SIGCHLD, signal.SIG_DFL)
print(json.dumps(attempt()))
"""


def test_engines_in_a_process_that_ignores_sigchld():
    # The kernel reaps such a process's children itself and keeps no exit
    # status: the call fails at once, saying why, instead of a retryable
    # "No child processes"; with the default back it works.
    if shutil.which("pdftoppm") is None or shutil.which("tesseract") is None:
        pytest.skip("needs pdftoppm and tesseract")
    # Real OCR: budgets only against a hang, for a loaded machine.
    proc = run_python(IGNORES_SIGCHLD.format(pdf=_text_pdf("HELLO WORLD")), timeout=300)
    assert proc.returncode == 0, proc.stderr
    ignored, restored = (json.loads(line) for line in proc.stdout.splitlines())
    assert ignored == {
        "kind": "provider",
        "message": "pdftoppm cannot run while this process ignores SIGCHLD: the kernel then "
                   "discards the exit status of every child process; restore the default handling "
                   "of SIGCHLD (signal.signal(signal.SIGCHLD, signal.SIG_DFL) in Python)",
        "provider": "tesseract", "status_code": None, "job_id": None, "retryable": False,
    }
    assert "HELLO WORLD" in restored["text"], restored
