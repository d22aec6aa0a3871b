#!/usr/bin/env python3
"""The emulator in a terminal, as `make run` starts it: the terminal is put in
raw mode while it runs (keys reach UART0 as typed, Backspace as BS), and
every way of ending the run -- Ctrl-A x, Ctrl-C, SIGTERM, a signal that kills
it -- gives the terminal back with the settings `stty -g` showed before. The
console example over `--uart0 pty` with a terminal client on the pty, as
picocom opens it, while the emulator's own terminal still takes Ctrl-A x.

    terminal_test.py SIM IMAGE
"""
import os
import pty
import select
import signal
import subprocess
import sys
import time
import unittest

SIM, IMAGE = sys.argv[1], sys.argv[2]
CONSOLE = os.path.join(os.path.dirname(IMAGE), "console.elf")


def stty(fd):
    return subprocess.run(["stty", "-g"], stdin=fd, capture_output=True, text=True, check=True).stdout.strip()


class Terminal(unittest.TestCase):
    def setUp(self):
        self.master, self.slave = pty.openpty()
        self.before = stty(self.slave)

    def tearDown(self):
        os.close(self.master)
        os.close(self.slave)

    def start(self, args=(IMAGE,), ready=b"the main is running"):
        def controlling_terminal():
            os.setsid()
            import fcntl, termios
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.sim = subprocess.Popen([SIM, *args], stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                    preexec_fn=controlling_terminal, close_fds=True)
        self.seen = b""
        self.wait_for(ready)

    def read(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            if select.select([self.master], [], [], 0.05)[0]:
                try:
                    self.seen += os.read(self.master, 4096)
                except OSError:
                    return

    def wait_for(self, text, seconds=10):
        end = time.time() + seconds
        while text not in self.seen and time.time() < end:
            self.read(0.05)
        self.assertIn(text, self.seen)

    def finish(self):
        status = self.sim.wait(timeout=10)
        self.read(0.2)
        return status

    def test_every_ending_restores_the_terminal(self):
        endings = [
            ("Ctrl-A x", lambda: os.write(self.master, b"\x01x"), 0, b"stopped (Ctrl-A x)"),
            ("Ctrl-C", lambda: os.write(self.master, b"\x03"), 128 + signal.SIGINT, b"ended by SIGINT"),
            ("SIGTERM", lambda: self.sim.send_signal(signal.SIGTERM), 128 + signal.SIGTERM, b"ended by SIGTERM"),
            ("SIGHUP", lambda: self.sim.send_signal(signal.SIGHUP), 128 + signal.SIGHUP, b"ended by SIGHUP"),
            ("SIGQUIT", lambda: self.sim.send_signal(signal.SIGQUIT), -signal.SIGQUIT, b""),
        ]
        for name, end, status, message in endings:
            with self.subTest(name):
                self.start()
                self.assertNotEqual(stty(self.slave), self.before, "raw while the board runs")
                os.write(self.master, b"ab")  # the demonstration reads no key: the second one overruns
                self.wait_for(b"receive overrun: byte 0x62 lost")
                end()
                self.assertEqual(self.finish(), status, self.seen.decode(errors="replace"))
                self.assertIn(message, self.seen)
                self.assertEqual(stty(self.slave), self.before)

    def test_backspace_erases_unless_the_keys_stay_raw(self):
        for args, answer in (((CONSOLE,), b"Hello, Ada. A number? "),
                             (("--raw-keys", CONSOLE), b"Hello, Adx\x7fa. A number? ")):
            with self.subTest(args[0]):
                self.start(args, b"What is your name? ")
                os.write(self.master, b"Adx\x7fa\r")  # Backspace as the terminal sends it: DEL
                self.wait_for(answer)
                os.write(self.master, b"\x01x")
                self.assertEqual(self.finish(), 0)

    def test_keys_a_guest_never_reads_are_one_report(self):
        self.start()
        os.write(self.master, b"abcdef")
        self.wait_for(b"receive overrun: byte 0x62 lost")
        time.sleep(0.3)  # the other four frames arrive, at 119,398 baud
        os.write(self.master, b"\x01x")
        self.assertEqual(self.finish(), 0)
        self.assertEqual(self.seen.count(b"receive overrun"), 1, self.seen.decode(errors="replace"))
        self.assertIn(b"5 received bytes lost to overruns (5 since the guest last read its receiver: it is not "
                      b"reading it)", self.seen)

    def test_console_on_a_pty_with_a_terminal_client(self):
        import re, termios, tty
        for fast in (False, True):
            with self.subTest("--fast" if fast else "real time"):
                self.start((*(["--fast"] if fast else []), "--uart0", "pty,wait", CONSOLE), b"waits for a client")
                path = re.search(rb"uart0 on (/dev/pts/\d+)", self.seen).group(1).decode()
                time.sleep(1.5)  # the board is held meanwhile
                client = os.open(path, os.O_RDWR | os.O_NOCTTY)
                tty.setraw(client)  # as picocom sets the port
                opened = time.time()
                heard = b""

                def expect(text):
                    nonlocal heard
                    end = time.time() + 10
                    while text not in heard and time.time() < end:
                        if select.select([client], [], [], 0.05)[0]:
                            heard += os.read(client, 4096)
                    self.assertIn(text, heard)

                expect(b"What is your name? ")
                os.write(client, b"Ada\r")
                expect(b"Hello, Ada. A number? ")
                os.write(client, b"-7\r")
                expect(b"-7 squared is 49\r\n")
                self.assertNotIn(b"What is your name?", self.seen, "nothing of UART0 on the emulator's terminal")
                os.write(self.master, b"\x01x")  # the emulator's own terminal ends the run
                self.assertEqual(self.finish(), 0, self.seen.decode(errors="replace"))
                os.close(client)
                m = re.search(rb"stopped \(Ctrl-A x\) at (\d+\.\d+) s of board time", self.seen)
                self.assertIsNotNone(m, self.seen.decode(errors="replace"))
                if not fast:
                    self.assertLess(float(m.group(1)), time.time() - opened + 0.5, "board time began with the client")
                self.assertEqual(stty(self.slave), self.before)

    def test_ctrl_a_twice_types_one_ctrl_a(self):
        self.start()
        os.write(self.master, b"\x01\x01z")  # Ctrl-A, then z: two keys, the second an overrun
        self.wait_for(b"receive overrun: byte 0x7a lost")
        self.assertIn(b"(0x01 next in URXH)", self.seen)
        os.write(self.master, b"\x01x")
        self.assertEqual(self.finish(), 0)
        self.assertEqual(stty(self.slave), self.before)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
