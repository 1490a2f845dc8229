"""The HTTPS front: HTTP/1.1 over TLS on 127.0.0.1, one thread per
connection, kept-alive connections, every host name on one port. The TLS
handshake runs on the connection's thread, so a client that never finishes it
holds up nobody else."""

import os
import socket
import ssl
import struct
import sys
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from core.routes import Request

HANDSHAKE_SECONDS = 20
IDLE_SECONDS = 120
MAX_BODY = 64 << 20  # bytes on the wire
MAX_DECODED = 256 << 20  # bytes after gunzip
FILE_PIECE = 1 << 20  # bytes of a body file sent at once


class BodyError(Exception):
    pass


def tls_context(cert_file, key_file) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert_file, key_file)

    def record_server_name(tls_socket, server_name, _context):
        tls_socket.standin_server_name = server_name

    context.sni_callback = record_server_name
    return context


def gunzip(data: bytes) -> bytes:
    decoder = zlib.decompressobj(wbits=31)
    try:
        out = decoder.decompress(data, MAX_DECODED + 1)
    except zlib.error as error:
        raise BodyError("gzip body does not decode: %s" % error) from None
    if len(out) > MAX_DECODED:
        raise BodyError("gzip body larger than %d bytes" % MAX_DECODED)
    if not decoder.eof:
        raise BodyError("gzip body is cut short")
    return out


def split_host(value: str) -> str:
    """The host of a "host" header value, without its port, in lower case."""
    value = value.strip().lower()
    if value.startswith("["):
        return value[: value.find("]") + 1] if "]" in value else value
    name, colon, port = value.rpartition(":")
    return name if colon and port.isdigit() else value


class FrontHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin"
    sys_version = ""
    timeout = IDLE_SECONDS

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self._serve()

    do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_GET

    def _read_body(self) -> bytes:
        if "chunked" in self.headers.get("transfer-encoding", "").lower():
            return self._read_chunked()
        length = self.headers.get("content-length")
        if length is None:
            return b""
        if not length.strip().isdigit():
            self.close_connection = True
            raise BodyError("content-length is not a number")
        size = int(length)
        if size > MAX_BODY:
            self.close_connection = True
            raise BodyError("body larger than %d bytes" % MAX_BODY)
        body = self.rfile.read(size)
        if len(body) < size:
            self.close_connection = True
            raise BodyError("body is cut short")
        return body

    def _read_chunked(self) -> bytes:
        body = bytearray()
        try:
            while True:
                size = int(self.rfile.readline(1024).split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline(65537).strip():
                        pass  # trailers
                    return bytes(body)
                if len(body) + size > MAX_BODY:
                    raise BodyError("body larger than %d bytes" % MAX_BODY)
                chunk = self.rfile.read(size)
                if len(chunk) < size:
                    raise BodyError("body is cut short")
                body += chunk
                self.rfile.readline(3)
        except ValueError:
            self.close_connection = True
            raise BodyError("bad chunked body") from None
        except BodyError:
            self.close_connection = True
            raise

    def _request(self) -> Request:
        headers = {}
        for name, value in self.headers.items():
            name = name.lower()
            headers[name] = headers[name] + ", " + value if name in headers else value
        target = self.path
        split = urllib.parse.urlsplit(target if not target.startswith("/") else "http://x" + target)
        request = Request(method=self.command, target=target, host=split_host(headers.get("host", "")),
                          path=split.path, query=split.query, headers=headers, body=b"",
                          tls_server_name=getattr(self.connection, "standin_server_name", None),
                          client="%s:%d" % self.client_address[:2])
        try:
            body = self._read_body()
            if headers.get("content-encoding", "").strip().lower() == "gzip":
                request.body = body  # kept as received when it does not decode
                body = gunzip(body)
                request.body_gzip = True
            request.body = body
        except BodyError as error:
            request.body_error = str(error)
        return request

    def _serve(self):
        app = self.server.app
        answer = app.serve(self._request())
        if answer.delay and app.stopping.wait(answer.delay):
            answer.close = "close"
        if answer.close:
            self.close_connection = True
            if answer.close == "reset":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        self.send_response(answer.status)
        for name, value in answer.headers.items():
            self.send_header(name, value)
        if answer.body_file is not None:
            self._send_file(answer)
            return
        if "content-length" not in answer.headers:
            self.send_header("content-length", str(len(answer.body)))
        if self.close_connection:
            self.send_header("connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(answer.body)


    def _send_file(self, answer):
        """The body from a file, in pieces, so a large one never sits in
        memory; with cut_after the connection closes after that many bytes,
        short of the announced length."""
        with open(answer.body_file, "rb") as body:
            size = os.fstat(body.fileno()).st_size
            self.send_header("content-length", str(size))
            left = size if answer.cut_after is None else min(size, answer.cut_after)
            if answer.cut_after is not None or self.close_connection:
                self.close_connection = True
                self.send_header("connection", "close")
            self.end_headers()
            if self.command == "HEAD":
                return
            while left > 0:
                piece = body.read(min(left, FILE_PIECE))
                if not piece:
                    break
                self.wfile.write(piece)
                left -= len(piece)


class FrontServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, address, context, app):
        self.context = context
        self.app = app
        super().__init__(address, FrontHandler)

    def finish_request(self, request, client_address):
        request.settimeout(HANDSHAKE_SECONDS)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self.app.note_handshake_failure(client_address, error)
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        # A client that went away mid-answer is no fault of the stand-in.
        error = sys.exc_info()[1]
        if isinstance(error, (OSError, ssl.SSLError)):
            return
        super().handle_error(request, client_address)
