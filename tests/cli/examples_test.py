"""The example programs, each built by the firmware build and run in the
emulator the way its header comment shows.

    examples_test.py SIM FIRMWARE_DIR SOURCE_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

sim, firmware, source = sys.argv[1:4]
failures = []
checks = 0


def run(*args):
    r = subprocess.run([sim, "--fast", *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode(errors="replace").replace("\r\n", "\n"), r.stderr.decode(errors="replace")


def check(what, ok, detail=""):
    global checks
    checks += 1
    if not ok:
        failures.append(f"{what}\n{detail}")


for name in ("console", "buttons", "sleep"):
    for suffix in (".elf", ".bin", ".map"):
        check(f"{name}{suffix} is built", os.path.isfile(os.path.join(firmware, name + suffix)))

# The console: lines and numbers from a script, then from --input.
status, out, err = run("--script", os.path.join(source, "examples/console/session.script"),
                       os.path.join(firmware, "console.elf"))
check("console answers the script", status == 0 and out == (
    "What is your name? Ada\nHello, Ada. A number? -12\n-12 squared is 144\n"
    "What is your name? Bob\nHello, Bob. A number? twelve\nError: Input is not a decimal number\n"), out + err)
status, out, err = run("--input", "0.1s:Grace\\r", "--stop-on-line", "A number?", "--seconds", "2",
                       os.path.join(firmware, "console.elf"))
check("console reads a line given with --input", status == 5 and "Hello, Grace. A number? " in out,
      f"status {status}\n{out}{err}")

# Buttons: two presses of EINT0 count to 2 on the LED nibble, EINT2 clears it.
with tempfile.TemporaryDirectory() as work:
    vcd = os.path.join(work, "leds.vcd")
    status, out, err = run("--script", os.path.join(source, "examples/buttons/presses.script"), "--vcd", vcd,
                           os.path.join(firmware, "buttons.elf"))
    check("buttons prints each press", status == 0 and out.endswith(
        "EINT0: LEDs 1\nEINT0: LEDs 2\nEINT2: LEDs off\n"), out + err)
    ids, pins, states = {}, {}, []
    with open(vcd) as f:
        time = 0
        for line in f:
            m = re.match(r"\$var wire 1 (\S+) (GPF[4-7]) \$end", line)
            if m:
                ids[m.group(1)] = m.group(2)
            elif line.startswith("#"):
                time = int(line[1:])
            elif line[:1] in "01" and line[1:].strip() in ids:
                pins[ids[line[1:].strip()]] = int(line[0])
                states.append((time, dict(pins)))

    def lit_at(seconds):  # the LED nibble at a board time: bit k is GPF(4+k), lit low
        nibble = 0
        for t, p in states:
            if t > seconds * 10**12:
                break
            nibble = sum((1 - p.get(f"GPF{4 + k}", 1)) << k for k in range(4))
        return nibble
    check("the LED nibble follows the buttons",
          [lit_at(t) for t in (0.5, 1.5, 2.5, 3.5)] == [0, 1, 2, 0], str([lit_at(t) for t in (0.5, 1.5, 2.5, 3.5)]))

# Sleep: woken by the RTC alarm at 2 s, then by the button pressed at 3 s;
# the count of sleeps survives both wake-up resets in GSTATUS4.
status, out, err = run("--script", os.path.join(source, "examples/sleep/wake.script"),
                       os.path.join(firmware, "sleep.elf"))
check("sleep wakes by the alarm, then by the button", status == 0 and out == (
    "power on\nasleep until the RTC alarm at second 02\nwoken by the RTC alarm at second 02\n"
    "asleep until EINT0 is pressed\nwoken by EINT0 at second 02\nawake after 2 sleeps\n"), out + err)
sleeps = re.findall(r"sleep: (\d+\.\d+) s to (\d+\.\d+) s \([^)]*\), woken by the (.*)", err)
check("the summary lists both sleeps", [(round(float(b), 3), w) for _, b, w in sleeps] ==
      [(2.001, "RTC alarm"), (3.0, "EINT0 line")], err)
status, out, err = run("--seconds", "10", os.path.join(firmware, "sleep.elf"))
check("without a press the second sleep lasts", out.endswith("asleep until EINT0 is pressed\n")
      and "still asleep" in err, out + err)

for f in failures:
    print("FAILED:", f)
print(f"{checks - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
