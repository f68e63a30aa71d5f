#!/usr/bin/env python3
"""What a forged request costs its victim, and how long a real client waits
for a slot while forged requests arrive. Everything runs on loopback: the
"victim" is a socket that sends the forged datagrams with its own address
and counts what serve sends it back.

usage: python3 bench/forged_cost.py SERVE_BIN [--slots] [SERVE OPTIONS...]
  --slots: also a real client's wait for a slot under 8 and 300 forged
  HANDSHAKEs a second
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HANDSHAKE, ACK, DATA, FIN, ERROR = 0x08, 0x02, 0x01, 0x04, 0x10


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def packet(seq, ack, flags, payload=b""):
    head = struct.pack("!HHHB", seq, ack, len(payload), flags)
    return head + struct.pack("!H", checksum(head + b"\0\0" + payload)) + payload


def flags_of(d):
    return d[6] if len(d) >= 9 else 0


class Serve:
    def __init__(self, binary, directory, extra):
        self.p = subprocess.Popen([binary, "-d", directory, "-p", "0", "-q"] + extra,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(0.3)
        out = subprocess.run(["ss", "-uapn"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if f"pid={self.p.pid}," in line:
                self.port = int(line.split()[3].rsplit(":", 1)[1])
                return
        raise RuntimeError("serve did not start")

    def stop(self):
        self.p.terminate()
        self.p.wait()


def victim(host="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    return s


def count(s, limit, idle=3.0):
    """Bytes that reach `s` until an ERROR, `idle` s of silence or `limit` s."""
    total, start = 0, time.monotonic()
    while time.monotonic() - start < limit:
        s.settimeout(idle)
        try:
            d = s.recv(2048)
        except socket.timeout:
            break
        total += len(d)
        if flags_of(d) & ERROR:
            break
    return total, time.monotonic() - start


def forged(binary, directory, extra, protocol, blind_acks):
    serve = Serve(binary, directory, extra)
    s = victim()
    to = ("127.0.0.1", serve.port)
    req = packet(0, 0, HANDSHAKE, f"DOWNLOAD|big|{protocol}".encode())
    s.sendto(req, to)
    sent = len(req)
    if blind_acks == 1:
        a = packet(0, 0, ACK)
        time.sleep(0.01)
        s.sendto(a, to)
        sent += len(a)
    result = {}
    if blind_acks > 1:
        # A stream of blind ACKs, `blind_acks` a second for 5 s: each one
        # names the next sequence number, as a forger can guess (selective
        # repeat's first ones all name 0, until the transfer surely runs).
        def stream():
            n, start = 0, time.monotonic()
            while time.monotonic() - start < 5:
                seq = n % 2 if protocol == "snw" else max(0, n - 50) % 65536
                s.sendto(packet(0, seq, ACK), to)
                n += 1
                time.sleep(max(0, start + n / blind_acks - time.monotonic()))
            result["sent"] = n * 9
        t = threading.Thread(target=stream)
        t.start()
        got, secs = count(s, 5.5, idle=1.0)
        t.join()
        sent += result["sent"]
    else:
        got, secs = count(s, 60)
    serve.stop()
    return sent, got, secs


def slot_wait(binary, directory, per_second, addresses=8, tries=20):
    """Seconds until a real client holds a slot (its first ACK sent) while
    forged HANDSHAKEs arrive from `addresses` addresses at `per_second`."""
    serve = Serve(binary, directory, [])
    to = ("127.0.0.1", serve.port)
    stop = threading.Event()

    def flood():
        socks = [victim(f"127.0.1.{i + 1}") for i in range(addresses)]
        req = packet(0, 0, HANDSHAKE, b"DOWNLOAD|big|sr")
        n, start = 0, time.monotonic()
        while not stop.is_set():
            socks[n % addresses].sendto(req, to)
            n += 1
            time.sleep(max(0, start + n / per_second - time.monotonic()))
    t = threading.Thread(target=flood)
    t.start()
    time.sleep(2)  # every slot is taken by now
    waits = []
    for i in range(tries):
        s = victim("127.0.0.2")
        start = time.monotonic()
        s.sendto(packet(0, 0, HANDSHAKE, b"DOWNLOAD|big|snw"), to)
        s.settimeout(5)
        while True:
            d, frm = s.recvfrom(2048)
            f = flags_of(d)
            if f & ERROR:  # refused: ask again, as a person would
                s.sendto(packet(0, 0, HANDSHAKE, b"DOWNLOAD|big|snw"), to)
                continue
            if f & DATA:
                s.sendto(packet(0, 0, ACK), frm)
                waits.append(time.monotonic() - start)
                break
        s.close()
        time.sleep(0.2)
    stop.set()
    t.join()
    serve.stop()
    waits.sort()
    return waits[len(waits) // 2], waits[-1]


def main():
    binary = sys.argv[1]
    extra = [a for a in sys.argv[2:] if a != "--slots"]
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "big"), "wb") as f:
            f.write(os.urandom(16 << 20))
        print(f"serve {' '.join(extra) or '(defaults)'}; a 16 MiB file")
        for protocol in ("snw", "sr"):
            for label, acks in (("forged HANDSHAKE", 0), ("forged HANDSHAKE + 1 blind ACK", 1),
                                ("blind ACK stream, 5000/s for 5 s", 5000)):
                sent, got, secs = forged(binary, d, extra, protocol, acks)
                print(f"  {protocol:3} {label:36} forger sent {sent:>9} B, victim got {got:>10} B "
                      f"({got / max(sent, 1):7.0f}x) in {secs:5.1f} s, {got / max(secs, 1e-3) / 1e6:6.2f} MB/s")
        if "--slots" in sys.argv:
            for rate in (8, 300):
                median, worst = slot_wait(binary, d, rate)
                print(f"  real client's wait for a slot, forged HANDSHAKEs at {rate}/s from 8 addresses: "
                      f"median {median * 1000:.1f} ms, worst of 20 {worst * 1000:.1f} ms")


main()
