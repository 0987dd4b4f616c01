// The Socket.IO protocol's public test suite, ported to vitest and run against
// the service's conformance mode. Ported from test-suite/test-suite.js of
// https://github.com/socketio/socket.io-protocol (MIT licence, Copyright (c)
// the Socket.IO contributors): every case keeps its name and assertions.
// Deviations: the server runs on a free port; WebSocket messages are read from
// a queue so that none is missed between two reads; the waits for refused
// WebSockets to close are awaited.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { io, type Socket } from 'socket.io-client';

import { sleep, startConformanceServer, TestSocket, type ConformanceServer } from './harness';

const PING_INTERVAL = 300;
const PING_TIMEOUT = 200;

let server: ConformanceServer;
let URL: string;
let WS_URL: string;

beforeAll(async () => {
  server = await startConformanceServer();
  URL = server.url;
  WS_URL = server.wsUrl;
});

afterAll(async () => {
  await server?.stop();
});

function startsWith(text: unknown, prefix: string): void {
  expect(typeof text).to.eql('string');
  expect((text as string).substring(0, prefix.length)).to.eql(prefix);
}

function bytes(data: unknown): Uint8Array {
  expect(data).to.be.instanceOf(ArrayBuffer);
  return new Uint8Array(data as ArrayBuffer);
}

async function waitForPackets(socket: TestSocket, count: number): Promise<(string | ArrayBuffer)[]> {
  const packets: (string | ArrayBuffer)[] = [];
  while (packets.length < count) {
    const data = await socket.nextMessage();
    if (data === '2') {
      // ignore PING packets
      continue;
    }
    packets.push(data);
  }
  return packets;
}

async function initLongPollingSession(): Promise<string> {
  const response = await fetch(`${URL}/socket.io/?EIO=4&transport=polling`);
  const content = await response.text();
  return JSON.parse(content.substring(1)).sid;
}

async function initSocketIOConnection(): Promise<TestSocket> {
  const socket = new TestSocket(`${WS_URL}/socket.io/?EIO=4&transport=websocket`);

  await socket.waitFor('message'); // Engine.IO handshake

  socket.send('40');

  await socket.waitFor('message'); // Socket.IO handshake
  await socket.waitFor('message'); // "auth" packet

  return socket;
}

describe('Engine.IO protocol', () => {
  describe('handshake', () => {
    describe('HTTP long-polling', () => {
      it('should successfully open a session', async () => {
        const response = await fetch(`${URL}/socket.io/?EIO=4&transport=polling`);

        expect(response.status).to.eql(200);

        const content = await response.text();

        startsWith(content, '0');

        const value = JSON.parse(content.substring(1));

        expect(value).to.have.all.keys('sid', 'upgrades', 'pingInterval', 'pingTimeout', 'maxPayload');
        expect(value.sid).to.be.a('string');
        expect(value.upgrades).to.eql(['websocket']);
        expect(value.pingInterval).to.eql(PING_INTERVAL);
        expect(value.pingTimeout).to.eql(PING_TIMEOUT);
        expect(value.maxPayload).to.eql(1000000);
      });

      it("should fail with an invalid 'EIO' query parameter", async () => {
        const response = await fetch(`${URL}/socket.io/?transport=polling`);

        expect(response.status).to.eql(400);

        const response2 = await fetch(`${URL}/socket.io/?EIO=abc&transport=polling`);

        expect(response2.status).to.eql(400);
      });

      it("should fail with an invalid 'transport' query parameter", async () => {
        const response = await fetch(`${URL}/socket.io/?EIO=4`);

        expect(response.status).to.eql(400);

        const response2 = await fetch(`${URL}/socket.io/?EIO=4&transport=abc`);

        expect(response2.status).to.eql(400);
      });

      it('should fail with an invalid request method', async () => {
        const response = await fetch(`${URL}/socket.io/?EIO=4&transport=polling`, {
          method: 'post',
        });

        expect(response.status).to.eql(400);

        const response2 = await fetch(`${URL}/socket.io/?EIO=4&transport=polling`, {
          method: 'put',
        });

        expect(response2.status).to.eql(400);
      });
    });

    describe('WebSocket', () => {
      it('should successfully open a session', async () => {
        const socket = new TestSocket(`${WS_URL}/socket.io/?EIO=4&transport=websocket`);

        const { data } = await socket.waitFor('message');

        startsWith(data, '0');

        const value = JSON.parse((data as string).substring(1));

        expect(value).to.have.all.keys('sid', 'upgrades', 'pingInterval', 'pingTimeout', 'maxPayload');
        expect(value.sid).to.be.a('string');
        expect(value.upgrades).to.eql([]);
        expect(value.pingInterval).to.eql(PING_INTERVAL);
        expect(value.pingTimeout).to.eql(PING_TIMEOUT);
        expect(value.maxPayload).to.eql(1000000);

        socket.close();
      });

      it("should fail with an invalid 'EIO' query parameter", async () => {
        const socket = new TestSocket(`${WS_URL}/socket.io/?transport=websocket`);

        await socket.waitFor('close');

        const socket2 = new TestSocket(`${WS_URL}/socket.io/?EIO=abc&transport=websocket`);

        await socket2.waitFor('close');
      });

      it("should fail with an invalid 'transport' query parameter", async () => {
        const socket = new TestSocket(`${WS_URL}/socket.io/?EIO=4`);

        await socket.waitFor('close');

        const socket2 = new TestSocket(`${WS_URL}/socket.io/?EIO=4&transport=abc`);

        await socket2.waitFor('close');
      });
    });
  });

  describe('heartbeat', { timeout: 5000 }, () => {
    describe('HTTP long-polling', () => {
      it('should send ping/pong packets', async () => {
        const sid = await initLongPollingSession();

        for (let i = 0; i < 3; i++) {
          const pollResponse = await fetch(`${URL}/socket.io/?EIO=4&transport=polling&sid=${sid}`);

          expect(pollResponse.status).to.eql(200);

          const pollContent = await pollResponse.text();

          expect(pollContent).to.eql('2');

          const pushResponse = await fetch(`${URL}/socket.io/?EIO=4&transport=polling&sid=${sid}`, {
            method: 'post',
            body: '3',
          });

          expect(pushResponse.status).to.eql(200);
        }
      });

      it('should close the session upon ping timeout', async () => {
        const sid = await initLongPollingSession();

        await sleep(PING_INTERVAL + PING_TIMEOUT);

        const pollResponse = await fetch(`${URL}/socket.io/?EIO=4&transport=polling&sid=${sid}`);

        expect(pollResponse.status).to.eql(400);
      });
    });

    describe('WebSocket', () => {
      it('should send ping/pong packets', async () => {
        const socket = new TestSocket(`${WS_URL}/socket.io/?EIO=4&transport=websocket`);

        await socket.waitFor('message'); // handshake

        for (let i = 0; i < 3; i++) {
          const { data } = await socket.waitFor('message');

          expect(data).to.eql('2');

          socket.send('3');
        }

        socket.close();
      });

      it('should close the session upon ping timeout', async () => {
        const socket = new TestSocket(`${WS_URL}/socket.io/?EIO=4&transport=websocket`);

        await socket.waitFor('close'); // handshake
      });
    });
  });

  describe('close', () => {
    describe('HTTP long-polling', () => {
      it('should forcefully close the session', async () => {
        const sid = await initLongPollingSession();

        const [pollResponse] = await Promise.all([
          fetch(`${URL}/socket.io/?EIO=4&transport=polling&sid=${sid}`),
          fetch(`${URL}/socket.io/?EIO=4&transport=polling&sid=${sid}`, {
            method: 'post',
            body: '1',
          }),
        ]);

        expect(pollResponse.status).to.eql(200);

        const pullContent = await pollResponse.text();

        expect(pullContent).to.eql('6');

        const pollResponse2 = await fetch(`${URL}/socket.io/?EIO=4&transport=polling&sid=${sid}`);

        expect(pollResponse2.status).to.eql(400);
      });
    });

    describe('WebSocket', () => {
      it('should forcefully close the session', async () => {
        const socket = new TestSocket(`${WS_URL}/socket.io/?EIO=4&transport=websocket`);

        await socket.waitFor('message'); // handshake

        socket.send('1');

        await socket.waitFor('close');
      });
    });
  });

  describe('upgrade', () => {
    it('should successfully upgrade from HTTP long-polling to WebSocket', async () => {
      const sid = await initLongPollingSession();

      const socket = new TestSocket(`${WS_URL}/socket.io/?EIO=4&transport=websocket&sid=${sid}`);

      await socket.waitFor('open');

      // send probe
      socket.send('2probe');

      const probeResponse = await socket.waitFor('message');

      expect(probeResponse.data).to.eql('3probe');

      // complete upgrade
      socket.send('5');
    });

    it('should ignore HTTP requests with same sid after upgrade', async () => {
      const sid = await initLongPollingSession();

      const socket = new TestSocket(`${WS_URL}/socket.io/?EIO=4&transport=websocket&sid=${sid}`);

      await socket.waitFor('open');
      socket.send('2probe');
      socket.send('5');

      const pollResponse = await fetch(`${URL}/socket.io/?EIO=4&transport=polling&sid=${sid}`);

      expect(pollResponse.status).to.eql(400);
    });

    it('should ignore WebSocket connection with same sid after upgrade', async () => {
      const sid = await initLongPollingSession();

      const socket = new TestSocket(`${WS_URL}/socket.io/?EIO=4&transport=websocket&sid=${sid}`);

      await socket.waitFor('open');
      socket.send('2probe');
      socket.send('5');

      const socket2 = new TestSocket(`${WS_URL}/socket.io/?EIO=4&transport=websocket&sid=${sid}`);

      await socket2.waitFor('close');
    });
  });
});

describe('Socket.IO protocol', () => {
  describe('connect', () => {
    it('should allow connection to the main namespace', async () => {
      const socket = new TestSocket(`${WS_URL}/socket.io/?EIO=4&transport=websocket`);

      await socket.waitFor('message'); // Engine.IO handshake

      socket.send('40');

      const { data } = await socket.waitFor('message');

      startsWith(data, '40');

      const handshake = JSON.parse((data as string).substring(2));

      expect(handshake).to.have.all.keys('sid');
      expect(handshake.sid).to.be.a('string');

      const authPacket = await socket.waitFor('message');

      expect(authPacket.data).to.eql('42["auth",{}]');
    });

    it('should allow connection to the main namespace with a payload', async () => {
      const socket = new TestSocket(`${WS_URL}/socket.io/?EIO=4&transport=websocket`);

      await socket.waitFor('message'); // Engine.IO handshake

      socket.send('40{"token":"123"}');

      const { data } = await socket.waitFor('message');

      startsWith(data, '40');

      const handshake = JSON.parse((data as string).substring(2));

      expect(handshake).to.have.all.keys('sid');
      expect(handshake.sid).to.be.a('string');

      const authPacket = await socket.waitFor('message');

      expect(authPacket.data).to.eql('42["auth",{"token":"123"}]');
    });

    it('should allow connection to a custom namespace', async () => {
      const socket = new TestSocket(`${WS_URL}/socket.io/?EIO=4&transport=websocket`);

      await socket.waitFor('message'); // Engine.IO handshake

      socket.send('40/custom,');

      const { data } = await socket.waitFor('message');

      startsWith(data, '40/custom,');

      const handshake = JSON.parse((data as string).substring(10));

      expect(handshake).to.have.all.keys('sid');
      expect(handshake.sid).to.be.a('string');

      const authPacket = await socket.waitFor('message');

      expect(authPacket.data).to.eql('42/custom,["auth",{}]');
    });

    it('should allow connection to a custom namespace with a payload', async () => {
      const socket = new TestSocket(`${WS_URL}/socket.io/?EIO=4&transport=websocket`);

      await socket.waitFor('message'); // Engine.IO handshake

      socket.send('40/custom,{"token":"abc"}');

      const { data } = await socket.waitFor('message');

      startsWith(data, '40/custom,');

      const handshake = JSON.parse((data as string).substring(10));

      expect(handshake).to.have.all.keys('sid');
      expect(handshake.sid).to.be.a('string');

      const authPacket = await socket.waitFor('message');

      expect(authPacket.data).to.eql('42/custom,["auth",{"token":"abc"}]');
    });

    it('should disallow connection to an unknown namespace', async () => {
      const socket = new TestSocket(`${WS_URL}/socket.io/?EIO=4&transport=websocket`);

      await socket.waitFor('message'); // Engine.IO handshake

      socket.send('40/random');

      const { data } = await socket.waitFor('message');

      expect(data).to.eql('44/random,{"message":"Invalid namespace"}');
    });

    it('should disallow connection with an invalid handshake', async () => {
      const socket = new TestSocket(`${WS_URL}/socket.io/?EIO=4&transport=websocket`);

      await socket.waitFor('message'); // Engine.IO handshake

      socket.send('4abc');

      await socket.waitFor('close');
    });

    it('should close the connection if no handshake is received', async () => {
      const socket = new TestSocket(`${WS_URL}/socket.io/?EIO=4&transport=websocket`);

      await socket.waitFor('close');
    });
  });

  describe('disconnect', () => {
    it('should disconnect from the main namespace', async () => {
      const socket = await initSocketIOConnection();

      socket.send('41');

      const { data } = await socket.waitFor('message');

      expect(data).to.eql('2');
    });

    it('should connect then disconnect from a custom namespace', async () => {
      const socket = await initSocketIOConnection();

      await socket.waitFor('message'); // ping

      socket.send('40/custom');

      await socket.waitFor('message'); // Socket.IO handshake
      await socket.waitFor('message'); // auth packet

      socket.send('41/custom');
      socket.send('42["message","message to main namespace"]');

      const { data } = await socket.waitFor('message');

      expect(data).to.eql('42["message-back","message to main namespace"]');
    });
  });

  describe('message', () => {
    it('should send a plain-text packet', async () => {
      const socket = await initSocketIOConnection();

      socket.send('42["message",1,"2",{"3":[true]}]');

      const { data } = await socket.waitFor('message');

      expect(data).to.eql('42["message-back",1,"2",{"3":[true]}]');
    });

    it('should send a packet with binary attachments', async () => {
      const socket = await initSocketIOConnection();

      socket.send('452-["message",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}]');
      socket.send(Uint8Array.from([1, 2, 3]));
      socket.send(Uint8Array.from([4, 5, 6]));

      const packets = await waitForPackets(socket, 3);

      expect(packets[0]).to.eql('452-["message-back",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}]');
      expect(bytes(packets[1])).to.eql(Uint8Array.from([1, 2, 3]));
      expect(bytes(packets[2])).to.eql(Uint8Array.from([4, 5, 6]));

      socket.close();
    });

    it('should send a plain-text packet with an ack', async () => {
      const socket = await initSocketIOConnection();

      socket.send('42456["message-with-ack",1,"2",{"3":[false]}]');

      const { data } = await socket.waitFor('message');

      expect(data).to.eql('43456[1,"2",{"3":[false]}]');
    });

    it('should send a packet with binary attachments and an ack', async () => {
      const socket = await initSocketIOConnection();

      socket.send('452-789["message-with-ack",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}]');
      socket.send(Uint8Array.from([1, 2, 3]));
      socket.send(Uint8Array.from([4, 5, 6]));

      const packets = await waitForPackets(socket, 3);

      expect(packets[0]).to.eql('462-789[{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}]');
      expect(bytes(packets[1])).to.eql(Uint8Array.from([1, 2, 3]));
      expect(bytes(packets[2])).to.eql(Uint8Array.from([4, 5, 6]));

      socket.close();
    });

    it('should close the connection upon invalid format (unknown packet type)', async () => {
      const socket = await initSocketIOConnection();

      socket.send('4abc');

      await socket.waitFor('close');
    });

    it('should close the connection upon invalid format (invalid payload format)', async () => {
      const socket = await initSocketIOConnection();

      socket.send('42{}');

      await socket.waitFor('close');
    });

    it('should close the connection upon invalid format (invalid ack id)', async () => {
      const socket = await initSocketIOConnection();

      socket.send('42abc["message-with-ack",1,"2",{"3":[false]}]');

      await socket.waitFor('close');
    });
  });
});

// The official client against the same server, over each transport: what it
// sends comes back through the server's shared write path byte for byte,
// with acknowledgements, binary attachments, bursts and reconnection.
describe('the official socket.io-client', () => {
  const transports: { name: string; transports: ('polling' | 'websocket')[] }[] = [
    { name: 'WebSocket', transports: ['websocket'] },
    { name: 'long-polling', transports: ['polling'] },
    { name: 'long-polling upgraded to WebSocket', transports: ['polling', 'websocket'] },
  ];

  async function connect(transport: ('polling' | 'websocket')[]): Promise<Socket> {
    const socket = io(`${URL}/custom`, {
      transports: transport,
      forceNew: true,
      auth: { token: 'abc' },
      reconnectionDelay: 50,
      reconnectionDelayMax: 100,
    });
    await new Promise<void>((resolve, reject) => {
      socket.once('connect', resolve);
      socket.once('connect_error', reject);
    });
    if (transport.length > 1 && socket.io.engine.transport.name !== 'websocket') {
      await new Promise((resolve) => socket.io.engine.once('upgrade', resolve));
    }
    return socket;
  }

  function echoes(socket: Socket, count: number): Promise<unknown[][]> {
    const received: unknown[][] = [];
    return new Promise((resolve) => {
      const onBack = (...args: unknown[]) => {
        received.push(args);
        if (received.length === count) {
          socket.off('message-back', onBack);
          resolve(received);
        }
      };
      socket.on('message-back', onBack);
    });
  }

  for (const { name, transports: transport } of transports) {
    describe(name, () => {
      it('gets events with binary attachments and acknowledgements back intact', async () => {
        const socket = await connect(transport);
        const back = echoes(socket, 1);
        socket.emit('message', 1, '2', { 3: Uint8Array.from([1, 2, 3]), 4: [Buffer.from('four')] });
        const args = (await back)[0]!;
        expect(args[0]).toBe(1);
        expect(args[1]).toBe('2');
        const object = args[2] as { 3: Uint8Array; 4: Uint8Array[] };
        expect(new Uint8Array(object[3])).toEqual(Uint8Array.from([1, 2, 3]));
        expect(Buffer.from(object[4][0]!).toString()).toBe('four');

        const acked = await socket.timeout(5000).emitWithAck('message-with-ack', 'x', { y: [true, null] });
        expect(acked).toBe('x');
        const binaryAck = await new Promise<unknown[]>((resolve) =>
          socket.emit('message-with-ack', Buffer.from([9, 8]), 'z', (...args: unknown[]) => resolve(args)),
        );
        expect(new Uint8Array(binaryAck[0] as ArrayBuffer)).toEqual(Uint8Array.from([9, 8]));
        expect(binaryAck[1]).toBe('z');
        socket.close();
      });

      it('gets a burst back exactly once and in order', async () => {
        const socket = await connect(transport);
        const count = 500;
        const back = echoes(socket, count);
        for (let i = 0; i < count; i += 1) socket.emit('message', i, 'x'.repeat(i % 7 === 0 ? 2000 : 10));
        const received = await back;
        expect(received.map((args) => args[0])).toEqual(Array.from({ length: count }, (_, i) => i));
        socket.close();
      });

      it('reconnects after its transport is lost and works again', async () => {
        const socket = await connect(transport);
        const lost = new Promise((resolve) => socket.once('disconnect', resolve));
        socket.io.engine.close();
        await lost;
        await new Promise<void>((resolve) => socket.once('connect', () => resolve()));
        const back = echoes(socket, 1);
        socket.emit('message', 'again');
        expect((await back)[0]).toEqual(['again']);
        socket.close();
      });
    });
  }
});
