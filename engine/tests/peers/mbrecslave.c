/* A libmodbus slave that records what it is written, for the engine's Modbus input and output.
 *   mbrecslave tcp            listens on 127.0.0.1 at a free port and prints "PORT <n>"
 *   mbrecslave rtu <device>   serves RTU at 19200 8N1 on the serial device and prints "READY"
 * Unit 1. Holding registers 1-200 hold 1000 + n, except 20 and 21 (0x0000, 0x3F80) and 30 and 31
 * (0xFFFF, 0xFFFF); input registers 2000 + n; coils 1-200 are on for odd n. Every write request
 * is printed before it is answered: "WRITE <function> <first register> <count> <data in hex>"
 * (registers as four digits each, coil bytes as two). */
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static void Record(const uint8_t* pdu, int n) {
    if (n < 1) return;
    const int f = pdu[0];
    if (f == 6 && n >= 5) {
        printf("WRITE 6 %d 1 %02X%02X\n", ((pdu[1] << 8) | pdu[2]) + 1, pdu[3], pdu[4]);
    } else if (f == 5 && n >= 5) {
        printf("WRITE 5 %d 1 %02X%02X\n", ((pdu[1] << 8) | pdu[2]) + 1, pdu[3], pdu[4]);
    } else if ((f == 15 || f == 16) && n >= 6) {
        printf("WRITE %d %d %d ", f, ((pdu[1] << 8) | pdu[2]) + 1, (pdu[3] << 8) | pdu[4]);
        for (int i = 0; i < pdu[5] && 6 + i < n; ++i) printf(f == 16 && i % 2 == 1 ? "%02X " : "%02X", pdu[6 + i]);
        printf("\n");
    } else {
        return;
    }
    fflush(stdout);
}

static modbus_mapping_t* Map(void) {
    modbus_mapping_t* map = modbus_mapping_new(200, 200, 200, 200);
    if (!map) return NULL;
    for (int i = 0; i < 200; ++i) {
        map->tab_registers[i] = (uint16_t)(1001 + i);
        map->tab_input_registers[i] = (uint16_t)(2001 + i);
        map->tab_bits[i] = (uint8_t)(i % 2 == 0);
    }
    map->tab_registers[19] = 0x0000;
    map->tab_registers[20] = 0x3F80;
    map->tab_registers[29] = 0xFFFF;
    map->tab_registers[30] = 0xFFFF;
    return map;
}

static int Serve(modbus_t* ctx, modbus_mapping_t* map) {
    const int header = modbus_get_header_length(ctx);
    for (;;) {
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        int n = modbus_receive(ctx, query);
        if (n == 0) continue;
        if (n < 0) return -1;
        Record(query + header, n - header);
        if (modbus_reply(ctx, query, n, map) < 0) return -1;
    }
}

int main(int argc, char** argv) {
    modbus_mapping_t* map = Map();
    if (!map) return 1;
    if (argc >= 3 && strcmp(argv[1], "rtu") == 0) {
        modbus_t* ctx = modbus_new_rtu(argv[2], 19200, 'N', 8, 1);
        if (!ctx || modbus_set_slave(ctx, 1) < 0 || modbus_connect(ctx) < 0) return 1;
        printf("READY\n");
        fflush(stdout);
        for (;;) {
            if (Serve(ctx, map) < 0) modbus_flush(ctx);
        }
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
    if (!ctx) return 1;
    int server = modbus_tcp_listen(ctx, 1);
    if (server < 0) return 1;
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    getsockname(server, (struct sockaddr*)&addr, &len);
    printf("PORT %d\n", ntohs(addr.sin_port));
    fflush(stdout);
    for (;;) {
        if (modbus_tcp_accept(ctx, &server) < 0) return 1;
        Serve(ctx, map);
        close(modbus_get_socket(ctx));
    }
}
