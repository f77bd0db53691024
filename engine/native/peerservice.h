// Peer lookups on a thread of their own (see peerservice.c).
#ifndef OVELIX_PEERSERVICE_H
#define OVELIX_PEERSERVICE_H

#ifndef NAPI_VERSION
#define NAPI_VERSION 8
#endif
#include <node_api.h>
#include <stdint.h>

// The client's end of a connection and the end it connected to, as both the
// synchronous lookup and the service take them: (localAddress, localPort,
// remoteAddress, remotePort) of the client's socket.
typedef struct {
  int family;
  uint32_t local[4];
  uint32_t remote[4];
  uint16_t local_port;
  uint16_t remote_port;
} PeerAddressPair;

// Reads the pair from four arguments; returns 0, or -1 when they are not
// two addresses of one family with ports 1-65535.
int peer_address_pair(napi_env env, const napi_value argv[4], PeerAddressPair *pair);

// Adds peerService to the addon's exports.
void peer_service_register(napi_env env, napi_value exports);

#endif
