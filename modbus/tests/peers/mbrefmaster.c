/* A libmodbus TCP master for the slave's tests.
 *   mbrefmaster <port> <register>
 * Reads four holding registers from the 1-based register at 127.0.0.1:<port>, unit 1, and prints
 * "FLOATS <a> <b>": the first pair as a float with its most significant word first, the second
 * pair with its least significant word first; "ERROR <text>" when the read fails. */
#include <errno.h>
#include <modbus/modbus.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", atoi(argv[1]));
    if (!ctx) return 1;
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) != 0) {
        printf("ERROR %s\n", modbus_strerror(errno));
        return 1;
    }
    uint16_t regs[4];
    if (modbus_read_registers(ctx, atoi(argv[2]) - 1, 4, regs) != 4) {
        printf("ERROR %s\n", modbus_strerror(errno));
        return 1;
    }
    printf("FLOATS %g %g\n", modbus_get_float_abcd(regs), modbus_get_float_cdab(regs + 2));
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
