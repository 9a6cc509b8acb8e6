"""A pymodbus master sending function 65 (file and log transfer) as custom requests:
    pymodbus_transfer.py <tcp port> <request text>...
Each request text is sent as the data of a function-65 request; for each one line is printed:
"REPLY <hex of the reply's data>", "EXCEPTION <code>" or "ERROR <reason>".
"""
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse, ModbusRequest, ModbusResponse


class TransferResponse(ModbusResponse):
    function_code = 65

    def __init__(self, data=b"", **kwargs):
        super().__init__(**kwargs)
        self.data = data

    def encode(self):
        return self.data

    def decode(self, data):
        self.data = bytes(data)


class TransferRequest(ModbusRequest):
    function_code = 65

    def __init__(self, data=b"", **kwargs):
        super().__init__(**kwargs)
        self.data = data

    def encode(self):
        return self.data

    def decode(self, data):
        self.data = bytes(data)


def main():
    client = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=5, retries=1)
    client.connect()
    client.register(TransferResponse)
    for text in sys.argv[2:]:
        try:
            response = client.execute(TransferRequest(text.encode("latin-1"), unit=1))
            if isinstance(response, ExceptionResponse):
                print("EXCEPTION", response.exception_code, flush=True)
            elif isinstance(response, TransferResponse):
                print("REPLY", response.data.hex(), flush=True)
            else:
                print("ERROR", type(response).__name__, flush=True)
        except Exception as e:  # a peer that does not answer is a result, not a crash
            print("ERROR", type(e).__name__, flush=True)
    client.close()


if __name__ == "__main__":
    main()
