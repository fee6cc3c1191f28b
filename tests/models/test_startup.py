"""Start-up and shutdown of glimsel-text and glimsel-matte: usage, finding and
loading the runtime, runtime refusals, model files, thread counts, and the
release of every runtime object at the end of input."""
import os
import subprocess
import resource

import pytest

from conftest import FAKE, FAKE_NO_API, MATTE, RUNTIME, SANITIZE, TEXT, Runner, clean_env, isolate, run

ENGINE = {TEXT: "text reader", MATTE: "background engine"}
BOTH = pytest.mark.parametrize("exe", [TEXT, MATTE], ids=["text", "matte"])


def model_args(exe, models, *extra):
    paths = [models.sigmoid, models.mean] if exe == TEXT else [models.sigmoid]
    return [*paths, *extra]


def fake_args(exe, *extra):
    return ["d.onnx", "r.onnx", *extra] if exe == TEXT else ["m.onnx", *extra]


def log_lines(path):
    return path.read_text().splitlines() if path.exists() else []


@pytest.mark.parametrize("exe,args,usage", [
    (TEXT, [], "Usage: glimsel-text <detect.onnx> <recognize.onnx> [threads]"),
    (TEXT, ["only.onnx"], "Usage: glimsel-text <detect.onnx> <recognize.onnx> [threads]"),
    (MATTE, [], "Usage: glimsel-matte <model.onnx> [threads]"),
])
def test_too_few_arguments(exe, args, usage):
    # Standard input stays open and unread: the program must end by itself.
    out, code, err = run(exe, args)
    assert (out, code, err) == (f"error {usage}\n", 1, "")


@BOTH
@pytest.mark.parametrize("library", ["none", "no_api_base", "not_a_library"])
def test_runtime_library_missing_or_unusable(tmp_path, exe, library):
    if library == "not_a_library":
        junk = tmp_path / "junk"
        junk.write_bytes(b"not a shared library\n")
        copy = isolate(tmp_path / "bin", exe, junk)
    else:
        copy = isolate(tmp_path / "bin", exe, FAKE_NO_API if library == "no_api_base" else None)
    out, code, err = run(copy, fake_args(exe))
    assert out == f"error Glimsel's {ENGINE[exe]} is missing a file. Reinstall Glimsel to repair it.\n"
    assert (code, err) == (1, "")


@BOTH
def test_runtime_of_older_version(tmp_path, exe):
    copy = isolate(tmp_path, exe, FAKE)
    log = tmp_path / "calls"
    out, code, _ = run(copy, fake_args(exe), env=clean_env(FAKE_ORT_VERSION=22, FAKE_ORT_LOG=log))
    assert out == f"error Glimsel's {ENGINE[exe]} is the wrong version. Reinstall Glimsel to repair it.\n"
    assert code == 1
    assert log_lines(log) == ["GetApi 23"]


REFUSALS = ["CreateEnv", "GetAllocatorWithDefaultOptions", "CreateSessionOptions", "SetIntraOpNumThreads",
            "SetSessionGraphOptimizationLevel", "SessionGetInputName", "SessionGetOutputName",
            "CreateCpuMemoryInfo"]


@pytest.mark.parametrize("exe,call", [(TEXT, c) for c in REFUSALS] + [(MATTE, c) for c in REFUSALS] +
                         [(MATTE, "DisableCpuMemArena"), (MATTE, "DisableMemPattern")])
def test_runtime_refuses_a_start_up_call(tmp_path, exe, call):
    copy = isolate(tmp_path, exe, FAKE)
    out, code, err = run(copy, fake_args(exe, "2"), env=clean_env(FAKE_ORT_REFUSE=call))
    # The runtime's own message, its line breaks turned into spaces.
    assert out == f"error The fake runtime refuses {call}. Second line.  Third line.\n"
    assert (code, err) == (1, "")


@BOTH
def test_runtime_refuses_the_session(tmp_path, exe):
    copy = isolate(tmp_path, exe, FAKE)
    log = tmp_path / "calls"
    out, code, _ = run(copy, fake_args(exe), env=clean_env(FAKE_ORT_REFUSE="CreateSession", FAKE_ORT_LOG=log))
    assert out == "error model The fake runtime refuses CreateSession. Second line.  Third line.\n"
    assert code == 2
    calls = log_lines(log)
    # The options are released right after the failed session.
    assert calls[calls.index(f"CreateSession {fake_args(exe)[0]}") + 1] == "ReleaseSessionOptions options"


def expected_calls(exe, threads):
    thread_call = [f"SetIntraOpNumThreads {threads}"] if threads else []
    options = ["CreateSessionOptions", *thread_call, "SetSessionGraphOptimizationLevel 99"]

    def session(path):
        return [f"CreateSession {path}", "ReleaseSessionOptions options",
                f"SessionGetInputName {path} 0", f"SessionGetOutputName {path} 0"]

    if exe == TEXT:
        return (["GetApi 23", "CreateEnv 3 glimsel-text", "GetAllocatorWithDefaultOptions",
                 *options, *session("d.onnx"), *options, *session("r.onnx"), "CreateCpuMemoryInfo 1 0",
                 "ReleaseMemoryInfo memory", "Free in:d.onnx", "Free out:d.onnx", "Free in:r.onnx",
                 "Free out:r.onnx", "ReleaseSession d.onnx", "ReleaseSession r.onnx", "ReleaseEnv env",
                 "live 0"])
    s = session("m.onnx")
    return (["GetApi 23", "CreateEnv 3 glimsel-matte", *options, "DisableCpuMemArena", "DisableMemPattern",
             *s[:2], "GetAllocatorWithDefaultOptions", *s[2:], "CreateCpuMemoryInfo 1 0",
             "ReleaseMemoryInfo memory", "Free in:m.onnx", "Free out:m.onnx", "ReleaseSession m.onnx",
             "ReleaseEnv env", "live 0"])


@BOTH
@pytest.mark.parametrize("arg,threads", [
    (None, 0), ("0", 0), ("-3", 0), ("abc", 0), ("4", 4), ("4x", 4), (" +7", 7),
])
def test_start_up_and_shutdown_calls(tmp_path, exe, arg, threads):
    copy = isolate(tmp_path, exe, FAKE)
    log = tmp_path / "calls"
    args = fake_args(exe, *([arg] if arg is not None else []), "ignored", "too")
    r = Runner(copy, args, env=clean_env(FAKE_ORT_LOG=log))
    try:
        assert r.line() == "ready"
        assert r.finish() == ("", 0)
        assert r.stderr() == ""
    finally:
        r.kill()
    assert log_lines(log) == expected_calls(exe, threads)


@pytest.mark.skipif(SANITIZE, reason="address limits do not mix with the sanitizer's shadow memory")
def test_matte_without_memory_for_its_work_buffers(tmp_path):
    copy = isolate(tmp_path, MATTE, FAKE)
    r = Runner(copy, ["m.onnx"], env=clean_env())
    try:
        assert r.line() == "ready"
        with open(f"/proc/{r.proc.pid}/status") as f:
            size = next(int(row.split()[1]) for row in f if row.startswith("VmSize:")) * 1024
        r.finish()
    finally:
        r.kill()
    # Room for everything but the 12 MiB tensor buffer.
    limit = size - 10 * 1024 * 1024

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    out, code, _ = run(copy, ["m.onnx"], preexec_fn=cap)
    assert (out, code) == ("error There is not enough memory to remove the background.\n", 1)


# ---- with the real runtime ----

@pytest.mark.parametrize("exe,paths,named", [
    (TEXT, ["missing-d.onnx", "{mean}"], "missing-d.onnx"),
    (TEXT, ["{sigmoid}", "missing-r.onnx"], "missing-r.onnx"),
    (TEXT, ["missing-d.onnx", "missing-r.onnx"], "missing-d.onnx"),
    (TEXT, ["{garbage}", "{mean}"], "garbage.onnx"),
    (MATTE, ["missing-m.onnx"], "missing-m.onnx"),
    (MATTE, ["{garbage}"], "garbage.onnx"),
], ids=["text-detect", "text-recognize", "text-both", "text-garbage", "matte", "matte-garbage"])
def test_model_file_cannot_be_opened(tmp_path, models, exe, paths, named):
    (tmp_path / "garbage.onnx").write_bytes(b"\x08\x07garbage, not a model" * 10)
    names = dict(mean=models.mean, sigmoid=models.sigmoid, garbage=tmp_path / "garbage.onnx")
    args = [p.format(**names) if "{" in p else tmp_path / p for p in paths]
    out, code, _ = run(exe, args)
    assert code == 2
    assert out.startswith("error model ") and out.endswith("\n") and out.count("\n") == 1
    assert named in out
    if exe == TEXT and named == "missing-d.onnx":
        assert "missing-r.onnx" not in out


@BOTH
def test_long_runtime_message_is_cut_to_511_bytes(tmp_path, exe):
    deep = tmp_path / ("d" * 200) / ("e" * 200) / ("f" * 200)
    args = [deep / "missing.onnx", deep / "other.onnx"][: 2 if exe == TEXT else 1]
    out, code, _ = run(exe, args)
    assert code == 2
    line = out.encode()
    assert line.startswith(b"error model Load model") and line.endswith(b"\n")
    assert len(line) == len(b"error model ") + 511 + 1


@BOTH
def test_runtime_is_found_beside_the_real_file(tmp_path, models, exe):
    # A link in a folder without the runtime, to the built program beside it: starts.
    (tmp_path / "links").mkdir()
    link = tmp_path / "links" / exe.name
    link.symlink_to(exe)
    r = Runner(link, model_args(exe, models))
    try:
        assert r.line() == "ready"
        assert r.finish() == ("", 0)
    finally:
        r.kill()
    # A link beside the runtime, to a copy that has none: the runtime beside the link is not used.
    copy = isolate(tmp_path / "alone", exe)
    (tmp_path / "with").mkdir()
    os.symlink(RUNTIME, tmp_path / "with" / "libonnxruntime.so.1")
    (tmp_path / "with" / exe.name).symlink_to(copy)
    out, code, _ = run(tmp_path / "with" / exe.name, model_args(exe, models))
    assert out == f"error Glimsel's {ENGINE[exe]} is missing a file. Reinstall Glimsel to repair it.\n"
    assert code == 1


@BOTH
def test_end_of_input_right_after_ready(models, exe):
    r = Runner(exe, model_args(exe, models, "1"))
    try:
        assert r.line() == "ready"
        assert r.finish() == ("", 0)
        assert r.stderr() == ""
    finally:
        r.kill()


def own_path_hidden_works():
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs none /proc && echo hidden"],
                           capture_output=True, timeout=30)
    return probe.stdout == b"hidden\n"


@pytest.mark.skipif(SANITIZE, reason="the sanitizer runtime itself needs /proc")
@BOTH
def test_own_path_cannot_be_read(exe):
    if not own_path_hidden_works():
        pytest.skip("no mount namespace to hide /proc in")
    # In a mount namespace whose /proc is an empty file system.
    out, code, err = run("unshare", ["-m", "sh", "-c", 'mount -t tmpfs none /proc && exec "$0" a b', exe])
    lost = {TEXT: "text reader", MATTE: "background engine"}[exe]
    assert (out, code, err) == (f"error Glimsel could not find its {lost}.\n", 1, "")
