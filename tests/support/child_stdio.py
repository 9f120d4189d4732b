"""Runs a Linux program for a Windows test program under wine.

Wine hands a Linux child the test's standard input and output only when they
are sockets (a pipe becomes /dev/null), leaves them non-blocking, keeps its own
standard error, and reports no exit code. So the test gives two loopback
sockets as input and output and a port on which this script says "started"
and reports the program's exit ("exit N"); the test closing that connection
ends the program.

    child_stdio.py PORT [--set NAME=VALUE | --unset NAME]... -- program args...
"""

import os
import socket
import subprocess
import sys
import threading


def main():
    for fd in (0, 1):
        os.set_blocking(fd, True)
    status = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    # Tells the test this connection from another program's that found the port.
    status.sendall(b"started\n")
    args = sys.argv[2:]
    env = dict(os.environ)
    while args and args[0] != "--":
        option, value = args[0], args[1]
        args = args[2:]
        if option == "--set":
            name, _, text = value.partition("=")
            env[name] = text
        elif option == "--unset":
            env.pop(value, None)
        else:
            raise SystemExit(f"unknown option {option}")
    args = args[1:]
    try:
        child = subprocess.Popen(args, stdin=0, stdout=1, env=env)
    except OSError as error:
        print(f"{args[0]}: {error}", file=sys.stderr)
        status.sendall(b"exit 127\n")
        return

    def watch_status():
        try:
            while status.recv(4096):
                pass
        except OSError:
            pass
        child.kill()

    threading.Thread(target=watch_status, daemon=True).start()
    code = child.wait()
    if code < 0:
        code = 128 - code
    status.sendall(f"exit {code}\n".encode())
    status.close()


main()
