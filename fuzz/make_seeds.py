#!/usr/bin/env python3
"""Writes the hand-made seeds of every fuzz target into fuzz/corpus/<target>/seed-*.

The seeds are small, meaningful inputs: the shipped protocol tables, real Modbus
frames (valid CRC and LRC), an SNMP response PDU in BER, settings files as the
program writes them, and one TCP request of every command. The SOAP seeds are
answers of the vSphere test peer (tests/peers/vsphere) to our requests; they are
kept as files (seed-soap-*.xml) and not written here.

Run it from anywhere; it only (re)writes files named seed-*. The corpus entries the
fuzzers found (other names) are left alone.
"""

import json
import struct
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"
CONFIG = ROOT / "config"


def protocol_tables(kind):
    return json.loads((CONFIG / f"protocol_{kind}.json").read_text(encoding="utf-8"))["proto_list"]


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    (folder / f"seed-{name}").write_bytes(data)


def dumps(value, indent=None):
    return json.dumps(value, indent=indent, ensure_ascii=False)


# --- Modbus framing ---------------------------------------------------------------

def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def lrc(data):
    return (-sum(data)) & 0xFF


def tcp_frame(transaction, unit, pdu):
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit) + pdu


def rtu_frame(unit, pdu):
    raw = bytes([unit]) + pdu
    return raw + struct.pack("<H", crc16(raw))


def ascii_frame(unit, pdu):
    raw = bytes([unit]) + pdu
    return (":" + (raw + bytes([lrc(raw)])).hex().upper() + "\r\n").encode()


def register_answer(function, words):
    return bytes([function, 2 * len(words)]) + b"".join(struct.pack(">H", w) for w in words)


def bit_answer(function, bits):
    packed = bytearray((len(bits) + 7) // 8)
    for i, bit in enumerate(bits):
        if bit:
            packed[i // 8] |= 1 << (i % 8)
    return bytes([function, len(packed)]) + bytes(packed)


def provider_tail(values):
    """Bytes that a FuzzedDataProvider hands out as these one-byte integers, in order
    (it takes integers from the end of the data)."""
    return bytes(reversed(values))


def modbus_seeds():
    single, three = (entry["config"] for entry in protocol_tables("modbus"))
    # Raw frames answer the requests in turn: kind byte (0 TCP, 1 RTU, 2 ASCII; bit 7
    # off) then the length, both taken from the end; the frames from the front.
    # The shipped single-phase table makes four requests: 2 coils, 17 discrete
    # inputs, 5 holding registers from 100, 17 input registers.
    frames = [
        tcp_frame(0x1234, 1, bit_answer(1, [1, 0])),
        rtu_frame(1, bit_answer(2, [0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])),
        ascii_frame(1, register_answer(3, [1, 0x8001, 0xFFFF, 30, 0])),
        rtu_frame(1, register_answer(4, [2301, 2299, 500, 2300, 2298, 499, 35, 0, 1, 2, 100, 95, 2720, 1200, 0, 3, 7])),
    ]
    tail = []
    for kind, frame in zip((0, 1, 2, 1), frames):
        tail += [kind, len(frame)]
    write("modbus", "single-phase-raw-frames", dumps(single).encode() + b"\0" + b"".join(frames) + provider_tail(tail))
    write("modbus", "exception-answers", dumps(single).encode() + b"\0" + rtu_frame(1, bytes([0x81, 0x02]))
          + tcp_frame(0x1234, 1, bytes([0x82, 0x0B])) + provider_tail([1, 5, 0, 9]))
    # Well-formed answers of input data: kind byte with bit 7 set.
    data = bytes(range(1, 251))
    write("modbus", "three-phase-built-answers",
          dumps(three).encode() + b"\0" + data + provider_tail([0x80, 0x81, 0x82, 0xC0, 0x80, 0x81]))
    write("modbus", "grouping-limits", dumps({
        "max_regs": 4, "max_gap": 2,
        "a": {"rFunc": 3, "rAddr": 0, "sbit": 0, "ebit": 15},
        "b": {"rFunc": 3, "rAddr": 3, "type": "int16_b", "sbit": 0, "ebit": 15, "coff": 0.1},
        "c": {"rFunc": 3, "rAddr": 10, "type": "uint32_b", "bytes": 4, "sbit": 0, "ebit": 31, "coff": 0.01},
        "d": {"rFunc": 4, "rAddr": 0, "type": "float_b", "bytes": 4},
        "e": {"rFunc": 1, "rAddr": 7, "map": "0:1;1:0"},
        "f": {"rFunc": "3", "rAddr": 0},
        "g": {"rFunc": 3, "rAddr": 1, "sbit": 4, "ebit": 7, "wFunc": 6, "wAddr": 1, "name": "a"},
        "h": {"wFunc": 16, "wAddr": 20, "type": "float_b"},
    }).encode() + b"\0" + bytes(range(40)) + provider_tail([0x80, 0x81, 0x82, 0x80, 0x81]))
    write("modbus", "answers-only", b"{}")
    # Faults found before: limits and bit numbers at the ends of the 64-bit range.
    write("modbus", "regression-huge-limits", dumps({
        "max_regs": 1e18, "max_gap": -9223372036854775808,
        "a": {"rFunc": 1, "rAddr": 0}, "b": {"rFunc": 1, "rAddr": 5},
        "c": {"rFunc": 3, "rAddr": 0, "sbit": 0, "ebit": -9223372036854775808},
        "d": {"rFunc": 3, "rAddr": 1, "sbit": 9223372036854775807, "ebit": -9223372036854775808},
        "e": {"wFunc": 6, "wAddr": 3, "sbit": 0, "ebit": -9223372036854775808},
    }).encode() + b"\0" + bytes(range(1, 40)) + provider_tail([0x80, 0x81, 0x80, 0, 5]))


def hid_seeds():
    table = protocol_tables("hid")[0]["config"]
    # Answers: the report number, then the 16-bit word low byte first.
    answers = b""
    tail = []
    for number, low, high in ((16, 0xE6, 0x08), (1, 0x01, 0x41), (35, 0x2A, 0x00), (52, 0x3C, 0x00)):
        answer = bytes([number, low, high])
        answers += answer
        tail += [len(answer), 0]
    write("hid", "shipped-table", dumps(table).encode() + b"\0" + answers + provider_tail(tail))
    write("hid", "edge-fields", dumps({
        "signed": {"rptId": 3, "type": "int16_b", "sbit": 0, "ebit": 15},
        "top": {"rptId": 3, "sbit": 15, "ebit": 15},
        "wide": {"rptId": 3, "sbit": 0, "ebit": 16},
        "empty": {"rptId": 3, "sbit": 9, "ebit": 8},
        "mapped": {"rptId": 4, "sbit": 0, "ebit": 1, "map": "0:1;!0:0", "coff": 0.1},
        "text": {"rptId": "4", "sbit": 0, "ebit": 1},
        "long": {"rptId": 5, "bytes": 65535, "sbit": 0, "ebit": 15},
    }).encode() + b"\0" + bytes([3, 0xFF, 0x80, 4, 1, 0, 5, 2, 2]) + provider_tail([3, 1, 3, 1, 3, 1]))


# --- SNMP (BER) ------------------------------------------------------------------------

def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        length = bytes([n])
    elif n < 0x100:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + length + body


def ber_integer(value, tag=0x02):
    size = max(1, (value.bit_length() + 8) // 8)
    return tlv(tag, value.to_bytes(size, "big", signed=tag == 0x02))


def ber_oid(text):
    arcs = [int(a) for a in text.split(".")]
    body = bytes([arcs[0] * 40 + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        body += bytes(reversed(chunk))
    return tlv(0x06, body)


def snmp_response(bindings):
    varbinds = b"".join(tlv(0x30, ber_oid(oid) + value) for oid, value in bindings)
    return tlv(0xA2, ber_integer(4711) + ber_integer(0) + ber_integer(0) + tlv(0x30, varbinds))


def snmp_seeds():
    for index, entry in enumerate(protocol_tables("snmp")):
        table = entry["config"]
        kinds = (0x02, 0x42, 0x41, 0x43)
        bindings = [(var["oid"].lstrip("."), ber_integer(200 + i * 7, kinds[i % len(kinds)]))
                    for i, var in enumerate(table.values())]
        bindings.append(("1.3.6.1.2.1.33.1.1.2.0", tlv(0x04, b"UPS model")))
        bindings.append(("1.3.6.1.2.1.33.1.2.6.0", tlv(0x80, b"")))  # noSuchObject
        bindings.append(("1.3.6.1.2.1.1.3.0", tlv(0x46, (2**40).to_bytes(6, "big"))))  # Counter64
        pdu = snmp_response(bindings)
        write("snmp", f"response-{index}", dumps(table).encode() + b"\0" + struct.pack(">H", len(pdu)) + pdu
              + bytes(range(1, 64)))


# --- settings, device lists, protocol files ------------------------------------------

SHUTDOWN = {
    "close_way": 1, "mains_dis_wait_time": 10, "battery_low_wait_time": 5, "close_soc": 10,
    "run_program": ["/usr/local/bin/save-work --all", ["/usr/bin/logger", "ups shutdown"]],
    "program_max_run_time": 15, "alarm_interval": 5, "alarm_enabled": True,
    "esxi": {"enabled": True, "host": "esxi.example", "username": "root", "password": "", "port": 443},
}
MAIL = {
    "enabled": True, "server": "smtp.example.com", "port": 587, "type": "TLS", "account": "ups@example.com",
    "password": "", "from_addr": "ups@example.com", "sender_name": "UPS 监控 Monitor",
    "receiver": [{"email": "ops@example.com", "level": 2}, {"email": "boss@example.com", "level": "4"}],
    "subject": "UPS 告警: mains failure, battery low and a subject long enough to be folded over several lines",
}


def settings_seeds():
    write("settings", "generic", bytes([0]) + dumps({"enabled": True, "port": "25", "extra": [1, 2.5, None]}, 4).encode())
    for flags in (0, 1, 3, 5, 7):
        config = dict(SHUTDOWN, close_way=flags % 2)
        write("settings", f"shutdown-{flags}", bytes([1 + 4 * flags]) + dumps(config, 4).encode())
    write("settings", "shutdown-texts", bytes([1 + 4 * 7]) + dumps(
        {"mains_dis_wait_time": "10", "close_soc": None, "run_program": "not a list", "program_max_run_time": "x"}).encode())
    # Faults found before: waits and limits far past any clock.
    write("settings", "regression-huge-waits", bytes([1 + 4 * 7]) + dumps(
        {"mains_dis_wait_time": 1e300, "battery_low_wait_time": -1e300, "program_max_run_time": 1e300,
         "run_program": ["/opt/never-run"]}).encode())
    write("settings", "mail", bytes([2]) + dumps(MAIL, 4).encode())
    write("settings", "mail-port-text", bytes([2]) + dumps(dict(MAIL, port=" +465 ", type="SSL", sender_name="")).encode())
    write("settings", "server", bytes([3]) + dumps(
        {"trusted_hosts": ["192.168.1.0/24", "10.0.0.5", " 172.16.0.0/12 ", "0.0.0.0/0", "bad", 7, "1.2.3.4/33"]}).encode())


DEVICES = [
    {"device_id": "0", "name": "UPS-1", "driver_type": "modbus", "protocol": "Reference UPS 1-1 3kVA",
     "config": {"mode": "tcp", "host": "192.168.1.10", "port": 502, "devId": 1}},
    {"device_id": "1", "name": "UPS-2", "driver_type": "Modbus", "protocol": "Reference UPS 3-3 20kVA",
     "config": {"mode": "rtu", "devId": 2, "port": "/dev/ttyUSB0", "baudrate": 9600, "parity": "N",
                "stopbits": 1, "bytesize": 8}},
    {"device_id": "2", "name": "UPS-3", "driver_type": "modbus", "protocol": "Reference UPS 1-1 3kVA",
     "config": {"mode": "ascii", "devId": 3, "port": "/dev/ttyUSB0", "baudrate": 19200, "parity": "E",
                "stopbits": 1.5, "bytesize": 7}},
    {"device_id": "3", "name": "UPS-4", "driver_type": "hid", "protocol": "HID-UPS-1K",
     "config": {"vendor_id": 1234, "product_id": 5678, "serial_number": "SN-0042"}},
    {"device_id": "4", "name": "UPS-5", "driver_type": "snmp", "protocol": "RFC1628-UPS-MIB",
     "config": {"version": "v3", "host": "10.0.0.9", "port": 161, "username": "monitor", "auth_proto": "SHA-256",
                "auth_key": "authpass123", "priv_proto": "AES-128", "priv_key": "privpass123"}},
    {"device_id": "5", "name": "UPS-6", "driver_type": "snmp", "protocol": "RFC1628-UPS-MIB-3-3",
     "config": {"version": "v2c", "host": "10.0.0.10", "port": 161, "community": "public"}},
]


def device_list_seeds():
    write("device_list", "every-transport", dumps(DEVICES, 4))
    write("device_list", "empty", "[]")
    write("device_list", "faults", dumps([
        {"device_id": 7, "name": "numeric id", "driver_type": "modbus", "protocol": "Reference UPS 1-1 3kVA",
         "config": {"mode": "tcp", "host": "h", "port": 70000}},
        {"device_id": "8", "name": "no such protocol", "driver_type": "snmp", "protocol": "nothing",
         "config": {"version": "v9", "host": "h"}},
        {"device_id": "8", "name": "twice", "driver_type": "hid", "protocol": "HID-UPS-1K", "config": {},
         "input_output": "3-3", "alarm_levels": {"1004": 2}},
    ], 4))
    write("device_list", "unknown-transport", dumps([dict(DEVICES[0], driver_type="can")]))
    # Faults found before: identifiers that leave no next one.
    write("device_list", "regression-huge-identifiers", dumps([
        dict(DEVICES[3], device_id=1e300), dict(DEVICES[3], device_id="9223372036854775807", name="x")]))


def protocol_file_seeds():
    for kind in ("modbus", "hid", "snmp"):
        entries = protocol_tables(kind)
        small = []
        for entry in entries:
            variables = list(entry["config"].items())[:6]
            small.append(dict(entry, config=dict(variables)))
        write("protocol_file", kind, dumps({"proto_list": small}, 4))
    write("protocol_file", "faults", dumps({"proto_list": [
        {"name": "no config", "input_output": "1-1"},
        {"name": 5, "config": {"1004": {"strNameKey": "strAlmMainsFailure", "alevel": 4, "oid": "1.3.6.1.2.1"}}},
        {"name": "twice", "config": {"a": {"rFunc": 3, "rAddr": 1, "rptId": 1, "oid": "1.3.x"}}},
        {"name": "twice", "config": "not a table"},
        "not an entry",
    ]}, 4))


def json_seeds():
    write("json", "settings", dumps(SHUTDOWN, 4))
    write("json", "devices", dumps(DEVICES[:2], 4))
    write("json", "reply", '{"status": "success", "name": "UPS-1", "param": ["input.voltage", 1004], '
                           '"data": ["输入电压: 229.8 V", ": 0"]}')
    write("json", "numbers", "[0, -0, -0.0, 1e-05, 0.0001, 1e16, 1.5e+16, 9999999999999998.0, 5e-324, "
                             "1.7976931348623157e308, 18446744073709551615, -9223372036854775808, 0.1, 229.75]")
    write("json", "strings", '["\\u0000\\u001f\\"\\\\/\\b\\f\\n\\r\\t", "é月😀", "\\ud83d\\ude00", ""]')


def value_seeds():
    # Inputs of the data provider: bytes from the end give the choices and numbers.
    write("value", "map-text", b"0:1;1:2;!2:3 ; 5 : 7.5;x:9" + bytes([0, 0, 0, 0, 1, 1, 1, 0, 0x20, 0x80]))
    write("value", "decimal-text", b" 1_000.5e-3 " + bytes(range(32)))
    write("value", "raw-doubles", struct.pack("<ddd", 229.75, 0.1, -2.675) + b"inf;nan:1")


def tcp_seeds():
    requests = {
        "get-data": {"command": "get_data", "name": "ups-a", "param": ["input.voltage", 1004, "1000-1010", "none"]},
        "get-data-raw": {"command": "get_data_raw", "name": "ups-b", "param": ["battery.capacity", "1016"]},
        "current-alarm": {"command": "get_current_alarm", "offset": 1, "num": 2},
        "history-alarm": {"command": "get_history_alarm", "offset": -2, "num": -1},
        "list-devices": {"command": "list_devices"},
        "add-device": {"command": "add_device", "param": {"name": "ups-c", "driver_type": "hid",
                                                          "protocol": "HID-UPS", "config": {"host": "ups-c"}}},
        "delete-device": {"command": "delete_device", "param": {"device_id": "1"}},
        "update-device": {"command": "update_device", "param": {"device_id": "1", "name": "ups-b2",
                                                                "driver_type": "snmp", "protocol": "UPS-MIB",
                                                                "config": {"version": "v3", "host": "ups-b",
                                                                           "auth_key": "", "priv_key": ""}}},
        "get-shutdown": {"command": "get_shutdown_config"},
        "set-shutdown": {"command": "set_shutdown_config", "param": {"close_soc": 30, "esxi": {"password": ""}}},
        "get-mail": {"command": "get_mail_config"},
        "set-mail": {"command": "set_mail_config", "param": {"server": "smtp.example.com", "password": ""}},
        "set-data": {"command": "set_data", "device_id": "0", "param": "input.voltage", "value": 220.5},
        "unknown": {"command": "reboot"},
    }
    for name, request in requests.items():
        write("tcp_request", name, dumps(request))
    write("tcp_request", "untrusted-writes", b"\x01" + dumps(requests["set-shutdown"]).encode() + b"\0\x01"
          + dumps(requests["delete-device"]).encode() + b"\0\x02" + dumps(requests["set-data"]).encode())
    write("tcp_request", "write-then-read", dumps(requests["add-device"]).encode() + b"\0"
          + dumps(requests["list-devices"]).encode() + b"\0" + dumps(requests["get-mail"]).encode())
    write("tcp_request", "not-json", b"{\"command\": \"get_data\", \"name\": \xff\xfe}\n")
    # Faults found before: paging numbers at the ends of the 64-bit range, and
    # settings far past any clock written through the service.
    write("tcp_request", "regression-paging", dumps({"command": "get_current_alarm", "offset": 9223372036854775807,
                                                     "num": 10}).encode() + b"\0"
          + dumps({"command": "get_current_alarm", "offset": 18446744073709551615, "num": -1}).encode())
    write("tcp_request", "regression-huge-settings", dumps(
        {"command": "set_shutdown_config", "param": {"mains_dis_wait_time": 1e300, "program_max_run_time": 1e300}}).encode()
          + b"\0" + dumps({"command": "update_device", "param": {
              "device_id": "0", "name": "ups-a", "driver_type": "modbus", "protocol": "UPS-1",
              "config": {"mode": "tcp", "host": "ups-a", "port": 502}, "alarm_levels": {"1004": 1e300}}}).encode())


def soap_seeds():
    # The captured answers are kept as files; one more seed for the built answers.
    write("soap", "built-answer", b"<x/>\0" + bytes(range(1, 200)))
    # Fault found before: texts of blanks alone.
    write("soap", "regression-blank-texts", b"<x/>\0" + b" " * 64)


def main():
    modbus_seeds()
    hid_seeds()
    snmp_seeds()
    settings_seeds()
    device_list_seeds()
    protocol_file_seeds()
    json_seeds()
    value_seeds()
    tcp_seeds()
    soap_seeds()


if __name__ == "__main__":
    main()
