"""A server that speaks just enough of the MariaDB protocol to ask a client
for its password in clear text, and keeps every byte the client sent.

It greets with a plugin name of its choosing (the clear-text plugin itself or
the native one), offers TLS or not (and then does TLS with the given
certificate), asks a client that answered for another plugin to switch to
clear text, as a server with such an account does, reads what the client
answers and ends every login with an "access denied" error. `received` holds
the bytes as they crossed the wire, `decrypted` what arrived inside TLS."""

import socket
import ssl
import struct
import threading

CLEAR = b"mysql_clear_password"
NATIVE = b"mysql_native_password"

# Capabilities of a MariaDB 10.11 server without the MariaDB-only extensions:
# long password, found rows, long flag, connect with db, protocol 41,
# transactions, secure connection, multi statements and results, plugin
# auth, connect attrs, lenenc auth data.
_CAPABILITIES = 0x1 | 0x2 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x10000 | 0x20000 | 0x80000 | 0x100000 | 0x200000
_CLIENT_SSL = 0x800
_SCRAMBLE = b"0123456789abcdefghij"


def _packet(seq, payload):
    return struct.pack("<I", len(payload))[:3] + bytes([seq & 0xFF]) + payload


def _greeting(plugin, offer_tls):
    caps = _CAPABILITIES | (_CLIENT_SSL if offer_tls else 0)
    return (b"\x0a" + b"5.5.5-10.11.0-fake\0" + struct.pack("<I", 1) + _SCRAMBLE[:8] + b"\0"
            + struct.pack("<H", caps & 0xFFFF) + b"\x2d" + struct.pack("<H", 2) + struct.pack("<H", caps >> 16)
            + bytes([len(_SCRAMBLE) + 1]) + b"\0" * 10 + _SCRAMBLE[8:] + b"\0" + plugin + b"\0")


class _Recorder:
    """Reads packets from a socket (plain, later TLS), keeping the bytes."""

    def __init__(self, conn, server):
        self.conn = conn
        self.server = server
        self.encrypted = False

    def _recv(self, n):
        data = b""
        while len(data) < n:
            chunk = self.conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
            with self.server.lock:
                if self.encrypted:
                    self.server.decrypted += chunk
                else:
                    self.server.received += chunk
        return data

    def packet(self):
        header = self._recv(4)
        return header[3], self._recv(struct.unpack("<I", header[:3] + b"\0")[0])


class FakeServer:
    """Listens on 127.0.0.1 (or a Unix socket at SOCKET_PATH) in a thread.
    Use as a context manager; .port is the TCP port."""

    def __init__(self, plugin=CLEAR, offer_tls=False, certificate=None, socket_path=None):
        self.plugin = plugin
        self.offer_tls = offer_tls
        self.certificate = certificate  # (cert file, key file) for TLS
        self.received = b""
        self.decrypted = b""
        self.lock = threading.Lock()
        self.socket_path = socket_path
        if socket_path:
            self._sock = socket.socket(socket.AF_UNIX)
            self._sock.bind(socket_path)
            self.port = None
        else:
            self._sock = socket.socket()
            self._sock.bind(("127.0.0.1", 0))
            self.port = self._sock.getsockname()[1]
        self._sock.listen(4)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with conn:
                try:
                    self._login(conn)
                except (EOFError, OSError, ssl.SSLError):
                    pass

    def _login(self, conn):
        conn.settimeout(20)
        conn.sendall(_packet(0, _greeting(self.plugin, self.offer_tls)))
        reader = _Recorder(conn, self)
        try:
            self._answer(reader)
        finally:
            if reader.conn is not conn:
                reader.conn.close()

    def _answer(self, reader):
        conn = reader.conn
        seq, answer = reader.packet()
        if self.offer_tls and len(answer) == 32 and struct.unpack("<I", answer[:4])[0] & _CLIENT_SSL:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*self.certificate)
            reader.conn = context.wrap_socket(conn, server_side=True)
            reader.encrypted = True
            seq, answer = reader.packet()
        # As a real server does when the client answered for another plugin
        # than the account's.
        if not answer.endswith(CLEAR + b"\0") and CLEAR + b"\0" not in answer:
            reader.conn.sendall(_packet(seq + 1, b"\xfe" + CLEAR + b"\0"))
            seq, answer = reader.packet()
        error = b"\xff" + struct.pack("<H", 1045) + b"#28000" + b"Access denied by the fake server"
        reader.conn.sendall(_packet(seq + 1, error))

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

