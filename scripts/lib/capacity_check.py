#!/usr/bin/env python3
"""Fills a running server with client connections from this process, as many as it is
to hold, and checks that it serves them and refuses one more.

    capacity_check.py PORT COUNT

Opens COUNT connections to 127.0.0.1:PORT, one after another; each must be greeted
with a "TIMESET" message (the first, the last and every 500th are read to the end of
that message, the others only opened). Then one connection more must be closed by the
server without a byte. The server must allow COUNT connections from one address
(APB_MAX_CONNECTIONS_PER_ADDRESS=0) and this process must be allowed COUNT + 16 open
files. Exit status 0 when all holds; otherwise what failed is printed.
"""
import socket
import sys
import time

TIMEOUT_S = 120.0


def read_message(sock: socket.socket, what: str) -> bytes:
    """The first message that arrives on `sock`, up to and including its "END" line."""
    received = b""
    deadline = time.monotonic() + TIMEOUT_S
    while b"END\r\n" not in received:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"{what}: no whole message within {TIMEOUT_S:.0f} s, got {received!r}")
        sock.settimeout(left)
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError(f"{what}: closed by the server after {received!r}")
        received += chunk
    return received[: received.index(b"END\r\n") + 5]


def main() -> int:
    port, count = int(sys.argv[1]), int(sys.argv[2])
    started = time.monotonic()
    socks = []
    try:
        for i in range(count):
            sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S)
            socks.append(sock)
            if i == 0 or i == count - 1 or i % 500 == 0:
                greeting = read_message(sock, f"connection {i + 1}")
                if not greeting.startswith(b"TIMESET\r\n"):
                    print(f"connection {i + 1}: greeted with {greeting!r}, not a TIMESET message")
                    return 1
        opened = time.monotonic() - started
        extra = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S)
        try:
            extra.settimeout(TIMEOUT_S)
            data = extra.recv(4096)
        except ConnectionResetError:
            data = b""
        finally:
            extra.close()
        if data:
            print(f"connection {count + 1}: the server sent {data!r}; it should have been refused")
            return 1
        print(f"{count} connections served (opened in {opened:.1f} s), connection {count + 1} refused")
        return 0
    except (OSError, TimeoutError) as e:
        print(f"after {len(socks)} connections: {e}")
        return 1
    finally:
        for sock in socks:
            sock.close()


if __name__ == "__main__":
    sys.exit(main())
