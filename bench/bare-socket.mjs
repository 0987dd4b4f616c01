// A minimal gateway client on a bare TCP socket with its own WebSocket
// framing, cheap enough that a benchmark measures the server rather than its
// clients. Used by the receivers of the gateway benchmarks.
import { randomBytes } from 'node:crypto';
import { connect } from 'node:net';

/** A client frame: text, final, masked with a zero key (the payload stays as is). */
export function frame(text) {
  const payload = Buffer.from(text);
  const head =
    payload.length < 126
      ? Buffer.from([0x81, 0x80 | payload.length, 0, 0, 0, 0])
      : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 0xff, 0, 0, 0, 0]);
  return Buffer.concat([head, payload]);
}

/** Opens a WebSocket to the gateway on `port`; `onText` gets the payload of every text frame. */
export function openGatewaySocket(port, onText) {
  const socket = connect(port, '127.0.0.1');
  socket.setNoDelay(true);
  socket.write(
    `GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
      `Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n` +
      `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\n\r\n`,
  );
  let buffer = Buffer.alloc(0);
  let upgraded = false;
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
  return socket;
}

/**
 * What every receiver does with the gateway's own frames: signs in with
 * `token` when the transport opens, answers pings, and subscribes to
 * `channelId` on every namespace connect, then calls `onSubscribed`. Returns
 * the text of any other frame, or undefined when the frame was one of these.
 */
export function answerGateway(socket, text, { token, channelId, onSubscribed }) {
  const message = text.toString();
  if (message.startsWith('0')) {
    socket.write(frame(`40/realtime,${JSON.stringify({ token })}`));
  } else if (message === '2') {
    socket.write(frame('3'));
  } else if (message.startsWith('40/realtime,')) {
    socket.write(frame(`42/realtime,${JSON.stringify(['channel:subscribe', { channelId }])}`));
    onSubscribed();
  } else {
    return message;
  }
  return undefined;
}
