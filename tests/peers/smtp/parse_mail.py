#!/usr/bin/python3
"""Decodes a saved message with Python's email package and prints one JSON
object: python3 parse_mail.py MAILDIR/0001  (reads .eml and .json)."""
import email, email.policy, json, sys

base = sys.argv[1]
meta = json.load(open(base + ".json"))
raw = open(base + ".eml", "rb").read()
m = email.message_from_bytes(raw, policy=email.policy.default)
sender = m["From"].addresses[0]
print(json.dumps({
    "envelope": meta,
    "from_name": sender.display_name,
    "from_addr": sender.addr_spec,
    "to": [a.addr_spec for a in m["To"].addresses],
    "subject": str(m["Subject"]),
    "body": m.get_content(),
    "content_type": m.get_content_type(),
    "charset": m.get_content_charset(),
    "transfer_encoding": m["Content-Transfer-Encoding"],
    "has_message_id": m["Message-ID"] is not None,
    "bare_lf": b"\n" in raw.replace(b"\r\n", b""),
    "longest_line": max(len(line) for line in raw.split(b"\r\n")),
}, ensure_ascii=False))
