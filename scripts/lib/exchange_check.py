#!/usr/bin/env python3
"""The complete exchange of the client protocol against a running server, byte for byte.

    exchange_check.py PORT

Clients B and C connect and take their time message; client A connects, takes its
time message and reports two passages under its batch id 7. A must get exactly the
answer for id 7 with status 0; B and C must each get exactly the batch that passes
both records on under batch id 1; B acknowledges it. Time messages are checked for
their form and checksum (their text is the server's clock). Exit status 0 when every
byte is as expected; otherwise what differed is printed.
"""
import re
import socket
import sys
import time

TIMEOUT_S = 20.0


def crc16(data: bytes) -> int:
    """CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def message(*lines: str) -> bytes:
    """The lines with their CR LFs, the checksum line and "END"."""
    body = "".join(line + "\r\n" for line in lines).encode("ascii")
    return body + f"{crc16(body)}\r\nEND\r\n".encode("ascii")


class Client:
    def __init__(self, port: int, name: str):
        self.name = name
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S)
        self.received = b""

    def read_messages(self, count: int) -> list:
        """The next `count` messages (each up to and including its "END" line)."""
        deadline = time.monotonic() + TIMEOUT_S
        while self.received.count(b"END\r\n") < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{self.name}: {count} message(s) expected, got {self.received!r}")
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError(f"{self.name}: closed by the server after {self.received!r}")
            self.received += chunk
        out = []
        for _ in range(count):
            end = self.received.index(b"END\r\n") + len(b"END\r\n")
            out.append(self.received[:end])
            self.received = self.received[end:]
        return out

    def nothing_more(self, wait_s: float) -> bytes:
        """What arrives within `wait_s` (expected: nothing)."""
        self.sock.settimeout(wait_s)
        try:
            return self.received + self.sock.recv(65536)
        except socket.timeout:
            return self.received


def check_time_message(name: str, msg: bytes, failures: list) -> None:
    m = re.fullmatch(rb"TIMESET\r\n(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)\r\n(\d+)\r\nEND\r\n", msg)
    if not m:
        failures.append(f"{name}: not a first time message: {msg!r}")
        return
    body = msg[: m.start(2)]
    if int(m.group(2)) != crc16(body):
        failures.append(f"{name}: time message checksum {m.group(2).decode()} is not {crc16(body)}: {msg!r}")


def main() -> int:
    port = int(sys.argv[1])
    failures = []
    b, c = Client(port, "B"), Client(port, "C")
    for client in (b, c):
        check_time_message(client.name, client.read_messages(1)[0], failures)
    a = Client(port, "A")
    check_time_message("A", a.read_messages(1)[0], failures)

    report = message("BEGIN", "7", "100045,734512,2", "100046,734515,1")
    if report != b"BEGIN\r\n7\r\n100045,734512,2\r\n100046,734515,1\r\n20367\r\nEND\r\n":
        failures.append(f"the checker's own checksum is wrong: {report!r}")
    a.sock.sendall(report)
    answer = a.read_messages(1)[0]
    if answer != message("ANSWER", "7", "0"):
        failures.append(f"A: answer {answer!r}, expected {message('ANSWER', '7', '0')!r}")
    passed_on = b"BEGIN\r\n1\r\n100045,734512,2\r\n100046,734515,1\r\n61378\r\nEND\r\n"
    for client in (b, c):
        got = client.read_messages(1)[0]
        if got != passed_on:
            failures.append(f"{client.name}: batch {got!r}, expected {passed_on!r}")
    b.sock.sendall(message("ANSWER", "1", "0"))
    # Nothing goes back to A, and B's acknowledgement is answered by nothing.
    for client in (a, b):
        extra = client.nothing_more(1.5)
        if extra:
            failures.append(f"{client.name}: unexpected bytes {extra!r}")
    for line in failures:
        print("exchange:", line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
