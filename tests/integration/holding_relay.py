"""A TCP relay between the binary and a server that can hold back what the
server sends on one connection, from the query the test picks until the
test lets it go: a slow path at a point of the test's choosing. An event
that depends on one connection being slower than the others is then
certain, not merely likely on a quiet machine.

The test server offers no TLS, so the relay sees each command as sent: a
packet of sequence number 0 whose payload starts with COM_QUERY."""

import socket
import struct
import threading

COM_QUERY = 3


class HoldingRelay:
    """Listens on 127.0.0.1 (.port) and relays to 127.0.0.1:server_port.

    hold(query) says whether a query's answer is held back: the first
    connection to send one is held (.held is then set) until release(), or
    for hold_at_most seconds, so that a test whose event never comes fails
    rather than hangs.
    seen(connection, query), when given, is told of every query, from the
    connection's own thread, before the query reaches the server.
    .queries lists every (connection, query) in the order seen; connections
    are numbered from 0 as the relay accepts them. Use as a context manager:
    on leaving, the held connection is released and every socket closed."""

    def __init__(self, server_port, hold, seen=None, hold_at_most=60):
        self._server_port = server_port
        self._hold_at_most = hold_at_most
        self._hold = hold
        self._seen = seen
        self._lock = threading.Lock()
        self.queries = []
        self.held = threading.Event()
        self.held_connection = None
        self._released = threading.Event()
        self._sockets = []
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def release(self):
        self._released.set()

    def close(self):
        self.release()
        self._listener.close()
        with self._lock:
            sockets, self._sockets = self._sockets, []
        for s in sockets:
            s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _accept(self):
        number = 0
        while True:
            try:
                client, _ = self._listener.accept()
                server = socket.create_connection(("127.0.0.1", self._server_port))
            except OSError:
                return
            with self._lock:
                self._sockets += [client, server]
            threading.Thread(target=self._up, args=(number, client, server), daemon=True).start()
            threading.Thread(target=self._down, args=(number, server, client), daemon=True).start()
            number += 1

    def _saw(self, connection, query):
        with self._lock:
            self.queries.append((connection, query))
            hold = self.held_connection is None and self._hold(query)
            if hold:
                self.held_connection = connection
        if hold:
            self.held.set()
        if self._seen:
            self._seen(connection, query)

    def _up(self, connection, client, server):
        pending = b""
        try:
            while True:
                data = client.recv(1 << 16)
                if not data:
                    break
                pending += data
                # Every query is seen (and a hold decided) before the server
                # can answer it.
                while len(pending) >= 4:
                    length = struct.unpack("<I", pending[:3] + b"\0")[0]
                    if len(pending) < 4 + length:
                        break
                    if pending[3] == 0 and length > 0 and pending[4] == COM_QUERY:
                        self._saw(connection, pending[5:4 + length])
                    pending = pending[4 + length:]
                server.sendall(data)
            server.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _down(self, connection, server, client):
        try:
            while True:
                data = server.recv(1 << 18)
                if self.held_connection == connection and not self._released.wait(self._hold_at_most):
                    self._released.set()
                if not data:
                    break
                client.sendall(data)
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass
