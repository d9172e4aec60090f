#pragma once

// For tests: python3-snappy as a peer, `python3 snappy_peer.py MODE FILE` writing FILE's bytes
// through one of its codecs to standard output: block-c, block-d (the block format), frame-c,
// frame-d (the framing format). Its framing code checks the chunks; its packaged CRC-32C
// extension does not load on this Python, so the script computes the checksum itself.

namespace morva::impl::pure::testing {

inline constexpr const char* kSnappyPeer = R"(import sys, snappy
import snappy.snappy as framing
T = []
for i in range(256):
    c = i
    for _ in range(8):
        c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
    T.append(c)
def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = T[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF
framing._crc32c = crc32c
mode, data = sys.argv[1], open(sys.argv[2], "rb").read()
out = {"block-d": snappy.decompress, "block-c": snappy.compress,
       "frame-d": lambda d: framing.StreamDecompressor().decompress(d),
       "frame-c": lambda d: framing.StreamCompressor().compress(d)}[mode](data)
sys.stdout.buffer.write(out)
)";

}  // namespace morva::impl::pure::testing
