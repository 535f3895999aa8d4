"""A client application of the back end's OAuth 2.0 server, written with Authlib (an OAuth
library others wrote) and requests as the person's browser. Run by oauth_api_test.cpp:

  authlib_client.py flow BASE LOGIN PASSWORD CODE_TTL_SECONDS
  authlib_client.py two BASE_A BASE_B LOGIN PASSWORD

Each step that passes prints "ok <step>"; the first that fails raises (exit status 1). The last
line is "secrets <JSON list>": every secret the run saw (codes, tokens, client secrets, session
keys, CSRF tokens), for the test to look for in the server's log.
"""
import json
import random
import re
import sys
import threading
import time
import urllib.parse

import requests
from authlib.common.security import generate_token
from authlib.integrations.base_client.errors import OAuthError
from authlib.integrations.requests_client import OAuth2Session

REDIRECT = "http://127.0.0.1:9/cb?app=1"
SECRETS = []


def ok(step):
    print("ok", step, flush=True)


def keep(*values):
    SECRETS.extend(v for v in values if v)


def metadata(base):
    meta = requests.get(base + "/.well-known/oauth-authorization-server", timeout=10).json()
    assert meta["issuer"] == base, meta
    assert meta["code_challenge_methods_supported"] == ["S256"], meta
    return meta


def register(meta, headers=None, **body):
    body.setdefault("redirect_uris", [REDIRECT])
    resp = requests.post(meta["registration_endpoint"], json=body, headers=headers, timeout=10)
    assert resp.status_code == 201, (resp.status_code, resp.text)
    assert resp.headers.get("Cache-Control") == "no-store", resp.headers
    client = resp.json()
    keep(client.get("client_secret"))
    return client


def session(meta, client):
    method = client["token_endpoint_auth_method"]
    return OAuth2Session(client["client_id"], client.get("client_secret"), redirect_uri=REDIRECT,
                         code_challenge_method="S256", token_endpoint_auth_method=method)


class Browser:
    """The person's browser: it keeps the cookie, reads the sign-in page and posts its form."""

    def __init__(self):
        self.http = requests.Session()

    def open(self, url):
        page = self.http.get(url, allow_redirects=False, timeout=10)
        return page

    def sign_in(self, base, page, login, password):
        assert page.status_code == 200, (page.status_code, page.text)
        csrf = re.search(r'name="csrf_token" value="([^"]+)"', page.text).group(1)
        keep(csrf, self.http.cookies.get("oauth_session"))
        resp = self.http.post(base + "/oauth/authorize/login",
                              data={"csrf_token": csrf, "email": login, "password": password},
                              allow_redirects=False, timeout=10)
        assert resp.status_code == 302, (resp.status_code, resp.text)
        return resp.headers["Location"]


def authorize(base, meta, oauth, login, password, browser=None, post_base=None):
    """The whole front channel: the code's redirect as the client receives it, with its verifier."""
    verifier = generate_token(64)
    url, state = oauth.create_authorization_url(meta["authorization_endpoint"], code_verifier=verifier)
    browser = browser or Browser()
    location = browser.sign_in(post_base or base, browser.open(url), login, password)
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)
    assert query["state"] == [state], (location, state)
    assert query["app"] == ["1"], location
    assert location.startswith("http://127.0.0.1:9/cb?"), location
    keep(query["code"][0], verifier)
    return location, verifier, query["code"][0]


def exchange(meta, oauth, location, verifier):
    token = oauth.fetch_token(meta["token_endpoint"], authorization_response=location, code_verifier=verifier)
    keep(token["access_token"], token["refresh_token"])
    assert token["token_type"] == "Bearer" and token["expires_in"] > 0 and "scope" not in token, token
    return token


def refused(fn, error, description=None):
    try:
        fn()
    except OAuthError as e:
        assert e.error == error, (e.error, e.description, error)
        if description is not None:
            assert e.description == description, (e.description, description)
        return
    raise AssertionError("not refused: expected " + error)


def post_token(meta, data, auth=None):
    return requests.post(meta["token_endpoint"], data=data, auth=auth, timeout=10)


def current_user(base, access_token):
    return requests.get(base + "/api/v3/zc-backend/me",
                        headers={"Authorization": "Bearer " + access_token}, timeout=10)


def flow(base, login, password, code_ttl):
    meta = metadata(base)
    ok("metadata")

    # A public client: PKCE, the code, the token, its use, its renewal.
    public = register(meta, client_name="Authlib public <app>", token_endpoint_auth_method="none")
    oauth = session(meta, public)
    location, verifier, code = authorize(base, meta, oauth, login, password)
    token = exchange(meta, oauth, location, verifier)
    ok("code exchanged")
    me = current_user(base, token["access_token"])
    assert me.status_code not in (401, 403), (me.status_code, me.text)
    assert current_user(base, token["access_token"] + "x").status_code == 401
    ok("token used")
    renewed = oauth.refresh_token(meta["token_endpoint"], refresh_token=token["refresh_token"])
    keep(renewed["access_token"], renewed["refresh_token"])
    assert renewed["refresh_token"] != token["refresh_token"]
    assert current_user(base, renewed["access_token"]).status_code not in (401, 403)
    # The old refresh token served once.
    refused(lambda: oauth.refresh_token(meta["token_endpoint"], refresh_token=token["refresh_token"]),
            "invalid_grant")
    ok("token refreshed")

    # The same code a second time: refused, and the grant it gave ends.
    resp = post_token(meta, {"grant_type": "authorization_code", "code": code, "redirect_uri": REDIRECT,
                             "client_id": public["client_id"], "code_verifier": verifier})
    assert resp.status_code == 400 and resp.json() == {"error": "invalid_grant",
                                                       "error_description": "code not found or expired"}, resp.text
    refused(lambda: oauth.refresh_token(meta["token_endpoint"], refresh_token=renewed["refresh_token"]),
            "invalid_grant")
    assert current_user(base, renewed["access_token"]).status_code == 401
    ok("reused code refused and its grant revoked")

    # A wrong verifier spends the code.
    location, verifier, code = authorize(base, meta, oauth, login, password)
    refused(lambda: oauth.fetch_token(meta["token_endpoint"], authorization_response=location,
                                      code_verifier=verifier[:-1] + ("A" if verifier[-1] != "A" else "B")),
            "invalid_grant", "code_verifier does not match code_challenge")
    refused(lambda: oauth.fetch_token(meta["token_endpoint"], authorization_response=location, code_verifier=verifier),
            "invalid_grant", "code not found or expired")
    ok("wrong verifier refused")

    # Another redirect URI: at the authorization endpoint an error page, never a redirect; at the
    # token endpoint the code's own URI only.
    url, _ = oauth.create_authorization_url(meta["authorization_endpoint"], code_verifier=generate_token(64),
                                            redirect_uri="http://127.0.0.1:9/cb?app=2")
    page = Browser().open(url)
    assert page.status_code == 400 and "redirect_uri not registered" in page.text, (page.status_code, page.text)
    assert "Location" not in page.headers
    location, verifier, code = authorize(base, meta, oauth, login, password)
    resp = post_token(meta, {"grant_type": "authorization_code", "code": code, "redirect_uri": REDIRECT + "&x=1",
                             "client_id": public["client_id"], "code_verifier": verifier})
    assert resp.status_code == 400 and resp.json()["error_description"] == "redirect_uri mismatch", resp.text
    ok("other redirect uri refused")

    # A code past its lifetime.
    location, verifier, code = authorize(base, meta, oauth, login, password)
    time.sleep(code_ttl + 1.5)
    refused(lambda: oauth.fetch_token(meta["token_endpoint"], authorization_response=location, code_verifier=verifier),
            "invalid_grant", "code not found or expired")
    ok("expired code refused")

    # Confidential clients authenticate with their own secret; another client's is refused and
    # leaves the code to the rightful client.
    first = register(meta, client_name="Confidential one", token_endpoint_auth_method="client_secret_basic")
    second = register(meta, client_name="Confidential two", token_endpoint_auth_method="client_secret_basic")
    assert first["client_secret"] != second["client_secret"] and first["client_secret_expires_at"] == 0
    oauth = session(meta, first)
    location, verifier, code = authorize(base, meta, oauth, login, password)
    borrowed = OAuth2Session(first["client_id"], second["client_secret"], redirect_uri=REDIRECT,
                             code_challenge_method="S256", token_endpoint_auth_method="client_secret_basic")
    refused(lambda: borrowed.fetch_token(meta["token_endpoint"], authorization_response=location,
                                         code_verifier=verifier), "invalid_client")
    resp = post_token(meta, {"grant_type": "authorization_code", "code": code, "redirect_uri": REDIRECT,
                             "client_id": first["client_id"], "code_verifier": verifier})
    assert resp.status_code == 401 and resp.json() == {"error": "invalid_client"}, resp.text
    assert resp.headers.get("WWW-Authenticate", "").startswith("Basic"), resp.headers
    token = exchange(meta, oauth, location, verifier)
    # Its refresh token needs its secret too.
    resp = post_token(meta, {"grant_type": "refresh_token", "refresh_token": token["refresh_token"]})
    assert resp.status_code == 401 and resp.json() == {"error": "invalid_client"}, resp.text
    resp = post_token(meta, {"grant_type": "refresh_token", "refresh_token": token["refresh_token"]},
                      auth=(first["client_id"], second["client_secret"]))
    assert resp.status_code == 401 and resp.json() == {"error": "invalid_client"}, resp.text
    renewed = oauth.refresh_token(meta["token_endpoint"], refresh_token=token["refresh_token"])
    keep(renewed["access_token"], renewed["refresh_token"])
    ok("client secret of another client refused")

    # A public client's refresh token presented by another client id.
    resp = post_token(meta, {"grant_type": "refresh_token", "refresh_token": renewed["refresh_token"],
                             "client_id": public["client_id"]})
    assert resp.status_code in (400, 401) and resp.json()["error"] in ("invalid_grant", "invalid_client"), resp.text
    ok("refresh token bound to its client")

    # A code used by another client: refused, and spent for its own client too.
    other = register(meta, client_name="Another public", token_endpoint_auth_method="none")
    oauth = session(meta, public)
    location, verifier, code = authorize(base, meta, oauth, login, password)
    resp = post_token(meta, {"grant_type": "authorization_code", "code": code, "redirect_uri": REDIRECT,
                             "client_id": other["client_id"], "code_verifier": verifier})
    assert resp.status_code == 400 and resp.json() == {"error": "invalid_grant",
                                                       "error_description": "client_id mismatch"}, resp.text
    refused(lambda: oauth.fetch_token(meta["token_endpoint"], authorization_response=location, code_verifier=verifier),
            "invalid_grant", "code not found or expired")
    ok("code of another client refused")

    # A refresh that asks for more scope gets the grant's tokens and no scope.
    location, verifier, code = authorize(base, meta, oauth, login, password)
    token = exchange(meta, oauth, location, verifier)
    resp = post_token(meta, {"grant_type": "refresh_token", "refresh_token": token["refresh_token"],
                             "client_id": public["client_id"], "scope": "admin openid offline_access"})
    assert resp.status_code == 200 and "scope" not in resp.json(), resp.text
    token = resp.json()
    keep(token["access_token"], token["refresh_token"])
    ok("wider scope on refresh not granted")

    # One refresh token, and one code, sent four times at once: each serves one request; the
    # others are refused as the standard's errors, none fails inside the server. (A code presented
    # again ends its grant, so the code comes last: its tokens may be revoked by a late loser.)
    def at_once(send, n=4):
        gate = threading.Barrier(n)
        answers = [None] * n

        def run(i):
            gate.wait()
            answers[i] = send()

        threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return answers

    answers = at_once(lambda: post_token(meta, {"grant_type": "refresh_token", "refresh_token": token["refresh_token"],
                                                "client_id": public["client_id"]}))
    served = [a for a in answers if a.status_code == 200]
    assert len(served) == 1, [(a.status_code, a.text) for a in answers]
    for a in answers:
        if a.status_code != 200:
            assert a.status_code == 401 and a.json()["error"] == "invalid_grant", a.text
    renewed = served[0].json()
    keep(renewed["access_token"], renewed["refresh_token"])
    again = oauth.refresh_token(meta["token_endpoint"], refresh_token=renewed["refresh_token"])
    keep(again["access_token"], again["refresh_token"])
    location, verifier, code = authorize(base, meta, oauth, login, password)
    answers = at_once(lambda: post_token(meta, {"grant_type": "authorization_code", "code": code,
                                                "redirect_uri": REDIRECT, "client_id": public["client_id"],
                                                "code_verifier": verifier}))
    served = [a for a in answers if a.status_code == 200]
    assert len(served) == 1, [(a.status_code, a.text) for a in answers]
    for a in answers:
        if a.status_code != 200:
            assert a.status_code == 400 and a.json() == {"error": "invalid_grant",
                                                         "error_description": "code not found or expired"}, a.text
    keep(served[0].json()["access_token"], served[0].json()["refresh_token"])
    ok("refresh token and code sent at once serve once")
    print("secrets", json.dumps(SECRETS), flush=True)


def two(base_a, base_b, login, password):
    """The front channel begins at A and ends at B; the code B issued is redeemed at A."""
    meta_a = metadata(base_a)
    # Registrations are counted per client address in Redis, which other runs share: this one
    # comes from an address of its own (the loopback peer is a trusted proxy).
    own = {"X-Real-IP": "10.%d.%d.%d" % (random.randrange(256), random.randrange(256), random.randrange(1, 255))}
    client = register(meta_a, headers=own, client_name="Two instances", token_endpoint_auth_method="none")
    oauth = session(meta_a, client)
    location, verifier, _ = authorize(base_a, meta_a, oauth, login, password, post_base=base_b)
    ok("signed in at the other instance")
    meta_b = dict(meta_a, token_endpoint=base_b + "/oauth/token")
    # B issued the code (it took the parked request); A redeems it.
    token = exchange(meta_a, oauth, location, verifier)
    assert current_user(base_b, token["access_token"]).status_code not in (401, 403)
    renewed = oauth.refresh_token(meta_b["token_endpoint"], refresh_token=token["refresh_token"])
    keep(renewed["access_token"])
    ok("code exchanged at the other instance")
    print("secrets", json.dumps(SECRETS), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "flow":
        flow(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5]))
    elif sys.argv[1] == "two":
        two(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        raise SystemExit("unknown mode " + sys.argv[1])
