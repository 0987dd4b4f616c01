// Receivers of bench/gateway-fanout.mjs in one worker thread. Each is a
// minimal Engine.IO / Socket.IO client on a bare TCP socket with its own
// WebSocket framing, cheap enough that the server rather than the client is
// measured. It counts typing:changed with active=true; the k-th one answers
// the k-th timed send, whose time the sender put in shared memory.
import { parentPort, workerData } from 'node:worker_threads';
import { answerGateway, openGatewaySocket } from './bare-socket.mjs';

const { port, token, channelId, count, sendTimes, heardCount } = workerData;
const sent = new Float64Array(sendTimes);
const heard = new Int32Array(heardCount);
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
  const onSubscribed = () => {
    if (++ready === count) parentPort.postMessage({ type: 'ready' });
  };

  const onText = (text) => {
    if (text.subarray(0, TYPING.length).equals(TYPING)) {
      const at = now();
      if (text.indexOf(ACTIVE) >= 0) {
        latencies.push(at - sent[received++]);
        Atomics.add(heard, 0, 1);
      } else if (!warmed) {
        warmed = true;
        if (++warm === count) parentPort.postMessage({ type: 'warm' });
      }
      return;
    }
    const other = answerGateway(socket, text, { token, channelId, onSubscribed });
    if (other?.startsWith('44')) parentPort.postMessage({ type: 'error', message: other });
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
