#!/usr/bin/env python3
"""moto's EC2 emulator as a server on 127.0.0.1, on a port the system picks.

    python tools/moto_server.py [--url-file PATH]

Prints the server's URL (http://127.0.0.1:PORT) on standard output once it
listens, and with --url-file also writes it to PATH (atomically, so a reader
never sees half a line).  It stops on SIGTERM or SIGHUP, or when the process
that started it goes away.  SIGINT is ignored: Ctrl-C is left to whoever
started it, so that what runs against the server stops before the server.
"""

import argparse
import logging
import os
import signal
import sys
import threading


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url-file", help="also write the URL to this file")
    args = parser.parse_args()

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    stop = threading.Event()
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda *_: stop.set())
    parent = os.getppid()

    from moto.server import ThreadedMotoServer

    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        try:
            port = server.get_host_and_port()[1]
        except AttributeError:  # moto releases before get_host_and_port()
            port = server._server.server_port
        url = "http://127.0.0.1:%d" % port
        if args.url_file:
            with open(args.url_file + ".new", "w") as out:
                out.write(url + "\n")
            os.replace(args.url_file + ".new", args.url_file)
        print(url, flush=True)
        while not stop.wait(0.5) and os.getppid() == parent:
            pass
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
