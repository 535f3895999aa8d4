# Writes inputs for the fuzz targets that read through FuzzedDataProvider, so that seeds can be
# written as the calls the target makes: integers are taken from the end of the input, strings
# (ConsumeRandomLengthString) from its front, and the remaining bytes lie between them.
#
#   from fdp import FDP
#   f = FDP(); f.pick(3, 1); f.string("a text"); f.int_type(64, -5); f.remaining(b"body")
#   open("corpus/name", "wb").write(f.bytes())
class FDP:
    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in consumption order (last byte of data first)
    def int_range(self, lo, hi, v):
        rng = hi - lo
        assert lo <= v <= hi
        x = v - lo
        nbytes = 0
        off = 0
        while off < 64 and (rng >> off) > 0:
            nbytes += 1
            off += 8
        # result built as (result << 8) | byte, bytes read from the end: first read byte is most significant
        bs = [(x >> (8 * (nbytes - 1 - i))) & 0xff for i in range(nbytes)]
        self.back += bytes(bs)
    def int_type(self, bits, v, signed=True):
        if signed:
            lo, hi = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
        else:
            lo, hi = 0, (1 << bits) - 1
        self.int_range(lo, hi, v)
    def bool(self, b):
        self.int_type(8, 1 if b else 0, signed=False)
    def pick(self, n, i):
        self.int_range(0, n - 1, i)
    def string(self, s):
        if isinstance(s, str): s = s.encode()
        self.front += s.replace(b"\\", b"\\\\") + b"\\x"
    def remaining(self, s):
        if isinstance(s, str): s = s.encode()
        self.rest = s
    def bytes(self):
        rest = getattr(self, "rest", b"")
        return bytes(self.front) + rest + bytes(reversed(self.back))
