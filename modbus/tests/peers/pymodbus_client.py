"""A pymodbus master for the slave's tests. Runs the steps given and prints one line per step:
    pymodbus_client.py rtu <serial device> <baud> <step>...
    pymodbus_client.py tcp <port> <step>...
Steps: clock (read holding registers 1001-1006: "CLOCK h m s year month day" or "CLOCK ERROR n"),
stop (write 0 to 1007), badhour (write 99 to 1001), switch (write 1 to 1009: ASCII), switchrtu
(write 0 to 1009: RTU), each printing
"<STEP> OK" or "<STEP> EXCEPTION <code>" or "<STEP> ERROR";
read:<address>:<count> (holding registers from a 0-based PDU address: "READ v1 v2 ..." or "READ
EXCEPTION <code>"), write:<address>:<v1>,<v2>... (holding registers, "WRITE OK" or "WRITE EXCEPTION
<code>"); ascii and rtu change the framer of a
serial master; wait reads a line from the input first (the test's go, once the slave listens
again after a switch: a slave drops what comes while it reopens its port).
"""
import sys

from pymodbus.client import ModbusSerialClient, ModbusTcpClient
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer


def open_client(mode, target, framer):
    if mode == "tcp":
        client = ModbusTcpClient("127.0.0.1", port=int(target[0]), timeout=2, retries=1)
    else:
        # A generous wait for each answer: the slave may run slowly (under the thread sanitizer,
        # beside other tests).
        client = ModbusSerialClient(target[0], framer=framer, baudrate=int(target[1]), bytesize=8,
                                    parity="N", stopbits=2, timeout=3, retries=1, strict=False)
    client.connect()
    return client


def outcome(step, response):
    if response is None or not hasattr(response, "isError"):
        print(step, "ERROR", flush=True)
    elif response.isError():
        code = getattr(response, "exception_code", None)
        print(step, "EXCEPTION" if code is not None else "ERROR", code if code is not None else "", flush=True)
    else:
        print(step, "OK", flush=True)


def main():
    mode = sys.argv[1]
    target = sys.argv[2:3] if mode == "tcp" else sys.argv[2:4]
    steps = sys.argv[3:] if mode == "tcp" else sys.argv[4:]
    client = open_client(mode, target, ModbusRtuFramer)
    for step in steps:
        try:
            if step == "clock":
                r = client.read_holding_registers(1000, 6, slave=1)
                if r is None or not hasattr(r, "registers"):
                    print("CLOCK ERROR", flush=True)
                else:
                    print("CLOCK", *r.registers, flush=True)
            elif step == "stop":
                outcome("STOP", client.write_register(1006, 0, slave=1))
            elif step == "badhour":
                outcome("BADHOUR", client.write_register(1000, 99, slave=1))
            elif step == "switch":
                outcome("SWITCH", client.write_register(1008, 1, slave=1))
            elif step == "switchrtu":
                outcome("SWITCHRTU", client.write_register(1008, 0, slave=1))
            elif step.startswith("read:"):
                _, address, count = step.split(":")
                r = client.read_holding_registers(int(address), int(count), slave=1)
                if r is not None and hasattr(r, "registers") and not r.isError():
                    print("READ", *r.registers, flush=True)
                else:
                    outcome("READ", r)
            elif step.startswith("write:"):
                _, address, values = step.split(":")
                outcome("WRITE", client.write_registers(int(address), [int(v) for v in values.split(",")], slave=1))
            elif step == "wait":
                sys.stdin.readline()
            elif step in ("ascii", "rtu"):
                client.close()
                client = open_client(mode, target, ModbusAsciiFramer if step == "ascii" else ModbusRtuFramer)
                print(step.upper(), "OK", flush=True)
        except Exception as e:  # a peer that does not answer is a result, not a crash
            print(step.upper(), "ERROR", type(e).__name__, flush=True)
    client.close()


if __name__ == "__main__":
    main()
