# Writes the named seeds of this target's corpus (python3 tests/fuzz/params/seeds.py).
import os, sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fdp import FDP
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
def seed(method, query, type_i, headers, params, body, number, layout, text):
    f = FDP()
    f.pick(5, method); f.string(query); f.pick(5, type_i)
    f.int_range(0, 3, len(headers))
    for hi, v in headers: f.pick(4, hi); f.string(v)
    f.int_range(0, 2, len(params))
    for pi, v in params: f.pick(2, pi); f.string(v)
    f.string(body.encode("latin-1") if isinstance(body, str) else body)
    f.int_type(64, number); f.int_type(8, layout, signed=False)
    f.remaining(text.encode("latin-1"))
    return f.bytes()
seeds = {
 "query": seed(0, "id=7&ids=1,%202,3&flag=true&from=x", 4, [(0, "12")], [(0, "42")], "", 1536, 1, "Ghbdtn vbh"),
 "form": seed(1, "id=1", 0, [(2, "203.0.113.5")], [], "from=20240102T030405&id=9&flag=T", -1, 0, "user@example.com"),
 "multipart": seed(2, "", 1, [], [(1, "x")], '--b\r\nContent-Disposition: form-data; name="id"\r\n\r\n5\r\n--b--\r\n', 1 << 62, 2, "\xd0\x90\xd0\x92\xd0\xa1 123 \xc3\x9f"),
 "text": seed(3, "ids=", 2, [(1, "nan")], [], "", 0, 3, "50%_off\\ HTTPServer \xff\xfe \xe2\x82\xac"),
 "plate": seed(0, "", 4, [], [], "", 999, 4, "\xd0\x90\xd0\x92123\xd0\xa1"),
}
os.makedirs(out, exist_ok=True)
for k, v in seeds.items():
    open(os.path.join(out, k), "wb").write(v.encode("latin-1") if isinstance(v, str) else v)
