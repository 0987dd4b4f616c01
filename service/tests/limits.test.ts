// Limits of the HTTP listeners over real sockets: a cap on open connections
// that sheds the surplus at once and frees a place when a connection closes,
// and password hashing that keeps the event loop free for other requests.
import { get } from 'node:http';
import { connect, type Socket } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { Client, signUp, startService, type Service } from './harness';

function open(port: number): Promise<Socket> {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1', () => resolve(socket));
    socket.once('error', reject);
  });
}

/** Resolves when the service ends the connection (or it fails). */
function ended(socket: Socket): Promise<void> {
  return new Promise((resolve) => {
    socket.once('end', resolve);
    socket.once('close', () => resolve());
    socket.once('error', () => resolve());
    socket.resume();
  });
}

/** One request on a connection of its own; the status, or 0 when the connection was dropped. */
function health(port: number): Promise<number> {
  return new Promise((resolve) => {
    const request = get({ host: '127.0.0.1', port, path: '/v1/health', agent: false }, (response) => {
      response.resume();
      resolve(response.statusCode ?? 0);
    });
    request.once('error', () => resolve(0));
  });
}

describe('connection cap', () => {
  let service: Service;
  beforeAll(async () => {
    service = await startService({ args: ['--max-connections', '4'] });
  });
  afterAll(async () => {
    await service?.stop();
  });

  it('closes connections over the cap at once and serves again when one closes', async () => {
    const idle = await Promise.all(Array.from({ length: 4 }, () => open(service.port)));
    try {
      const surplus = await open(service.port);
      await ended(surplus);
      expect(await health(service.port)).toBe(0);

      idle.pop()!.destroy();
      // The service notices the closed connection on its own; wait for that.
      let status = 0;
      for (let attempt = 0; attempt < 200 && status !== 200; attempt += 1) status = await health(service.port);
      expect(status).toBe(200);
    } finally {
      for (const socket of idle) socket.destroy();
    }
  });
});

describe('password hashing', () => {
  let service: Service;
  beforeAll(async () => {
    // A cost well above the tests' usual one, so that each check takes long
    // beside a request that needs no hashing.
    service = await startService({ env: { OSTREL_PWHASH_OPS: '3', OSTREL_PWHASH_MEM_KIB: String(64 * 1024) } });
  });
  afterAll(async () => {
    await service?.stop();
  });

  it('answers other requests while sign-ins are being checked', async () => {
    const account = await signUp(service);
    const order: string[] = [];
    const logins = Array.from({ length: 4 }, (_, i) =>
      new Client(service.base).post('/v1/auth/login', { login: account.handle, password: i ? 'wrong-password' : account.password }).then((answer) => {
        order.push(`login ${answer.status}`);
      }),
    );
    const healthy = health(service.port).then((status) => order.push(`health ${status}`));
    await Promise.all([...logins, healthy]);
    expect(order[0]).toBe('health 200');
    expect(order.filter((o) => o.startsWith('login'))).toHaveLength(4);
  });
});
