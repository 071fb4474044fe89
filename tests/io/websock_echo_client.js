// A WebSocket client for the echo test: connects to 127.0.0.1:PORT with the
// "binary" subprotocol, checks that a ping is answered, sends binary
// messages of several sizes and expects the same bytes back (in frames of
// any size), pings again, then closes and expects a normal close.
// Usage: node websock_echo_client.js PORT WS_PACKAGE_DIR
'use strict';
const path = require('path');
const WebSocket = require(path.join(process.argv[3], 'node_modules', 'ws'));

const sizes = [0, 1, 125, 126, 65535, 65536, 1 << 20];
function pattern(n, seed) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) {
    b[i] = (i * 131 + seed * 7 + (i >> 8)) & 0xff;
  }
  return b;
}
const messages = sizes.map((n, i) => pattern(n, i + 1));
const expected = Buffer.concat(messages);

function fail(msg) {
  console.error('websock client: ' + msg);
  process.exit(1);
}
// A bound on the whole exchange, far above what it takes.
setTimeout(() => fail('timed out'), 120000).unref();

const ws = new WebSocket('ws://127.0.0.1:' + process.argv[2] + '/', 'binary');
const received = [];
let receivedLen = 0;
let phase = 'first-ping';

ws.on('open', () => {
  if (ws.protocol !== 'binary') {
    fail('server chose protocol ' + JSON.stringify(ws.protocol));
  }
  ws.ping(Buffer.from('first ping'));
});

ws.on('pong', (data) => {
  if (phase === 'first-ping') {
    if (data.toString() !== 'first ping') {
      fail('first pong carried ' + JSON.stringify(data.toString()));
    }
    phase = 'echo';
    for (const m of messages) {
      ws.send(m, { binary: true });
    }
  } else if (phase === 'last-ping') {
    if (data.toString() !== 'last ping') {
      fail('last pong carried ' + JSON.stringify(data.toString()));
    }
    phase = 'closing';
    ws.close(1000, 'done');
  } else {
    fail('unexpected pong in phase ' + phase);
  }
});

ws.on('message', (data, isBinary) => {
  if (!isBinary) {
    fail('a text message came back');
  }
  if (phase !== 'echo') {
    fail('a message came in phase ' + phase);
  }
  received.push(data);
  receivedLen += data.length;
  if (receivedLen > expected.length) {
    fail('more bytes came back than were sent');
  }
  if (receivedLen === expected.length) {
    if (!Buffer.concat(received).equals(expected)) {
      fail('the bytes that came back differ from those sent');
    }
    phase = 'last-ping';
    ws.ping(Buffer.from('last ping'));
  }
});

ws.on('close', (code, reason) => {
  if (phase !== 'closing') {
    fail('closed in phase ' + phase + ' with ' + code + ' ' + reason);
  }
  if (code !== 1000 || reason.toString() !== 'peer requested close') {
    fail('server closed with ' + code + ' ' + JSON.stringify(reason.toString()));
  }
  process.exit(0);
});

ws.on('error', (e) => fail(String(e)));
