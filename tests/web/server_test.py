#!/usr/bin/env python3
"""The page's server on its own, with a small client of Python's sockets:
the Host and Origin checks, malformed requests and WebSocket frames, a
16 MiB message, 100 clients at once, a client that never reads, commands
that are refused. The board runs with --fast throughout: the server must
never slow or stop it, and its memory must stay bounded.

    server_test.py SIM FIRMWARE_DIR
"""
import base64
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time
import unittest

SIM, FIRMWARE = sys.argv[1], sys.argv[2]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class Emulator:
    def __init__(self, *args):
        self.proc = subprocess.Popen([SIM, "--web", "0", "--quiet", *args], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        assert m, f"no address in {line!r}"
        self.port = int(m.group(1))

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def http(port, request, timeout=5):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(request)
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
            if b"\r\n\r\n" in data and not request.startswith(b"GET / "):
                break
    except (ConnectionResetError, socket.timeout):
        pass
    s.close()
    return data


def status_of(response):
    m = re.match(rb"HTTP/1\.1 (\d+)", response)
    return int(m.group(1)) if m else None


class WebSocket:
    """A client's side of RFC 6455: masked frames out, frames in."""

    def __init__(self, port, host=None, origin=None, path="/ws", rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(5)
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET {path} HTTP/1.1\r\nHost: {host or f'127.0.0.1:{port}'}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n")
        if origin:
            request += f"Origin: {origin}\r\n"
        self.sock.sendall((request + "\r\n").encode())
        self.buffer = b""
        head = self._until(b"\r\n\r\n")
        self.status = status_of(head)
        self.head = head

    def _until(self, marker):
        while marker not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(marker)
        return head

    def _exactly(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def send(self, payload, opcode=1, mask=True, first=0x80):
        if isinstance(payload, str):
            payload = payload.encode()
        self.send_header(len(payload), opcode, mask, first)
        key = os.urandom(4) if mask else b""
        self.sock.sendall(key + (bytes(b ^ key[i % 4] for i, b in enumerate(payload)) if mask else payload))

    def send_header(self, length, opcode=1, mask=True, first=0x80):
        bit = 0x80 if mask else 0
        if length < 126:
            header = struct.pack("!BB", first | opcode, bit | length)
        elif length < 1 << 16:
            header = struct.pack("!BBH", first | opcode, bit | 126, length)
        else:
            header = struct.pack("!BBQ", first | opcode, bit | 127, length)
        self.sock.sendall(header)

    def receive(self):
        """The next message, its fragments joined."""
        opcode, payload = None, b""
        while True:
            first, second = self._exactly(2)
            length = second & 0x7F
            if length == 126:
                (length,) = struct.unpack("!H", self._exactly(2))
            elif length == 127:
                (length,) = struct.unpack("!Q", self._exactly(8))
            if opcode is None or first & 0x0F:
                opcode = first & 0x0F
            payload += self._exactly(length)
            if first & 0x80:
                return opcode, payload

    def message(self):
        """The next text message, as JSON; a close frame as ('close', code)."""
        while True:
            opcode, payload = self.receive()
            if opcode == 8:
                return ("close", struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None)
            if opcode == 1:
                return json.loads(payload)

    def frame(self):
        while True:
            m = self.message()
            if isinstance(m, tuple) or m["type"] == "frame":
                return m

    def close(self):
        self.sock.close()


class ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Emulator("--fast", os.path.join(FIRMWARE, "rtc_alarm.elf"))
        cls.port = cls.sim.port

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def board_time(self):
        ws = WebSocket(self.port)
        self.assertEqual(ws.message()["type"], "hello")
        ws.frame()  # the last frame made, maybe long ago when no one watched
        t = ws.frame()["time"]
        ws.close()
        return t

    def assert_board_runs(self):
        before = self.board_time()
        time.sleep(0.3)
        self.assertGreater(self.board_time(), before, "board time stood still")
        self.assertIsNone(self.sim.proc.poll(), "the emulator ended")

    def test_host_header(self):
        port = self.port
        cases = [(f"127.0.0.1:{port}", 200), (f"localhost:{port}", 200), (f"LocalHost:{port}", 200),
                 (f"evil.example:{port}", 403),  # DNS rebinding: another name for 127.0.0.1
                 (f"127.0.0.1:{port + 1}", 403), ("127.0.0.1", 403), ("", 403)]
        for host, expected in cases:
            with self.subTest(host=host):
                response = http(port, f"GET / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
                self.assertEqual(status_of(response), expected, response[:200])
                if expected == 200:
                    self.assertIn(b"<title>S3C2440 board</title>", response)
                    self.assertIn(b"Content-Security-Policy", response)
                else:
                    self.assertIn(f"Host '{host}' refused".encode(), response)

    def test_origin_of_an_upgrade(self):
        port = self.port
        cases = [(None, 101), (f"http://127.0.0.1:{port}", 101), (f"http://localhost:{port}", 403),
                 ("http://evil.example", 403), (f"http://127.0.0.1:{port + 1}", 403), ("null", 403),
                 (f"https://127.0.0.1:{port}", 403)]
        for origin, expected in cases:
            with self.subTest(origin=origin):
                ws = WebSocket(port, origin=origin)
                self.assertEqual(ws.status, expected, ws.head)
                if expected == 101:
                    hello = ws.message()
                    self.assertEqual(hello["type"], "hello")
                    self.assertIn("EINT0", hello["buttons"])
                    # UART0's recent bytes, up to 64 KiB (with --fast, long past the banner)
                    self.assertTrue("RTC TIME :" in hello["console"]["data"], hello["console"]["data"][-200:])
                    self.assertLessEqual(len(hello["console"]["data"]), 64 << 10)
                    self.assertEqual(ws.frame()["type"], "frame")
                else:
                    self.assertIn(b"refused", ws.head + ws.buffer)
                ws.close()
        # The page's own origin when it is opened as localhost.
        ws = WebSocket(port, host=f"localhost:{port}", origin=f"http://localhost:{port}")
        self.assertEqual(ws.status, 101)
        ws.close()

    def test_malformed_requests(self):
        port = self.port
        host = f"Host: 127.0.0.1:{port}\r\n"
        cases = [
            ("a request line that is none", b"GARBAGE\r\n\r\n", 400),
            ("a header past 8 KiB", f"GET / HTTP/1.1\r\n{host}X-Long: {'a' * 10000}\r\n\r\n".encode(), 400),
            ("a body (requests here have none)", f"POST / HTTP/1.1\r\n{host}Content-Length: 3\r\n\r\nabc".encode(), 400),
            ("another method", f"DELETE / HTTP/1.1\r\n{host}Connection: close\r\n\r\n".encode(), 405),
            ("a path out of the page's files", f"GET /../../etc/passwd HTTP/1.1\r\n{host}Connection: close\r\n\r\n".encode(), 404),
            ("an upgrade elsewhere than /ws", None, 404),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                if request is None:
                    ws = WebSocket(port, path="/other")
                    self.assertEqual(ws.status, expected)
                    ws.close()
                else:
                    self.assertEqual(status_of(http(port, request)), expected)
        self.assert_board_runs()

    def test_malformed_frames_close_the_client_only(self):
        cases = [("unmasked", dict(mask=False)), ("reserved bits", dict(first=0xC0)),
                 ("an unknown opcode", dict(opcode=3)), ("binary", dict(opcode=2))]
        for name, how in cases:
            with self.subTest(name):
                ws = WebSocket(self.port)
                ws.message()
                ws.send("pause", **how)
                # The server closes (with a close frame, or at once); it never takes the command.
                try:
                    while (m := ws.message()) and not isinstance(m, tuple):
                        self.assertFalse(m.get("paused"), "a malformed frame was taken as a command")
                except (ConnectionError, socket.timeout, OSError):
                    pass
                ws.close()
        self.assert_board_runs()

    def test_a_16_mib_message_is_refused_in_bounded_memory(self):
        before = rss_kib(self.sim.proc.pid)
        ws = WebSocket(self.port)
        ws.message()
        ws.send_header(16 << 20)
        sent = 0
        chunk = b"\0" * (1 << 20)
        try:
            while sent < 16 << 20:
                ws.sock.sendall(chunk)
                sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            pass
        closed = None
        try:
            while not isinstance(m := ws.message(), tuple):
                pass
            closed = m
        except (ConnectionError, socket.timeout, OSError):
            closed = ("close", None)
        ws.close()
        self.assertIn(closed[1], (1009, None), "a 16 MiB message must end the client with 'message too big'")
        self.assertLess(rss_kib(self.sim.proc.pid) - before, 8 << 10, "the server took the message into memory")
        self.assert_board_runs()

    def test_100_clients_connect_and_leave(self):
        clients = [WebSocket(self.port) for _ in range(100)]
        statuses = [c.status for c in clients]
        self.assertEqual(statuses.count(101), 32, statuses)
        self.assertEqual(statuses.count(503), 68, statuses)
        for c in clients:
            c.close()
        time.sleep(0.3)
        ws = WebSocket(self.port)
        self.assertEqual(ws.status, 101, "a client after they left")
        ws.close()
        self.assert_board_runs()

    def test_a_client_that_never_reads(self):
        stalled = WebSocket(self.port, rcvbuf=4096)
        self.assertEqual(stalled.status, 101)
        watcher = WebSocket(self.port)
        watcher.message()
        first = watcher.frame()
        start_rss = rss_kib(self.sim.proc.pid)
        # The stall lasts until the frames sent meanwhile are several times
        # what the stalled client's socket buffers and queue can hold (the
        # server's send buffer is 256 KiB, which the kernel doubles), however
        # large a slow or a fast board makes its frames.
        times, sent, deadline = [first["time"]], 0, time.monotonic() + 90
        while sent < (2 << 20) or len(times) < 60:
            self.assertLess(time.monotonic(), deadline, f"{len(times)} frames, {sent} bytes")
            opcode, payload = watcher.receive()
            if opcode == 1 and json.loads(payload)["type"] == "frame":
                times.append(json.loads(payload)["time"])
                sent += len(payload)
        self.assertTrue(all(b > a for a, b in zip(times, times[1:])), times)
        self.assertGreater(times[-1] - first["time"], 10, "the board slowed for a client that does not read")
        # A coarse bound (AddressSanitizer's quarantine holds what is freed);
        # what shows the queue's bound is what the client finds below.
        self.assertLess(rss_kib(self.sim.proc.pid) - start_rss, 64 << 10, "memory grew for a stalled client")
        # What the stalled client finds once it reads: the greeting, the
        # frames its queue and buffers held, then the greeting again (it lost
        # the rest) and the frames from then on: fewer frames before the
        # second greeting than the watcher was sent meanwhile.
        stalled.sock.settimeout(5)
        kinds = [stalled.message()["type"]]
        while kinds.count("hello") < 2 and len(kinds) < len(times):
            kinds.append(stalled.message()["type"])
        self.assertEqual(kinds[0], "hello")
        self.assertEqual(kinds.count("hello"), 2, f"no second greeting in {len(kinds)} messages")
        stalled.close()
        watcher.close()

    def test_commands_refused_with_the_offending_value(self):
        ws = WebSocket(self.port)
        ws.message()
        cases = [("jump", "'jump' is not a command"), ("press GPB5", "'GPB5' is not one of the board's buttons"),
                 ("press EINT99", "'EINT99' is not a pin"), ("speed warp", "the speed is 'real' or 'fast'"),
                 ("pause now", "'pause' takes nothing after it")]
        for command, expected in cases:
            with self.subTest(command):
                ws.send(command)
                while (m := ws.message())["type"] != "error":
                    pass
                self.assertIn(expected, m["message"])
        ws.close()
        self.assert_board_runs()


class HeldBoardTest(unittest.TestCase):
    def test_a_page_sees_the_board_that_gdb_holds_at_reset(self):
        sim = subprocess.Popen([SIM, "--web", "0", "--gdb", "0", "--gdb-wait", os.path.join(FIRMWARE, "rtc_alarm.elf")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            lines = [sim.stderr.readline() for _ in range(2)]
            port = int(re.search(r"page is at http://127\.0\.0\.1:(\d+)/", "".join(lines)).group(1))
            ws = WebSocket(port)
            self.assertEqual(ws.message()["type"], "hello")
            frame = ws.frame()
            self.assertEqual((frame["time"], frame["instructions"], frame["mode"]), (0, 0, "svc"))
            ws.close()
        finally:
            sim.terminate()
            sim.communicate(timeout=5)

    def test_a_core_that_waits_keeps_its_board_for_the_page(self):
        # The buttons example only waits for a press. With --fast the wait
        # runs at most 100,000 times the wall clock; unbounded it reached
        # the end of board time (213 days) within a second, and the run
        # ended before a person at the page could press a button.
        started = time.monotonic()
        sim = Emulator("--fast", os.path.join(FIRMWARE, "buttons.elf"))
        try:
            time.sleep(1.5)
            ws = WebSocket(sim.port)
            ws.message()
            ws.frame()
            t = ws.frame()["time"]
            elapsed = time.monotonic() - started
            self.assertIsNone(sim.proc.poll(), "the emulator ended")
            self.assertGreater(t, 1000, "the wait runs far faster than the wall clock")
            self.assertLess(t, 100_000 * elapsed)
            ws.send("press EINT0")
            text = ""
            while "EINT0: LEDs 1" not in text:
                text += ws.frame().get("console", {}).get("data", "")
            ws.close()
        finally:
            sim.close()

    def test_a_signal_ends_a_run_the_page_paused(self):
        for fast in (["--fast"], []):
            with self.subTest(fast=bool(fast)):
                sim = subprocess.Popen([SIM, "--web", "0", *fast, os.path.join(FIRMWARE, "rtc_alarm.elf")],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                port = int(re.search(r"127\.0\.0\.1:(\d+)/", sim.stderr.readline()).group(1))
                ws = WebSocket(port)
                ws.message()
                ws.send("pause")
                while not ws.frame()["paused"]:
                    pass
                held = ws.frame()
                self.assertEqual(ws.frame()["instructions"], held["instructions"])
                sim.terminate()
                _, stderr = sim.communicate(timeout=5)
                ws.close()
                self.assertEqual(sim.returncode, 143, stderr)
                self.assertIn(f"at {held['time']:.6f} s of board time", stderr)
                self.assertIn("ended by SIGTERM", stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
