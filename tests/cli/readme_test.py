"""Every command the README shows, run as it is written.

    readme_test.py SOURCE_DIR BUILD_DIR

The README's fenced blocks say what they hold by their info string:
  sh          commands that end by themselves: each must exit 0
  file NAME   a file the commands after it use, written as it stands
  console     commands that run until they are stopped (the demonstration in
              real time, an interactive gdb): started together, one after
              the other, then stopped with Ctrl-C after a few seconds; each
              must have printed something and not failed on its own
  text        what a command prints; not run
The commands run in a folder that looks like a clone's root (its files
lead to the source tree, `build` to the build), inside an empty one, so
that what they make next to the clone stays in the test's own folder.
`make` commands run on the default build only (another build would have
make set up a build folder of its own), and so do the commands after a
`make` in its block.
"""
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time

source, build = (os.path.realpath(p) for p in sys.argv[1:3])
default_build = build == os.path.join(source, "build")


def blocks(markdown):
    for m in re.finditer(r"^```([^\n]*)\n(.*?)^```", markdown, re.S | re.M):
        yield m.group(1).strip(), m.group(2)


def commands(body):
    joined = body.replace("\\\n", " ")
    for line in joined.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            yield line


def is_make(command):
    return command.split()[0] == "make"


def run_console(lines, work, failures):
    procs = []
    for line in lines:
        if is_make(line) and line.split()[1:2] != ["run"]:
            print(f"skipped (CI runs it, not a test from inside it): {line}")
            continue
        if is_make(line) and not default_build:
            print(f"skipped (not the default build): {line}")
            continue
        cwd = work
        procs.append((line, subprocess.Popen(["bash", "-c", "exec " + line], cwd=cwd, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                             start_new_session=True)))
        time.sleep(1.5)
    time.sleep(3)
    for line, p in reversed(procs):
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGINT)
        try:
            out, _ = p.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, _ = p.communicate()
        text = out.decode(errors="replace")
        status = p.returncode
        print(f"$ {line}\n{text[-600:]}(status {status})")
        if not text.strip() or status in (1, 2) and not is_make(line):
            failures.append(f"{line}: status {status}, printed {text[-300:]!r}")


def main():
    with open(os.path.join(source, "README.md")) as f:
        readme = f.read()
    failures = []
    ran = 0
    with tempfile.TemporaryDirectory() as outside:
        work = os.path.join(outside, "clone")
        os.mkdir(work)
        os.symlink(build, os.path.join(work, "build"))
        for name in os.listdir(source):
            if name not in ("build", ".git"):
                os.symlink(os.path.join(source, name), os.path.join(work, name))
        for info, body in blocks(readme):
            kind = info.split()[0] if info else ""
            if kind == "file":
                with open(os.path.join(work, info.split()[1]), "w") as f:
                    f.write(body)
            elif kind == "sh":
                skipping = False
                for line in commands(body):
                    # What comes after a skipped make in its block uses what the make would have made.
                    skipping = skipping or (is_make(line) and not default_build)
                    if skipping:
                        print(f"skipped (not the default build): {line}")
                        continue
                    r = subprocess.run(["bash", "-c", line], cwd=work, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
                    ran += 1
                    text = r.stdout.decode(errors="replace")
                    print(f"$ {line}\n{text[-600:]}(status {r.returncode})")
                    if r.returncode != 0:
                        failures.append(f"{line}: status {r.returncode}\n{text[-1500:]}")
            elif kind == "console":
                lines = list(commands(body))
                run_console(lines, work, failures)
                ran += len(lines)
            elif kind not in ("text", ""):
                failures.append(f"a block with an unknown info string: {info!r}")
            elif kind == "" and "s3c2440-sim" in body:
                failures.append(f"a command block without an info string: {body[:80]!r}")
    for f in failures:
        print("FAILED:", f)
    print(f"{ran - len(failures)} passed, {len(failures)} failed")
    return 1 if failures or ran == 0 else 0


sys.exit(main())
