#!/usr/bin/python3
"""snmpd "pass_persist" helper for the SNMP driver tests.

Serves the object identifiers listed in ups.values next to this script. The
file is read again on every request, so a test changes what the agent serves by
replacing it (write a new file, then rename it into place). One long-running
process instead of a shell per object keeps the agent quick on a busy machine.

Line format: OID TYPE VALUE (numeric OID with a leading point; TYPE: integer,
gauge, counter, timeticks, string, octet, objectid, ipaddress). SET is refused.
"""
import os
import sys

VALUES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ups.values")


def key(oid):
    return tuple(int(part) for part in oid.strip(".").split(".") if part)


def load():
    rows = {}
    try:
        with open(VALUES, encoding="utf-8") as f:
            for line in f:
                parts = line.strip().split(None, 2)
                if len(parts) >= 2 and parts[0].startswith("."):
                    rows[key(parts[0])] = (parts[0], parts[1], parts[2] if len(parts) > 2 else "")
    except OSError:
        pass
    return rows


def answer(row):
    if row is None:
        print("NONE")
    else:
        print(row[0])
        print(row[1])
        print(row[2])


def main():
    for line in sys.stdin:
        command = line.strip()
        if command == "PING":
            print("PONG")
        elif command in ("get", "getnext"):
            oid = key(sys.stdin.readline())
            rows = load()
            if command == "get":
                answer(rows.get(oid))
            else:
                following = sorted(k for k in rows if k > oid)
                answer(rows[following[0]] if following else None)
        elif command == "set":
            sys.stdin.readline()
            sys.stdin.readline()
            print("not-writable")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
