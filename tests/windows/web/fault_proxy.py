#!/usr/bin/env python3
"""A proxy of the fetch tests in front of their nginx, on 127.0.0.1.

fault_proxy.py LISTEN_PORT UPSTREAM_PORT MODE AFTER COUNT

Each connection's request goes to nginx and its answer back; the first
COUNT connections with a request are faulted once the answer's headers
and AFTER bytes of its body have been passed on:
  cut    the connection is closed there, as a network that goes away;
  stall  nothing more is sent and the connection stays open, as a server
         that stops answering.
"""
import socket
import sys
import threading
import time

listen_port, upstream_port, mode, after, count = (
    int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
faulted = 0
lock = threading.Lock()


def serve(client):
    global faulted
    upstream = None
    try:
        upstream = socket.create_connection(("127.0.0.1", upstream_port))
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = client.recv(65536)
            if not chunk:
                return
            request += chunk
        # Only connections with a request count (not a look whether the
        # proxy listens yet).
        with lock:
            faulty = faulted < count
            faulted += faulty
        upstream.sendall(request)
        passed = 0
        head = b""  # the answer's headers until their end is seen
        while True:
            chunk = upstream.recv(65536)
            if not chunk:
                break
            if head is not None:
                head += chunk
                end = head.find(b"\r\n\r\n")
                if end < 0:
                    continue
                client.sendall(head[:end + 4])
                chunk = head[end + 4:]
                head = None
            if faulty and passed + len(chunk) >= after:
                client.sendall(chunk[:after - passed])
                # nginx ends (and logs) its request at once.
                upstream.close()
                if mode == "stall":
                    time.sleep(3600)
                return
            client.sendall(chunk)
            passed += len(chunk)
    except OSError:
        pass
    finally:
        if upstream is not None:
            upstream.close()
        client.close()


def main():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen_port))
    server.listen(16)
    while True:
        client, _ = server.accept()
        threading.Thread(target=serve, args=(client,), daemon=True).start()


main()
