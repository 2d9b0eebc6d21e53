#!/usr/bin/env python3
"""How much a list can aim: a fake master on loopback answers the first list request with one list
datagram that names PORTS ports at one victim address, and a raw socket counts the status
requests that reach that address. Prints the bytes the attacker sent and the bytes that reached
the victim, as UDP payload and as IP datagrams. Needs CAP_NET_RAW (run it as root in a network
namespace of its own: unshare -n sh -c 'ip link set lo up && bench/aimed_list.py ...').

    bench/aimed_list.py SERVERLIST [PORTS] [VICTIM] [WINDOW]
"""
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time

serverlist = sys.argv[1]
ports = int(sys.argv[2]) if len(sys.argv) > 2 else 4678
victim = sys.argv[3] if len(sys.argv) > 3 else "127.9.0.1"
window = sys.argv[4] if len(sys.argv) > 4 else "5"

LIST_HEADER = b"\xff\xff\xff\xffgetserversResponse"
STATUS_REQUEST = b"\xff\xff\xff\xffgetstatus\n"
IP_UDP_HEADERS = 28

datagram = LIST_HEADER + b"".join(
    b"\\" + socket.inet_aton(victim) + struct.pack(">H", port) for port in range(1, ports + 1)
) + b"\\EOT\0\0\0"

master = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
master.bind(("127.0.0.1", 0))
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
raw.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE: nothing dropped in a burst

victim_bytes = victim_datagrams = 0
attacker_bytes = attacker_datagrams = 0
with tempfile.TemporaryDirectory() as directory:
    run = subprocess.Popen([serverlist, "--timeout=" + window, "127.0.0.1:%d" % master.getsockname()[1]],
                           cwd=directory, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + float(window) + 5
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master, raw], [], [], 0.1)
        if master in ready:
            data, sender = master.recvfrom(65536)
            # One datagram, as a spoofer sends it blind: later list requests get nothing.
            if data.startswith(b"\xff\xff\xff\xffgetservers") and attacker_datagrams == 0:
                master.sendto(datagram, sender)
                attacker_bytes += len(datagram)
                attacker_datagrams += 1
        if raw in ready:
            packet = raw.recv(65536)
            header = (packet[0] & 15) * 4
            if socket.inet_ntoa(packet[16:20]) == victim and packet[header + 8:].startswith(STATUS_REQUEST):
                victim_datagrams += 1
                victim_bytes += len(packet) - header - 8
        if run.poll() is not None and not ready:
            break
    if run.poll() is None:
        run.kill()
    run.wait()

print("list: %d ports at %s, %d list datagrams of %d bytes sent from the master's address"
      % (ports, victim, attacker_datagrams, len(datagram)))
print("victim: %d status requests, %d bytes of payload, %d bytes as IP datagrams"
      % (victim_datagrams, victim_bytes, victim_bytes + IP_UDP_HEADERS * victim_datagrams))
if attacker_bytes:
    print("victim bytes per attacker byte: payload %.3f, IP datagrams %.3f"
          % (victim_bytes / attacker_bytes,
             (victim_bytes + IP_UDP_HEADERS * victim_datagrams)
             / (attacker_bytes + IP_UDP_HEADERS * attacker_datagrams)))
