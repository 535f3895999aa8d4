# Writes the named seeds of this target's corpus (python3 tests/fuzz/openapi/seeds.py).
import os, sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fdp import FDP
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
def seed(shape, target, headers=(), body=b""):
    f = FDP()
    f.pick(11, shape)
    f.string(target)
    f.int_range(0, 3, len(headers))
    for hi, v in headers:
        f.pick(4, hi); f.string(v)
    f.remaining(body)
    return f.bytes()
seeds = {
 "list": seed(0, "limit=5&ids=1,2&tags=a&tags=b%20c&name=&deep=true", [(0, "r1")]),
 "create-json": seed(1, "", body=b'{"ID":7,"name":"rex","born":"2024-02-29T12:00:00.5+02:00","weight":2.5,"owner":{"email":"a@b","phones":["1"]},"labels":{"b":"2","a":"1"},"extra":{"deep":[1,2]}}'),
 "create-form": seed(2, "?id=3&name=x&weight=1e3"),
 "get": seed(3, "42"),
 "check": seed(4, "9223372036854775807"),
 "delete": seed(5, "-1"),
 "photo": seed(6, "", body=b'--b\r\nContent-Disposition: form-data; name="file"; filename="a.jpg"\r\nContent-Type: image/jpeg\r\n\r\nJPEG\r\n--b--\r\n'),
 "card": seed(7, "3/card", [(2, "application/pdf")]),
 "adopt-form": seed(8, "", body=b"petId=5&name=a%26b"),
 "adopt-multipart": seed(9, "petId=1", body=b'--b\r\nContent-Disposition: form-data; name="petId"\r\n\r\n5\r\n--b\r\nContent-Disposition: form-data; name="name"\r\n\r\nrex\r\n--b--\r\n'),
 "list-all": seed(10, ""),
 # Past the most fields a form may hold: refused with 400 before anything is bound.
 "adopt-form-10001-distinct-fields": seed(8, "", body="&".join("k%d=%d" % (i, i) for i in range(10001)).encode()),
}
os.makedirs(out, exist_ok=True)
for k, v in seeds.items():
    open(os.path.join(out, k), "wb").write(v)
