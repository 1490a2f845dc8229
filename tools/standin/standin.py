#!/usr/bin/env python3
"""The stand-in of the outside services: one HTTPS port on 127.0.0.1 for every
host name under the portal domain, routed by the "host" header, and a plain
HTTP control port on 127.0.0.1. See README.md."""

import sys

sys.dont_write_bytecode = True  # nothing is written into the source tree

import argparse  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import signal  # noqa: E402
import ssl  # noqa: E402
import threading  # noqa: E402

from core.app import App  # noqa: E402
from core.control import ControlServer, add_core_endpoints  # noqa: E402
from core.front import FrontServer, tls_context  # noqa: E402
from core.request_log import RequestLog  # noqa: E402
from core.routes import Registry, Scripts  # noqa: E402
from services import SERVICES  # noqa: E402

# Exit status when a route's handler failed: a fault of the stand-in.
EXIT_INTERNAL_ERROR = 70
STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT}


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cert", required=True, help="certificate chain (PEM) naming DOMAIN and *.DOMAIN")
    parser.add_argument("--key", required=True, help="its private key (PEM)")
    parser.add_argument("--domain", default="dovrane.example", help="the portal domain (rest-server)")
    parser.add_argument("--port", type=int, default=0, help="HTTPS port; 0: a free one")
    parser.add_argument("--control-port", type=int, default=0, help="control port; 0: a free one")
    parser.add_argument("--log", help="file the requests are appended to, one JSON line each")
    parser.add_argument("--ready-file", help="written once both ports listen: JSON with the ports")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="stop when standard input ends (the starting process went away)")
    for service in SERVICES:
        service.add_arguments(parser)
    return parser.parse_args(argv)


def write_ready_file(path, ready):
    temporary = path + ".tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    with os.fdopen(fd, "w") as out:
        json.dump(ready, out)
    os.replace(temporary, path)


def watch_stdin():
    while os.read(0, 65536):
        pass
    os.kill(os.getpid(), signal.SIGTERM)


def serve_in_background(server):
    thread = threading.Thread(target=server.serve_forever, name=type(server).__name__, daemon=True)
    thread.start()
    return thread


def main(argv=None) -> int:
    args = parse_arguments(argv)
    registry = Registry(args.domain)
    for service in SERVICES:
        service.register(registry, args)
    app = App(registry, Scripts(), RequestLog(args.log))

    # Every thread started from here on leaves the stop signals to sigwait.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        front = FrontServer(("127.0.0.1", args.port), tls_context(args.cert, args.key), app)
        control = ControlServer(("127.0.0.1", args.control_port), app)
    except (OSError, ssl.SSLError) as error:
        print("standin: cannot start: %s" % error, file=sys.stderr)
        return 2
    ports = {"port": front.server_address[1], "control_port": control.server_address[1]}
    add_core_endpoints(app, ports)
    serve_in_background(front)
    serve_in_background(control)
    if args.exit_on_stdin_eof:
        threading.Thread(target=watch_stdin, name="stdin", daemon=True).start()

    ready = dict(ports, pid=os.getpid(), domain=registry.domain)
    if args.ready_file:
        write_ready_file(args.ready_file, ready)
    print("standin ready port=%d control_port=%d" % (ports["port"], ports["control_port"]), flush=True)

    signal.sigwait(STOP_SIGNALS)
    app.stopping.set()
    front.shutdown()
    control.shutdown()
    front.server_close()
    control.server_close()
    app.log.close()
    for hook in registry.stop_hooks:
        hook()
    errors = app.internal_errors()
    if errors:
        print("standin: internal errors in routes: " + ", ".join(errors), file=sys.stderr, flush=True)
        return EXIT_INTERNAL_ERROR
    return 0


if __name__ == "__main__":
    status = main()
    sys.stdout.flush()
    sys.stderr.flush()
    # Connection threads may still sit in reads; the interpreter's shutdown
    # would wait on their locks.
    os._exit(status)
