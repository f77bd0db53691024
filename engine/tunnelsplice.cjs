'use strict';
// Undecrypted tunnels handed to a native thread: the native addon's relay
// (native/splicer.c) carries each direction on a thread of its own, so the
// bytes pass neither through JavaScript nor through the event loop. The Node sockets stay open, idle, until the relay reports the
// tunnel's end (the process's count of open connections still holds them),
// and are then closed; a socket that is destroyed meanwhile (the engine
// stopping) lets the tunnel go.
//
//   spliceTunnel(a, b, toB, toA) -> true once the tunnel is the relay's;
//     false (nothing done) where it cannot be: no addon, a socket that is
//     not a plain TCP socket, or one with writes still queued. toB and toA
//     (Buffers or null) go out first; bytes either socket had read already
//     follow them. Each end is passed on as a half-close, and an error on
//     either side resets the other.

const { engineAddon } = require('./peer.cjs');

let relay;
let nextId = 1;
const open = new Map(); // id -> { a, b }

function started() {
  if (relay !== undefined) return relay;
  relay = null;
  const addon = engineAddon();
  if (!addon || typeof addon.spliceRelay !== 'function') return relay;
  try {
    relay = addon.spliceRelay(ended);
  } catch {
    relay = null;
  }
  return relay;
}

function ended(list) {
  for (let i = 0; i < list.length; i += 2) {
    const tunnel = open.get(list[i]);
    if (!tunnel) continue;
    open.delete(list[i]);
    tunnel.a.off('close', tunnel.cancel);
    tunnel.b.off('close', tunnel.cancel);
    // The relay has passed both ends on (or reset both): closing our own
    // descriptors now frees the sockets.
    tunnel.a.destroy();
    tunnel.b.destroy();
  }
}

function descriptor(socket) {
  const handle = socket._handle;
  if (socket.destroyed || socket.connecting || !handle || typeof handle.fd !== 'number' || handle.fd < 0) return -1;
  if (socket.writableLength > 0 || typeof handle.readStop !== 'function') return -1;
  return handle.fd;
}

// What the socket had read and not yet handed on; reading from it stops.
function takeReadAhead(socket) {
  socket.pause();
  const parts = [];
  for (let chunk = socket.read(); chunk !== null; chunk = socket.read()) parts.push(chunk);
  // read() may have asked the handle for more: from here the relay is
  // the only reader.
  socket._handle.reading = false;
  socket._handle.readStop();
  return parts;
}

function spliceTunnel(a, b, toB, toA) {
  const fdA = descriptor(a);
  const fdB = descriptor(b);
  if (fdA < 0 || fdB < 0 || !started()) return false;
  const fromA = takeReadAhead(a);
  const fromB = takeReadAhead(b);
  const id = nextId++;
  try {
    relay.start(id, fdA, fdB, Buffer.concat([...(toB ? [toB] : []), ...fromA]), Buffer.concat([...(toA ? [toA] : []), ...fromB]));
  } catch {
    // Out of descriptors: what was read ahead cannot be put back, so the
    // tunnel cannot go on either way.
    a.destroy();
    b.destroy();
    return true;
  }
  const cancel = () => relay.cancel(id);
  open.set(id, { a, b, cancel });
  a.once('close', cancel);
  b.once('close', cancel);
  return true;
}

module.exports = { spliceTunnel };
