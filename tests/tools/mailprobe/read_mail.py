#!/usr/bin/python3
"""Prints the message the SMTP sink received for a recipient, decoded by Python's email package.

Usage: read_mail.py MAILDIR RECIPIENT. Output: one "name<TAB>value" line per item (envelope,
authentication, each header decoded, the decoded body with line ends escaped); exit status 3 when
no message for the recipient is there.
"""
import email
import email.header
import email.policy
import email.utils
import json
import os
import sys

maildir, rcpt = sys.argv[1], sys.argv[2]
found = None
for name in sorted(os.listdir(maildir)):
    if not name.endswith(".json"):
        continue
    with open(os.path.join(maildir, name), encoding="utf-8") as f:
        rec = json.load(f)
    if rcpt in rec["rcpt_tos"] and "data" in rec:
        found = rec
if found is None:
    sys.exit(3)
msg = email.message_from_string(found["data"], policy=email.policy.default)
out = [
    ("mail_from", found["mail_from"]),
    ("rcpt_tos", ",".join(found["rcpt_tos"])),
    ("auth_login", found["auth_login"] or ""),
    ("auth_password", found["auth_password"] or ""),
    ("tls", str(found["tls"])),
    ("auth_mechanism", found.get("auth_mechanism") or ""),
    ("cram_challenge", found.get("cram_challenge") or ""),
    ("cram_digest", found.get("cram_digest") or ""),
]
for h in ("From", "To", "Subject", "MIME-Version", "Content-Type", "Content-Transfer-Encoding"):
    out.append(("header " + h, str(msg.get(h, ""))))
out.append(("raw Subject", found["data"].split("Subject: ", 1)[1].split("\r\nContent-Type", 1)[0]))
date = msg.get("Date")
out.append(("date parses", str(date is not None and email.utils.parsedate_to_datetime(str(date)) is not None)))
out.append(("content charset", msg.get_content_charset() or ""))
# The line end in front of the DATA terminator is the protocol's, not the body's.
body = msg.get_content()
if body.endswith("\r\n"):
    body = body[:-2]
out.append(("body", body.replace("\r", "\\r").replace("\n", "\\n")))
for k, v in out:
    print("%s\t%s" % (k, v))
