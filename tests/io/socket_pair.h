/*
 * Test fixture: a listening socket channel on 127.0.0.1, a client connected
 * to it and the accepted server end, freed at the end of each test.
 */
#ifndef TESTS_IO_SOCKET_PAIR_H
#define TESTS_IO_SOCKET_PAIR_H

#include <gtest/gtest.h>

#include "common/support.h"
#include "io/channel-socket.h"
#include "yapi/yapi-visit-sockets.h"
#include "yvor/error.h"
#include "yvor/sockets.h"

namespace iotest {

// Builds a real TCP connection inside one thread, so derived tests can move bytes between two
// connected channels. Setup runs in strict order, listen, connect, then accept, and each step uses
// what the one before it produced.
class SocketPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::main_context();
        testsupport::init_object_types();
        Error *err = nullptr;
        SocketAddress *addr = socket_parse("127.0.0.1:0", &error_abort);
        lioc = yio_channel_socket_new();
        ASSERT_EQ(yio_channel_socket_listen_sync(lioc, addr, &err), 0)
            << testsupport::take_error(err);
        yapi_free_SocketAddress(addr);
        // Port 0 lets the kernel pick a free port, so the client needs the bound address, not the
        // one parsed above.
        SocketAddress *local = yio_channel_socket_get_local_address(lioc, &error_abort);
        client = yio_channel_socket_new();
        ASSERT_EQ(yio_channel_socket_connect_sync(client, local, &err), 0)
            << testsupport::take_error(err);
        yapi_free_SocketAddress(local);
        // The connect can finish before this accept because the kernel queues the connection on
        // the listener.
        server = yio_channel_socket_accept(lioc, &err);
        ASSERT_NE(server, nullptr) << testsupport::take_error(err);
    }
    void TearDown() override
    {
        for (YIOChannelSocket *s : {client, server, lioc}) {
            // A failed assertion in SetUp returns early, yet TearDown still runs, so later
            // channels may be null.
            if (s) {
                object_unref(OBJECT(s));
            }
        }
    }
    YIOChannel *cl() { return YIO_CHANNEL(client); }
    YIOChannel *sv() { return YIO_CHANNEL(server); }

    YIOChannelSocket *lioc = nullptr;
    YIOChannelSocket *client = nullptr;
    YIOChannelSocket *server = nullptr;
};

} // namespace iotest

#endif
