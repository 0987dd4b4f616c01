// Receivers of bench/gateway-fanout.mjs in one worker thread. Each is a
// minimal Engine.IO / Socket.IO client on a bare TCP socket with its own
// WebSocket framing, cheap enough that the server rather than the client is
// measured. It counts typing:changed with active=true; the k-th one answers
// the k-th timed send, whose time the sender put in shared memory.
import { randomBytes } from 'node:crypto';
import { connect } from 'node:net';
import { parentPort, workerData } from 'node:worker_threads';

const { port, token, channelId, count, sendTimes } = workerData;
const sent = new Float64Array(sendTimes);
const now = () => performance.timeOrigin + performance.now();
const latencies = [];
const sockets = [];
let ready = 0;
let warm = 0;

const TYPING = Buffer.from('42/realtime,["typing:changed"');
const ACTIVE = Buffer.from('"active":true');

// A client frame: text, final, masked with a zero key (the payload stays as is).
function frame(text) {
  const payload = Buffer.from(text);
  const head =
    payload.length < 126
      ? Buffer.from([0x81, 0x80 | payload.length, 0, 0, 0, 0])
      : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 0xff, 0, 0, 0, 0]);
  return Buffer.concat([head, payload]);
}

function open() {
  const socket = connect(port, '127.0.0.1');
  socket.setNoDelay(true);
  socket.write(
    `GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
      `Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n` +
      `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\n\r\n`,
  );
  let buffer = Buffer.alloc(0);
  let upgraded = false;
  let received = 0;
  let warmed = false;

  const onText = (text) => {
    if (text.subarray(0, TYPING.length).equals(TYPING)) {
      const at = now();
      if (text.indexOf(ACTIVE) >= 0) {
        latencies.push(at - sent[received++]);
      } else if (!warmed) {
        warmed = true;
        if (++warm === count) parentPort.postMessage({ type: 'warm' });
      }
      return;
    }
    const message = text.toString();
    if (message.startsWith('0')) {
      socket.write(frame(`40/realtime,${JSON.stringify({ token })}`));
    } else if (message === '2') {
      socket.write(frame('3'));
    } else if (message.startsWith('40/realtime,')) {
      socket.write(frame(`42/realtime,${JSON.stringify(['channel:subscribe', { channelId }])}`));
      if (++ready === count) parentPort.postMessage({ type: 'ready' });
    } else if (message.startsWith('44')) {
      parentPort.postMessage({ type: 'error', message });
    }
  };

  socket.on('data', (chunk) => {
    buffer = buffer.length ? Buffer.concat([buffer, chunk]) : chunk;
    if (!upgraded) {
      const end = buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      upgraded = true;
      buffer = buffer.subarray(end + 4);
    }
    let offset = 0;
    while (buffer.length - offset >= 2) {
      let length = buffer[offset + 1] & 0x7f;
      let head = 2;
      if (length === 126) {
        if (buffer.length - offset < 4) break;
        length = buffer.readUInt16BE(offset + 2);
        head = 4;
      } else if (length === 127) {
        if (buffer.length - offset < 10) break;
        length = Number(buffer.readBigUInt64BE(offset + 2));
        head = 10;
      }
      if (buffer.length - offset < head + length) break;
      if ((buffer[offset] & 0x0f) === 1) onText(buffer.subarray(offset + head, offset + head + length));
      offset += head + length;
    }
    buffer = buffer.subarray(offset);
  });
  socket.on('error', (error) => parentPort.postMessage({ type: 'error', message: error.message }));
  sockets.push(socket);
}

for (let i = 0; i < count; i++) open();

parentPort.on('message', (message) => {
  if (message === 'finish') {
    parentPort.postMessage({ type: 'done', latencies: Float64Array.from(latencies) });
    for (const socket of sockets) socket.destroy();
  }
});
