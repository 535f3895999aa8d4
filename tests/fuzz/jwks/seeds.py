# Writes the named seeds of this target's corpus (python3 tests/fuzz/jwks/seeds.py).
import base64, os, sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fdp import FDP
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()

def seed(name, mode, build):
    f = FDP()
    f.pick(3, mode)
    build(f)
    open(os.path.join(out, name), "wb").write(f.bytes())

rsa = '{"kty":"RSA","kid":"r1","alg":"RS256","use":"sig","n":"' + b64(b"\xc1" * 256) + '","e":"AQAB"}'
ec = '{"kty":"EC","kid":"e1","alg":"ES256","use":"sig","crv":"P-256","x":"' + b64(b"\x01" * 32) + '","y":"' + b64(b"\x02" * 32) + '"}'
seed("keyset-rsa-and-ec", 0, lambda f: f.remaining('{"keys":[' + rsa + ',' + ec + ']}'))
seed("keyset-other-types", 0, lambda f: f.remaining('{"keys":[{"kty":"oct","k":"c2VjcmV0"},{"kty":"EC","crv":"P-521"}]}'))
token = b64(b'{"alg":"ES256","kid":"e1"}') + "." + b64(b'{"sub":"1","aud":"app","nonce":"n"}') + "." + b64(b"\x00" * 64)
seed("token-es256-bad-signature", 1, lambda f: f.remaining(token))
seed("token-none", 1, lambda f: f.remaining(b64(b'{"alg":"none"}') + "." + b64(b"{}") + "."))
seed("signed-es256", 2, lambda f: (f.string('{"alg":"ES256","kid":"e1","typ":"JWT"}'), f.remaining('{"sub":"1","email_verified":true}')))
seed("signed-hs256-header", 2, lambda f: (f.string('{"alg":"HS256","kid":"e1"}'), f.remaining('{"sub":"1"}')))
