#!/usr/bin/env bash
# Lines through the `socket_server` input fed by socat, beside socat writing the same bytes to the
# null device, over tcp and over a unix socket. The morva row runs `socket_server` (`lines`
# scanner) → `socket` output (`lines` codec) into a sink of this script that counts the bytes and
# checks their CRC against the input; it is timed from the start of the feeding socat to the
# sink's last byte. The socat row is timed from the start of the feeding socat to the end of the
# listening socat, which writes to /dev/null. Best of RUNS; MB/s of each and their ratio.
#
#   bench/morva_socket/socket_lines.sh [MORVA_BINARY] [MIB] [RUNS]
set -euo pipefail

MORVA=${1:-build/default/morva/tools/morva/morva}
MIB=${2:-64}
RUNS=${3:-3}
command -v socat >/dev/null || { echo "missing socat" >&2; exit 1; }
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT

python3 - "$MIB" > "$DIR/in.txt" <<'PY'
import sys
total = int(sys.argv[1]) * 1024 * 1024
line = "x" * 90
out = sys.stdout
n = i = 0
while n < total:
    s = "%09d" % i + line + "\n"  # 100 bytes
    out.write(s)
    n += len(s)
    i += 1
PY

python3 - "$MORVA" "$DIR" "$RUNS" <<'PY'
import os, signal, socket, subprocess, sys, threading, time, zlib

morva, d, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
src = os.path.join(d, "in.txt")
data = open(src, "rb").read()
size, crc = len(data), zlib.crc32(data)
del data


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_listening(net, addr, proc):
    for _ in range(400):
        if proc.poll() is not None:
            sys.exit("%s ended before listening" % proc.args)
        try:
            if net == "tcp":
                c = socket.create_connection(("127.0.0.1", int(addr.rsplit(":", 1)[1])), 0.1)
            else:
                c = socket.socket(socket.AF_UNIX)
                c.connect(addr)
            c.close()
            return
        except OSError:
            time.sleep(0.025)
    sys.exit("nothing listens on %s" % addr)


def socat_addrs(net, tag):
    if net == "tcp":
        p = free_port()
        return "127.0.0.1:%d" % p, "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % p, "TCP:127.0.0.1:%d" % p
    path = os.path.join(d, tag + ".sock")
    if os.path.exists(path):
        os.unlink(path)
    return path, "UNIX-LISTEN:" + path, "UNIX-CONNECT:" + path


def socat_row(net):
    addr, listen, connect = socat_addrs(net, "socat")
    # socat's own listener: it takes one connection and ends with it. Probing it would use that
    # connection up, so wait for its socket instead.
    sink = subprocess.Popen(["socat", "-u", listen, "OPEN:/dev/null"])
    for _ in range(400):
        out = subprocess.run(["ss", "-lntx" if net == "unix" else "-lnt"], capture_output=True,
                             text=True).stdout
        if (addr.rsplit(":", 1)[1] if net == "tcp" else addr) in out:
            break
        time.sleep(0.025)
    t0 = time.perf_counter()
    subprocess.run(["socat", "-u", "FILE:" + src, connect], check=True)
    sink.wait()
    return time.perf_counter() - t0


class Sink:
    """Accepts the socket output's connection, counts its bytes and CRCs them."""

    def __init__(self, net):
        if net == "tcp":
            self.s = socket.socket()
            self.s.bind(("127.0.0.1", 0))
            self.addr = "127.0.0.1:%d" % self.s.getsockname()[1]
        else:
            self.addr = os.path.join(d, "sink.sock")
            if os.path.exists(self.addr):
                os.unlink(self.addr)
            self.s = socket.socket(socket.AF_UNIX)
            self.s.bind(self.addr)
        self.s.listen(4)
        self.done = threading.Event()
        self.end = None
        self.got = 0
        self.crc = 0
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        while self.got < size:
            c, _ = self.s.accept()
            while self.got < size:
                n = c.recv_into(buf)
                if n == 0:
                    break
                self.crc = zlib.crc32(view[:n], self.crc)
                self.got += n
            c.close()
        self.end = time.perf_counter()
        self.done.set()


def morva_row(net):
    sink = Sink(net)
    addr, _, connect = socat_addrs(net, "server")
    conf = os.path.join(d, "run.yaml")
    with open(conf, "w") as f:
        f.write("""input:
  socket_server:
    network: %s
    address: "%s"
    scanner:
      lines: {}
output:
  socket:
    network: %s
    address: "%s"
    codec: lines
logger:
  level: none
""" % (net, addr, net, sink.addr))
    proc = subprocess.Popen([morva, "run", "-c", conf])
    try:
        wait_listening(net, addr, proc)
        t0 = time.perf_counter()
        subprocess.run(["socat", "-u", "FILE:" + src, connect], check=True)
        if not sink.done.wait(3600):
            sys.exit("the sink got %d of %d bytes" % (sink.got, size))
        if sink.got != size or sink.crc != crc:
            sys.exit("the sink got %d bytes, crc %x; sent %d, crc %x" % (sink.got, sink.crc, size, crc))
        return sink.end - t0
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


print("%d bytes of 100-byte lines, best of %d" % (size, runs))
for net in ("tcp", "unix"):
    so = min(socat_row(net) for _ in range(runs))
    mo = min(morva_row(net) for _ in range(runs))
    print("%-4s socat -> /dev/null %9.1f MB/s (%.2f s)" % (net, size / 1e6 / so, so))
    print("%-4s morva socket_server -> socket %9.1f MB/s (%.2f s, %.0f lines/s)"
          % (net, size / 1e6 / mo, mo, size / 100 / mo))
    print("%-4s morva / socat = %.4fx (aim >= 0.5x)" % (net, so / mo))
PY
