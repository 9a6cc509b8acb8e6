"""A pymodbus slave for the master's tests: unit 1 with holding registers 1-100 holding 1000 + n,
input registers 2000 + n and coils on for odd n.
    pymodbus_server.py tcp <port>
    pymodbus_server.py rtu|ascii <serial device> <baud>
"""
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartSerialServer, StartTcpServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer


def main():
    # Block addresses are the PDU's plus one.
    slave = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(1, [0] * 100),
        co=ModbusSequentialDataBlock(1, [i % 2 == 0 for i in range(100)]),
        hr=ModbusSequentialDataBlock(1, [1001 + i for i in range(100)]),
        ir=ModbusSequentialDataBlock(1, [2001 + i for i in range(100)]),
        zero_mode=False,
    )
    context = ModbusServerContext(slaves={1: slave}, single=False)
    mode = sys.argv[1]
    print("READY", flush=True)
    if mode == "tcp":
        StartTcpServer(context=context, address=("127.0.0.1", int(sys.argv[2])))
    else:
        framer = ModbusRtuFramer if mode == "rtu" else ModbusAsciiFramer
        # A pseudo-terminal refuses 7 data bits; the ASCII characters fit in 8.
        StartSerialServer(context=context, framer=framer, port=sys.argv[2], baudrate=int(sys.argv[3]),
                          bytesize=8, parity="N", stopbits=2, timeout=0.05)


if __name__ == "__main__":
    main()
