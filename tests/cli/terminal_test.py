#!/usr/bin/env python3
"""The emulator in a terminal, as `make run` starts it: the terminal is put in
raw mode while it runs (keys reach UART0 as typed), and every way of ending
the run -- Ctrl-A x, Ctrl-C, SIGTERM, a signal that kills it -- gives the
terminal back with the settings `stty -g` showed before.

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


def stty(fd):
    return subprocess.run(["stty", "-g"], stdin=fd, capture_output=True, text=True, check=True).stdout.strip()


class Terminal(unittest.TestCase):
    def setUp(self):
        self.master, self.slave = pty.openpty()
        self.before = stty(self.slave)

    def tearDown(self):
        os.close(self.master)
        os.close(self.slave)

    def start(self):
        def controlling_terminal():
            os.setsid()
            import fcntl, termios
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.sim = subprocess.Popen([SIM, IMAGE], stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                    preexec_fn=controlling_terminal, close_fds=True)
        self.seen = b""
        self.wait_for(b"the main is running")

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
            ("Ctrl-C", lambda: os.write(self.master, b"\x03"), 0, b"stopped (interrupted)"),
            ("SIGTERM", lambda: self.sim.send_signal(signal.SIGTERM), 0, b"stopped (interrupted)"),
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
