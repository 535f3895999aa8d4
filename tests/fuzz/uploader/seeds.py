# Writes the named seeds of this target's corpus (python3 tests/fuzz/uploader/seeds.py).
import os, sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fdp import FDP
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
ROUTES = 12
def req(f, pick, key_index=None, key=None, size_form=0, number=0, size_text="", body=b"", name="a.png",
        type_i=0, mime_i=0, file_size=0, index=0, convert=None, mode=1, wrong="", extra="", headers=(), keys=0):
    f.int_range(0, ROUTES, pick)
    if pick == ROUTES:
        return
    if key_index is not None:
        f.int_type(8, key_index, signed=False)
    else:
        f.int_type(8, 255, signed=False)
        f.string(key or "")
    f.int_range(0, 2, size_form)
    f.int_type(64, number)
    f.string(size_text)
    f.string(body)
    if pick in (0, 1):
        f.string(name); f.pick(5, type_i); f.pick(5, mime_i)
    if pick == 1: f.int_type(32, file_size)
    if pick == 2: f.int_type(64, index)
    if pick == 0:
        f.bool(convert is not None)
        if convert is not None: f.int_type(16, convert)
    f.int_range(0, 5, mode)
    if mode in (3, 4): f.string(wrong)
    f.string(extra)
    f.int_range(0, 3, len(headers))
    for hi, v in headers:
        f.pick(5, hi); f.string(v)

def raw(f, method_i, target, headers=(), body=b""):
    f.int_range(0, ROUTES, ROUTES)
    f.pick(7, method_i)
    f.string(target)
    f.int_range(0, 3, len(headers))
    for hi, v in headers:
        f.pick(5, hi); f.string(v)
    f.string(body)

seeds = {}
f = FDP(); f.int_range(1, 4, 4)
req(f, 0, body=b"\x89PNG-bytes", mime_i=0)
req(f, 4, key_index=0, mode=2)
req(f, 5, key_index=0, mode=1)
req(f, 6, key_index=0, mode=1)
seeds["whole-file"] = f.bytes()

f = FDP(); f.int_range(1, 4, 4)
req(f, 1, body=b"first part ", name="clip.mp4", type_i=3, mime_i=1, file_size=21)
req(f, 2, key_index=0, body=b"second one", index=1)
req(f, 3, key_index=64, mode=1)
req(f, 4, key_index=0, mode=1)
seeds["parts"] = f.bytes()

f = FDP(); f.int_range(1, 4, 3)
req(f, 0, body=b"face bytes", type_i=1, convert=120, extra="&scaleTo=64")
req(f, 7, key_index=0, mode=1)
req(f, 8, key="", mode=1)
seeds["convert-remove-backups"] = f.bytes()

f = FDP(); f.int_range(1, 4, 4)
req(f, 0, body=b"unsigned", mode=0)
req(f, 0, body=b"wrong", mode=3, wrong="AAAA")
req(f, 4, key="../../etc/passwd", mode=2)
req(f, 6, key="x", mode=2)
seeds["refused"] = f.bytes()

f = FDP(); f.int_range(1, 4, 4)
raw(f, 0, "heartbeat")
raw(f, 0, "swagger", headers=[(1, "application/json")])
raw(f, 0, "metrics", headers=[(1, "*/*")])
raw(f, 1, "file?fileSize=3&name=a&type=t&mimeType=m", headers=[(0, "application/json")], body=b"{}")
seeds["service-routes"] = f.bytes()

# Reproducers of faults found: the largest part index (its part number overflowed) and the largest
# part size (the sum of part sizes overflowed), each on an upload in parts started first.
f = FDP(); f.int_range(1, 4, 2)
req(f, 1, body=b"first", name="clip.mp4", type_i=3, mime_i=1, file_size=100)
req(f, 2, key_index=0, body=b"second", index=(1 << 63) - 1)
seeds["part-index-largest"] = f.bytes()

f = FDP(); f.int_range(1, 4, 2)
req(f, 1, body=b"first", name="clip.mp4", type_i=3, mime_i=1, file_size=100)
req(f, 2, key_index=0, body=b"second", size_form=1, number=(1 << 63) - 1, index=1)
seeds["part-size-largest"] = f.bytes()

os.makedirs(out, exist_ok=True)
for k, v in seeds.items():
    open(os.path.join(out, k), "wb").write(v)
