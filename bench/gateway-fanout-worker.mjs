// Receivers of bench/gateway-fanout.mjs in one worker thread. Each is a
// minimal Engine.IO / Socket.IO client on a bare TCP socket with its own
// WebSocket framing, cheap enough that the server rather than the client is
// measured. It counts typing:changed with active=true; the k-th one answers
// the k-th timed send, whose time the sender put in shared memory.
import { parentPort, workerData } from 'node:worker_threads';
import { frame, openGatewaySocket } from './bare-socket.mjs';

const { port, token, channelId, count, sendTimes } = workerData;
const sent = new Float64Array(sendTimes);
const now = () => performance.timeOrigin + performance.now();
const latencies = [];
const sockets = [];
let ready = 0;
let warm = 0;

const TYPING = Buffer.from('42/realtime,["typing:changed"');
const ACTIVE = Buffer.from('"active":true');

function open() {
  const socket = openGatewaySocket(port, (text) => onText(text));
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
