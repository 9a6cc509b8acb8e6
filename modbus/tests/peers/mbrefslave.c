/* A Modbus TCP reference slave on libmodbus, for the master's tests.
 *   mbrefslave            listens on 127.0.0.1 at a free port and prints "PORT <n>"
 * Holding registers 1-100 hold 1000 + n, input registers 1-100 hold 2000 + n, coils 1-100 are on
 * for odd n; anything beyond gives exception 2 (illegal data address). A read of holding register
 * 51 is answered twice: first as if to the previous request (a stale transaction identifier),
 * then properly. Connections are served one after the other until the process is killed. */
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
    modbus_mapping_t* map = modbus_mapping_new(100, 100, 100, 100);
    if (!ctx || !map) return 1;
    for (int i = 0; i < 100; ++i) {
        map->tab_registers[i] = (uint16_t)(1001 + i);
        map->tab_input_registers[i] = (uint16_t)(2001 + i);
        map->tab_bits[i] = (uint8_t)(i % 2 == 0);
    }
    int server = modbus_tcp_listen(ctx, 1);
    if (server < 0) return 1;
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    getsockname(server, (struct sockaddr*)&addr, &len);
    printf("PORT %d\n", ntohs(addr.sin_port));
    fflush(stdout);
    for (;;) {
        if (modbus_tcp_accept(ctx, &server) < 0) return 1;
        printf("ACCEPT\n");
        fflush(stdout);
        for (;;) {
            uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
            int n = modbus_receive(ctx, query);
            if (n == 0) continue;
            if (n < 0) break;
            if (n >= 12 && query[7] == 3 && query[8] == 0 && query[9] == 50) {
                uint16_t stale = (uint16_t)(((query[0] << 8) | query[1]) - 1);
                uint8_t late[] = {(uint8_t)(stale >> 8), (uint8_t)stale, 0, 0, 0, 5, query[6], 3, 2, 0xDE, 0xAD};
                if (write(modbus_get_socket(ctx), late, sizeof late) != (ssize_t)sizeof late) break;
            }
            if (modbus_reply(ctx, query, n, map) < 0) break;
        }
        close(modbus_get_socket(ctx));
    }
}
