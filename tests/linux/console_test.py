#!/usr/bin/env python3
"""The board's Linux in real time on a terminal, as a person uses it: the
emulator on a pseudo-terminal (raw mode, keys straight to UART0), the
kernel booting at the wall clock's pace, a line typed once /init has
greeted and answered, then `poweroff` ending the run with status 0.

    console_test.py SIM LINUX_DIR
"""
import os
import pty
import select
import subprocess
import sys
import time
import unittest

SIM, LINUX = sys.argv[1], sys.argv[2]


class LinuxConsole(unittest.TestCase):
    def setUp(self):
        self.master, slave = pty.openpty()

        def controlling_terminal():
            os.setsid()
            import fcntl, termios
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.sim = subprocess.Popen([SIM, "--kernel", os.path.join(LINUX, "zImage"),
                                     "--initrd", os.path.join(LINUX, "initramfs.cpio")],
                                    stdin=slave, stdout=slave, stderr=slave,
                                    preexec_fn=controlling_terminal, close_fds=True)
        os.close(slave)
        self.seen = b""

    def tearDown(self):
        if self.sim.poll() is None:
            self.sim.kill()
            self.sim.wait()
        os.close(self.master)

    def wait_for(self, text, seconds=30):
        end = time.time() + seconds
        while text not in self.seen and time.time() < end:
            if select.select([self.master], [], [], 0.05)[0]:
                try:
                    self.seen += os.read(self.master, 4096)
                except OSError:
                    break
        self.assertIn(text, self.seen, self.seen.decode(errors="replace")[-2000:])

    def type(self, text):
        for c in text:  # a person's pace: one key after the other
            os.write(self.master, c.encode())
            time.sleep(0.02)

    def test_boot_type_and_power_off(self):
        start = time.time()
        self.wait_for(b"init: hello from the S3C2440 board")
        # Real time: the kernel takes its 1.7 s of board time on the wall clock too.
        self.assertGreater(time.time() - start, 1.5)
        self.type("hello from a terminal\r")
        self.wait_for(b"init: you typed: hello from a terminal")
        self.type("poweroff\r")
        self.wait_for(b"s3c2440-sim: the kernel powered the board off")
        self.assertEqual(self.sim.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
