#!/usr/bin/python3
"""modbus_peer.py - the Modbus server the driver tests talk to (pymodbus 3.0.0: TCP, RTU, ASCII).

Serves hr/ir/co/di (addresses 0..size-1, zero based) for several unit ids and logs
every request it receives, one line each:
  <epoch> REQ unit=1 fc=3 addr=0 count=10
  <epoch> REQ unit=1 fc=16 addr=20 count=3 values=7,8,9
  <epoch> DROP unit=9            (unit id not served: pymodbus sends no reply)

usage: /usr/bin/python3 modbus_peer.py tcp  127.0.0.1:0     [opts]   (port 0 = pick a free one)
       /usr/bin/python3 modbus_peer.py rtu  /tmp/mbt/a      [opts]
       /usr/bin/python3 modbus_peer.py ascii /tmp/mbt/a     [opts]
opts:  --units 1,2  --size 200  --values FILE.json  --log FILE  --quiet
Prints "READY <where>" (with the real port for tcp) once it serves.
Values file: {"1": {"hr": {"0": [2300, 2301]}, "di": {"3": [1]}}, "2": {...}};
loaded at start and again on SIGHUP.
stdin commands (one per line, answered with "OK ..." on the log):
  set UNIT hr|ir|co|di ADDR V1 [V2 ...]   get UNIT hr|ir|co|di ADDR COUNT
  mute UNIT | unmute UNIT                 (muted unit gets requests logged, never answers)
  delay UNIT SECONDS                      (answer late; 0 = normal)
  corrupt UNIT N                          (next N replies of UNIT get a bad CRC / LRC / TCP transaction id)
pymodbus 3.0.0 fix applied here: its ASCII framer keeps a bad-LRC frame in its buffer and then never
answers again; this script drops such a frame (logged as DROP) instead.
"""
import argparse, asyncio, json, os, signal, sys, time

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.framer import ModbusFramer
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server.async_io import (ModbusBaseRequestHandler, ModbusSerialServer,
                                      ModbusTcpServer)

ap = argparse.ArgumentParser()
ap.add_argument("mode", choices=["tcp", "rtu", "ascii"])
ap.add_argument("where", help="HOST:PORT for tcp, serial device for rtu/ascii")
ap.add_argument("--units", default="1,2")
ap.add_argument("--size", type=int, default=200)
ap.add_argument("--values")
ap.add_argument("--log")
ap.add_argument("--quiet", action="store_true", help="do not log requests (benchmarks)")
args = ap.parse_args()

OUT = open(args.log, "a", buffering=1) if args.log else sys.stdout
TABLES = {"hr": "h", "ir": "i", "co": "c", "di": "d"}  # our name -> pymodbus store key
UNITS = [int(u) for u in args.units.split(",")]
SLAVES = {u: ModbusSlaveContext(zero_mode=True,  # zero_mode: wire address 0 == index 0
                                **{t: ModbusSequentialDataBlock(0, [0] * args.size)
                                   for t in TABLES}) for u in UNITS}
muted, delays, corrupt = set(), {}, {}


def log(line):
    print(f"{time.time():.3f} {line}", file=OUT, flush=True)


def store(unit, table):
    return SLAVES[int(unit)].store[TABLES[table]]


def load_values(*_):
    if not args.values:
        return
    with open(args.values) as f:
        for unit, tables in json.load(f).items():
            for table, blocks in tables.items():
                for addr, vals in blocks.items():
                    store(unit, table).setValues(int(addr), [int(v) for v in vals])
    log(f"OK loaded {args.values}")


_execute = ModbusBaseRequestHandler.execute


def execute(self, request, *addr):  # every decoded request passes here
    line = (f"REQ unit={request.unit_id} fc={request.function_code} "
            f"addr={getattr(request, 'address', getattr(request, 'read_address', '-'))}")
    vals = getattr(request, "values", None)
    if vals is None and hasattr(request, "value"):
        vals = [request.value]
    count = getattr(request, "count", None)
    line += f" count={count if count is not None else (len(vals) if vals else '-')}"
    if vals is not None:
        line += " values=" + ",".join(str(int(v)) for v in vals)
    if not args.quiet:
        log(line)
    if request.unit_id in muted:
        return
    if delays.get(request.unit_id):
        asyncio.get_running_loop().call_later(delays[request.unit_id], _execute, self, request, *addr)
        return
    _execute(self, request, *addr)


ModbusBaseRequestHandler.execute = execute
_validate = ModbusFramer._validate_unit_id


def validate_unit(self, units, single):  # frames for unknown unit ids are dropped here
    ok = _validate(self, units, single)
    if not ok:
        log(f"DROP unit={self._header.get('uid')}")
    return ok


ModbusFramer._validate_unit_id = validate_unit


def corrupting(framer):  # wrap buildPacket: spoil the check field of the next N replies
    build = framer.buildPacket

    def build_packet(self, message):
        pkt = bytearray(build(self, message))
        if corrupt.get(message.unit_id):
            corrupt[message.unit_id] -= 1
            if framer is ModbusAsciiFramer:  # ...LRC\r\n: LRC+1, still valid hex
                pkt[-4:-2] = b"%02X" % ((int(pkt[-4:-2], 16) + 1) & 0xFF)
            elif framer is ModbusRtuFramer:  # ...CRC
                pkt[-1] ^= 0xFF
            else:  # TCP: transaction id
                pkt[1] ^= 0xFF
        return bytes(pkt)
    framer.buildPacket = build_packet


for _f in (ModbusAsciiFramer, ModbusRtuFramer, ModbusSocketFramer):
    corrupting(_f)
_ascii_check = ModbusAsciiFramer.checkFrame


def ascii_check(self):
    while not _ascii_check(self):
        end = self._buffer.find(b"\r\n")
        if not self._buffer.startswith(b":") or end < 0:
            return False  # no complete frame yet
        log(f"DROP bad LRC frame {bytes(self._buffer[:end + 2])!r}")
        self._buffer = self._buffer[end + 2:]
    return True


ModbusAsciiFramer.checkFrame = ascii_check


def command(line):
    w = line.split()
    try:
        if w[0] == "set":
            store(w[1], w[2]).setValues(int(w[3]), [int(v) for v in w[4:]])
        elif w[0] == "get":
            log("OK " + " ".join(str(int(v)) for v in store(w[1], w[2]).getValues(int(w[3]), int(w[4]))))
            return
        elif w[0] in ("mute", "unmute"):
            (muted.add if w[0] == "mute" else muted.discard)(int(w[1]))
        elif w[0] == "delay":
            delays[int(w[1])] = float(w[2])
        elif w[0] == "corrupt":
            corrupt[int(w[1])] = int(w[2])
        else:
            raise ValueError("unknown command")
        log("OK " + line)
    except Exception as exc:  # pylint: disable=broad-except
        log(f"ERR {line!r}: {exc}")


async def main():
    loop = asyncio.get_running_loop()
    context = ModbusServerContext(slaves=SLAVES, single=False)
    if args.mode == "tcp":
        host, port = args.where.rsplit(":", 1)
        server = ModbusTcpServer(context, framer=ModbusSocketFramer, address=(host, int(port)),
                                 allow_reuse_address=True, backlog=512)  # default 20: SYN drops, 1-3 s connects
        task = asyncio.create_task(server.serve_forever())
        await server.serving
        where = "%s:%d" % server.server.sockets[0].getsockname()[:2]
    else:
        server = ModbusSerialServer(context, port=args.where, baudrate=19200,  # baud: no effect on a pty
                                    framer=ModbusRtuFramer if args.mode == "rtu" else ModbusAsciiFramer,
                                    auto_reconnect=True, reconnect_delay=1)  # reopen after a socat restart
        await server.start()
        if server.transport is None:
            sys.exit(f"cannot open {args.where}")
        task = asyncio.create_task(server.serve_forever())
        where = args.where
    loop.add_signal_handler(signal.SIGHUP, load_values)
    buf = b""

    def on_stdin():
        nonlocal buf
        data = os.read(0, 4096)
        if not data:
            loop.remove_reader(0)
        buf += data
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            if line.strip():
                command(line.decode())

    try:
        loop.add_reader(0, on_stdin)
    except (PermissionError, OSError):  # stdin is /dev/null or a file: no commands
        pass
    load_values()
    log(f"READY {args.mode} {where} units={UNITS}")
    await task


if __name__ == "__main__":
    asyncio.run(main())
