# Writes the named seeds of this target's corpus (python3 tests/fuzz/tokens/seeds.py).
import base64, hashlib, hmac, json, os, sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fdp import FDP
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

SECRET = b"access-secret"

def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=")

def sign(header, payload):
    body = b64(header) + b"." + b64(payload)
    return body + b"." + b64(hmac.new(SECRET, body, hashlib.sha256).digest())

claims = json.dumps({"UserID": 7, "UserName": "ann", "ClientID": "web", "Type": "accessToken", "Version": "v2",
                     "CreatedAt": "2026-12-17T10:00:00Z", "iss": "Reroz", "exp": 4102444800, "iat": 1765965600},
                    separators=(",", ":")).encode()
header = b'{"alg":"HS256","typ":"JWT"}'

def seed(name, mode, build):
    f = FDP()
    f.pick(4, mode)
    build(f)
    open(os.path.join(out, name), "wb").write(f.bytes())

seed("raw-signed-access", 0, lambda f: f.remaining(sign(header, claims)))
seed("raw-two-segments", 0, lambda f: f.remaining(b64(header) + b"." + b64(claims)))
seed("signed-claims", 1, lambda f: f.remaining(claims))
seed("signed-expired", 1, lambda f: f.remaining(claims.replace(b"4102444800", b"1000")))
seed("header-none", 2, lambda f: (f.string('{"alg":"none"}'), f.remaining(claims)))
seed("header-hs256", 2, lambda f: (f.string(header.decode()), f.remaining(claims)))
# Tokens forged with the empty key once start-up took unset secrets: an access token of user 1
# with a live client id, and a domain token of domain 1.
forged_access = json.dumps({"UserID": 1, "ClientID": "web-client-1", "Type": "accessToken", "Version": "v2",
                            "CreatedAt": "0001-01-01T00:00:00Z", "iss": "Reroz", "exp": 4102444800,
                            "iat": 1765965600}, separators=(",", ":")).encode()
forged_domain = json.dumps({"DomainID": 1, "Type": "domainToken", "Version": "v2", "CreatedAt": "0001-01-01T00:00:00Z",
                            "iss": "Reroz", "iat": 1765965600}, separators=(",", ":")).encode()
def sign_empty(payload):
    body = b64(header) + b"." + b64(payload)
    return body + b"." + b64(hmac.new(b"", body, hashlib.sha256).digest())
seed("empty-key-access-token-user-1", 0, lambda f: f.remaining(sign_empty(forged_access)))
seed("empty-key-domain-token-domain-1", 0, lambda f: f.remaining(sign_empty(forged_domain)))
seed("empty-key-signed-access-claims", 3, lambda f: f.remaining(forged_access))
seed("empty-key-signed-domain-claims", 3, lambda f: f.remaining(forged_domain))
